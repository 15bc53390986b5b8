#include "flash_sim_process.h"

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

FlashSimProcess::FlashSimProcess(const std::string &folder, const std::vector<FlashPartition> &partitions,
                                 const std::vector<std::string> &extra_args)
    : mount_(folder + "/flash")
{
    std::vector<std::string> args = {FLASH_SIM_BIN, mount_};
    for (const FlashPartition &p : partitions) {
        char fill[8];
        std::snprintf(fill, sizeof fill, "0x%02x", p.fill);
        args.push_back("--part");
        args.push_back(p.name + ":" + std::to_string(p.size) + ":" + std::to_string(p.erasesize) + ":" + fill);
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());

    std::string log = folder + "/flash_sim.log";
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    for (int i = 0; i < 3000; i++) { // 15 s
        if (exists(mount_ + "/control"))
            return;
        int status;
        pid_t w = waitpid(pid_, &status, WNOHANG);
        if (w < 0 && errno != EINTR) {
            int e = errno;
            pid_ = -1;
            throw std::runtime_error("waitpid flash_sim: " + std::string(std::strerror(e)));
        }
        if (w == pid_) {
            pid_ = -1;
            throw std::runtime_error("flash_sim ended at start: " + read_file(log));
        }
        usleep(5000);
    }
    stop();
    throw std::runtime_error("flash_sim did not come up: " + read_file(log));
}

FlashSimProcess::~FlashSimProcess()
{
    stop();
}

bool FlashSimProcess::stop()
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
    umount2(mount_.c_str(), MNT_DETACH); // only if the simulator could not unmount itself
    errno = wait_errno;
    return w > 0;
}

bool FlashSimProcess::control(const std::string &command) const
{
    int fd = open((mount_ + "/control").c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    std::string line = command + "\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
}

std::string FlashSimProcess::stats_text() const
{
    return read_file(mount_ + "/control");
}

std::map<std::string, FlashStats> FlashSimProcess::stats() const
{
    return parse_flash_stats(stats_text());
}

std::vector<uint8_t> FlashSimProcess::contents(const std::string &partition) const
{
    return read_bytes(path(partition));
}

} // namespace testutil
