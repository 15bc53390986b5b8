#include "power_cut_fs_process.h"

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

#include <vector>

namespace testutil
{

namespace
{

bool is_mount_point(const std::string &path)
{
    struct stat a, b;
    return stat(path.c_str(), &a) == 0 && stat((path + "/..").c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

pid_t start(std::vector<std::string> args, const std::string &log)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid > 0)
        return pid;
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

} // namespace

PowerCutFsProcess::PowerCutFsProcess(const std::string &folder, const std::string &fixture, const std::string &trace,
                                     const std::string &fail_fsync)
    : mount_(folder + "/model"), trace_(trace)
{
    if (mkdir(mount_.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + mount_ + " failed");
    std::vector<std::string> args = {POWER_CUT_FS_BIN, mount_, "--trace", trace};
    if (!fixture.empty()) {
        args.push_back("--fixture");
        args.push_back(fixture);
    }
    if (!fail_fsync.empty()) {
        args.push_back("--fail-fsync");
        args.push_back(fail_fsync);
    }
    const std::string log = folder + "/power_cut_fs.log";
    pid_ = start(args, log);
    for (int i = 0; i < 3000; i++) { // 15 s
        if (is_mount_point(mount_))
            return;
        int status;
        pid_t w = waitpid(pid_, &status, WNOHANG);
        if (w < 0 && errno != EINTR) {
            int e = errno;
            pid_ = -1;
            throw std::runtime_error("waitpid power_cut_fs: " + std::string(std::strerror(e)));
        }
        if (w == pid_) {
            pid_ = -1;
            throw std::runtime_error("power_cut_fs ended at start: " + read_file(log));
        }
        usleep(5000);
    }
    stop();
    throw std::runtime_error("power_cut_fs did not come up: " + read_file(log));
}

PowerCutFsProcess::~PowerCutFsProcess()
{
    stop();
}

bool PowerCutFsProcess::stop()
{
    if (pid_ <= 0)
        return true;
    kill(pid_, SIGTERM);
    int status;
    pid_t w;
    while ((w = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    int wait_errno = errno;
    pid_ = -1;
    if (is_mount_point(mount_))
        umount2(mount_.c_str(), MNT_DETACH); // only if it could not unmount itself
    errno = wait_errno;
    return w > 0;
}

} // namespace testutil
