// Small helpers every part of the sandbox uses.
#include "util.h"

#include "config.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sandbox
{

namespace
{

// Holds only the first failure's text: fail() leaves it alone once set, so an outer step's failure
// cannot hide the inner cause.
std::string g_setup_error;

[[noreturn]] void launcher_exit(int status, const char *text)
{
    fprintf(stderr, "sandbox: error: %s\n", text);
    exit(status);
}

} // namespace

// The text is cut at 2047 bytes by vsnprintf into the fixed buffer.
std::string strprintf(const char *fmt, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

bool write_all(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    // Short writes go on from where they stopped and EINTR is retried; on any other error it
    // returns false with part of the data possibly written.
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string normalise_abs(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return {};
    std::string out;
    size_t i = 0;
    // Splits on '/', dropping empty and "." parts and refusing any "..": "//a/./b/" gives "/a/b",
    // "/a/../b" gives empty, and "/" gives "/".
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return {};
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

std::string dir_of(const std::string &path)
{
    // "/a/b" gives "/a", "/a" gives "/", "a" gives "."; a trailing slash counts, so "/a/" gives
    // "/a".
    size_t k = path.rfind('/');
    if (k == std::string::npos)
        return ".";
    if (k == 0)
        return "/";
    return path.substr(0, k);
}

void usage_error(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    launcher_exit(kExitUsage, buf);
}

void setup_error(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    launcher_exit(kExitSetup, buf);
}

std::string resolve_host(const std::string &path, const char *what)
{
    char *r = realpath(path.c_str(), nullptr);
    if (!r)
        setup_error("%s %s: %s", what, path.c_str(), strerror(errno));
    // realpath with a null buffer allocates the result, so it is copied and freed here.
    std::string s = r;
    free(r);
    return s;
}

bool fail(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (g_setup_error.empty())
        g_setup_error = buf;
    return false;
}

const std::string &setup_error_text()
{
    return g_setup_error;
}

void send_status(const std::string &line)
{
    std::string l = line + "\n";
    // A failed write is not reported; the status line is simply lost.
    write_all(g_cfg.status_wr, l.data(), l.size());
}

pid_t fork_into(unsigned long flags)
{
    // SIGCHLD as the exit signal lets the parent reap the child with plain waitpid.
    return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

} // namespace sandbox
