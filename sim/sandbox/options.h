// The sandbox's command line.
#ifndef SANDBOX_OPTIONS_H
#define SANDBOX_OPTIONS_H

namespace sandbox
{

// Fills g_cfg from the command line and the caller's environment. --help
// prints the options on stdout and exits 0; a usage error (unknown option,
// missing or malformed value, no program) exits 2, a host path that cannot be
// used exits 125, both after one "sandbox: error: ..." line on stderr.
void parse_args(int argc, char **argv);

} // namespace sandbox

#endif
