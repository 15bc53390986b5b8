// The FUSE start-up and shutdown that flash_sim and power_cut_fs share: the
// mount options, the signal handlers (installed before the mount, so a
// signal that comes before the loop starts still ends in an unmount), the
// single-threaded loop, the unmount.
#pragma once

#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <string>

namespace sim
{

// Mounts a file system of ops on mountdir ("-o allow_other" and the
// program's name as fsname and subtype), prints banner on standard error
// once mounted, and serves requests until SIGTERM, SIGINT or SIGHUP ends the
// loop; then unmounts and sets *loop_result to fuse_loop's result (negative:
// an errno value). False, after a line "PROGRAM: ..." on standard error, when
// the file system cannot be set up or mounted.
bool serve_fuse(const char *program, const std::string &mountdir, const fuse_operations &ops, const std::string &banner,
                int *loop_result);

} // namespace sim
