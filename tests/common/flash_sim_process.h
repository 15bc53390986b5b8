// Runs the flash simulator for a test: MTD partitions and UBI volumes served
// by FUSE under a scratch folder, stopped and unmounted when the object goes.
#pragma once

#include "test_util.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testutil
{

struct FlashPartition {
    std::string name; // e.g. "mtd0"
    uint32_t size = 0;
    uint32_t erasesize = 0;
    uint8_t fill = 0xFF;
    uint32_t writesize = 0; // NAND page size (flash_sim --nand); 0: NOR
};

// MTD device mtd attached as UBI device ubi (flash_sim --ubi-attach): the MTD
// may be one of the partitions (it stays an ordinary partition file) or not.
struct UbiAttach {
    std::string mtd; // "mtdN"
    std::string ubi; // "ubiX"
};

// One UBI volume (flash_sim --ubi-volume), served as MOUNT/<node>; its
// device must be attached.
struct UbiVolume {
    std::string node; // "ubiX_Y": volume Y of ubiX
    std::string name; // the volume's UBI name (sysfs "name")
    uint32_t reserved_ebs = 0;
    uint32_t usable_eb_size = 0; // e.g. 126976 (128 KiB NAND, 2 KiB pages), 65408 (64 KiB NOR)
    bool is_static = false;      // false: a dynamic volume
};

struct UbiLayout {
    std::vector<UbiAttach> attach;
    std::vector<UbiVolume> volumes;
    bool empty() const { return attach.empty() && volumes.empty(); }
};

class FlashSimProcess
{
public:
    // Starts the simulator with a mount point inside folder; throws on failure.
    FlashSimProcess(const std::string &folder, const std::vector<FlashPartition> &partitions,
                    const std::vector<std::string> &extra_args = {});
    // The same with UBI devices and volumes; partitions may be empty then.
    FlashSimProcess(const std::string &folder, const std::vector<FlashPartition> &partitions, const UbiLayout &ubi,
                    const std::vector<std::string> &extra_args = {});
    ~FlashSimProcess();
    FlashSimProcess(const FlashSimProcess &) = delete;
    FlashSimProcess &operator=(const FlashSimProcess &) = delete;

    const std::string &mount() const { return mount_; }
    std::string path(const std::string &partition) const { return mount_ + "/" + partition; }
    // Writes one command line to the control file; false when refused.
    bool control(const std::string &command) const;
    std::map<std::string, FlashStats> stats() const;
    std::string stats_text() const;
    std::vector<uint8_t> contents(const std::string &partition) const;
    // UBI: the sysfs view (MOUNT/sysfs), each volume's "vol" statistics line
    // by node, what reading the volume gives (0, or the errno of its open or
    // read: EBADF while its update marker is set), its raw LEBs whatever its
    // state.
    std::string sysfs() const { return mount_ + "/sysfs"; }
    std::map<std::string, FlashStats> volume_stats() const;
    int read_volume(const std::string &node, std::vector<uint8_t> &out) const;
    std::vector<uint8_t> lebs(const std::string &node) const;
    // Waits until no volume is open (a closed file's release reaches the
    // simulator after close() returns); false after `seconds`.
    bool wait_volumes_closed(double seconds) const;
    // Ends the simulator; false when it could not be waited for (errno says why).
    bool stop();

private:
    std::string mount_;
    pid_t pid_ = -1;
};

} // namespace testutil
