/*
 * Starts flash_sim as a FUSE program mounted at <folder>/flash and wraps the files it serves
 * there. The constructor turns the partitions and the UBI layout into command-line options and
 * waits until the control file appears. Commands go in as one written line to that control file,
 * and statistics come from reading it back and parsing its lines. Partition and volume contents
 * are read from the files under the mount. The destructor stops the process and detaches the mount
 * if the program left it mounted.
 */
#include "flash_sim_process.h"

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

// Delegates with an empty UbiLayout, so no --ubi-attach or --ubi-volume options are passed.
FlashSimProcess::FlashSimProcess(const std::string &folder, const std::vector<FlashPartition> &partitions,
                                 const std::vector<std::string> &extra_args)
    : FlashSimProcess(folder, partitions, UbiLayout(), extra_args)
{
}

FlashSimProcess::FlashSimProcess(const std::string &folder, const std::vector<FlashPartition> &partitions,
                                 const UbiLayout &ubi, const std::vector<std::string> &extra_args)
    : mount_(folder + "/flash")
{
    std::vector<std::string> args = {FLASH_SIM_BIN, mount_};
    for (const FlashPartition &p : partitions) {
        char fill[8];
        // The fill byte is written as "0x" plus two hex digits, e.g. 0xff gives "0xff"; eight
        // bytes hold that and the terminating zero.
        std::snprintf(fill, sizeof fill, "0x%02x", p.fill);
        args.push_back("--part");
        // Example: name "mtd0", size 65536, erasesize 4096, fill 0xff gives
        // "mtd0:65536:4096:0xff".
        args.push_back(p.name + ":" + std::to_string(p.size) + ":" + std::to_string(p.erasesize) + ":" + fill);
        // Only a nonzero writesize adds --nand; with zero the partition stays NOR.
        if (p.writesize != 0) {
            args.push_back("--nand");
            args.push_back(p.name + ":" + std::to_string(p.writesize));
        }
    }
    for (const UbiAttach &a : ubi.attach) {
        args.push_back("--ubi-attach");
        args.push_back(a.mtd + ":" + a.ubi);
    }
    for (const UbiVolume &v : ubi.volumes) {
        args.push_back("--ubi-volume");
        // Example: node "ubi0_0", name "rootfs", 4 reserved blocks of 65408 usable bytes, dynamic
        // gives "ubi0_0:rootfs:4:65408:dynamic".
        args.push_back(v.node + ":" + v.name + ":" + std::to_string(v.reserved_ebs) + ":" +
                       std::to_string(v.usable_eb_size) + (v.is_static ? ":static" : ":dynamic"));
    }
    // Extra arguments come after every generated option.
    args.insert(args.end(), extra_args.begin(), extra_args.end());

    std::string log = folder + "/flash_sim.log";
    // The simulator counts as ready once its control file is visible under the mount, i.e. once
    // the FUSE mount is serving.
    pid_ = start_fuse_program(args, log, [this] { return exists(mount_ + "/control"); });
}

FlashSimProcess::~FlashSimProcess()
{
    stop();
}

bool FlashSimProcess::stop()
{
    return stop_fuse_program(pid_, mount_);
}

bool FlashSimProcess::control(const std::string &command) const
{
    int fd = open((mount_ + "/control").c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    std::string line = command + "\n";
    // A short write counts as a refusal, the same as a failed write.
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

std::map<std::string, FlashStats> FlashSimProcess::volume_stats() const
{
    return parse_stats_lines(stats_text(), "vol");
}

int FlashSimProcess::read_volume(const std::string &node, std::vector<uint8_t> &out) const
{
    out.clear();
    const int fd = open(path(node).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    uint8_t buf[65536];
    // Reads to end of file and retries on EINTR. Any other error stops the loop; the bytes read
    // before it stay in out, and that errno is returned.
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    close(fd);
    return err;
}

std::vector<uint8_t> FlashSimProcess::lebs(const std::string &node) const
{
    return read_bytes(mount_ + "/lebs/" + node);
}

bool FlashSimProcess::wait_volumes_closed(double seconds) const
{
    // Polls every 5 ms, so `seconds` gives seconds * 200 polls, truncated; e.g. 0.5 s gives 100
    // polls.
    for (int i = 0; i < static_cast<int>(seconds * 200); ++i) {
        bool open_now = false;
        // A single volume with a nonzero open_now keeps the wait going.
        for (const auto &kv : volume_stats())
            open_now = open_now || kv.second.number("open_now") != 0;
        if (!open_now)
            return true;
        usleep(5000);
    }
    return false;
}

} // namespace testutil
