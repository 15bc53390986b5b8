// Runs the flash simulator for a test: MTD partitions served by FUSE under a
// scratch folder, stopped and unmounted when the object goes.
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

class FlashSimProcess
{
public:
    // Starts the simulator with a mount point inside folder; throws on failure.
    FlashSimProcess(const std::string &folder, const std::vector<FlashPartition> &partitions,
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
    // Ends the simulator; false when it could not be waited for (errno says why).
    bool stop();

private:
    std::string mount_;
    pid_t pid_ = -1;
};

} // namespace testutil
