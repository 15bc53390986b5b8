// Small helpers every part of the sandbox uses: formatting, writing whole
// buffers, paths, and the two ways of reporting an error (the launcher's own
// exit, the setup side's status line).
#ifndef SANDBOX_UTIL_H
#define SANDBOX_UTIL_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace sandbox
{

std::string strprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool write_all(int fd, const void *data, size_t len);

// Lexically normalised absolute path; empty when it is not absolute or climbs
// with "..".
std::string normalise_abs(const std::string &path);
std::string dir_of(const std::string &path);

// ---- launcher side: "sandbox: error: ..." on stderr, then exit -----------
// A usage error (unknown option, missing or malformed value, no program):
// exit 2.
[[noreturn]] void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A setup error (a host path or system resource that cannot be used): exit 125.
[[noreturn]] void setup_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The host path, resolved; a setup error "WHAT PATH: reason" when it cannot be.
std::string resolve_host(const std::string &path, const char *what);

// ---- setup side: inside the namespaces, reported on the status pipe ------
// Keeps the first failure's text (setup_error_text()) and returns false.
bool fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const std::string &setup_error_text();
// One line to the launcher: "E text" for an error, "S kind value" for the end.
void send_status(const std::string &line);

// clone() without a stack of its own: the child goes on from the call on a
// copy of ours, as after fork(). (Sanitizer runtimes object to foreign stacks.)
pid_t fork_into(unsigned long flags);

} // namespace sandbox

#endif
