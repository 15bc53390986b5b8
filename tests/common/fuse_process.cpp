/*
 * Starts and stops the FUSE simulators. start_fuse_program spawns the program with its output in a
 * log, polls a readiness test and watches for an early exit. stop_fuse_program sends SIGTERM,
 * reaps the process and detaches a mount that was left behind.
 */
#include "fuse_process.h"

#include "test_util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil
{

namespace
{

std::string name_of(const std::string &program)
{
    // When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole string is
    // returned.
    return program.substr(program.rfind('/') + 1);
}

} // namespace

pid_t start_fuse_program(const std::vector<std::string> &args, const std::string &log,
                         const std::function<bool()> &ready)
{
    const std::string name = name_of(args.at(0));
    pid_t pid = spawn(args, log, log);
    // 3000 polls 5 ms apart give the 15 s limit.
    for (int i = 0; i < 3000; i++) { // 15 s
        if (ready())
            return pid;
        int status;
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w < 0 && errno != EINTR)
            throw std::runtime_error("waitpid " + name + ": " + std::string(std::strerror(errno)));
        if (w == pid)
            throw std::runtime_error(name + " ended at start: " + read_file(log));
        usleep(5000);
    }
    // The empty mount path means nothing is detached, because the program never became ready.
    stop_fuse_program(pid, "");
    throw std::runtime_error(name + " did not come up: " + read_file(log));
}

bool stop_fuse_program(pid_t &pid, const std::string &mount)
{
    if (pid <= 0)
        return true;
    kill(pid, SIGTERM);
    int status;
    pid_t w;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Saved here because is_mount_point and umount2 may change errno, so the caller sees the errno
    // from waitpid.
    int wait_errno = errno;
    pid = -1;
    if (!mount.empty() && is_mount_point(mount))
        umount2(mount.c_str(), MNT_DETACH); // only if the program could not unmount itself
    errno = wait_errno;
    return w > 0;
}

} // namespace testutil
