// A simulator of ours that serves a FUSE mount (flash_sim, power_cut_fs),
// run for a test: started with its output in a log file, waited for until
// it is ready, stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testutil
{

// Starts args (args[0] is the program) with standard output and error in
// log and returns its process id once ready() holds. Throws
// std::runtime_error naming the program when it ends first, when waiting
// for it fails, or when it is not ready within 15 s.
pid_t start_fuse_program(const std::vector<std::string> &args, const std::string &log,
                         const std::function<bool()> &ready);

// SIGTERM, then waits; detaches mount when the program left it mounted.
// pid becomes -1. False when waiting failed (errno kept).
bool stop_fuse_program(pid_t &pid, const std::string &mount);

} // namespace testutil
