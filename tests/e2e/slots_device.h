// The simulated device with redundant slots, shared by the slot tests and the
// stream tests: /etc/image_updater/slots.conf pairs kernel (mtd2/mtd4) and
// rootfs (mtd3/mtd5); the bootloader environment is redundant on env1 and
// env2 (8 KiB at the start of a 64 KiB erase block each); mtd9 is in no
// pair. libubootenv takes a path under /dev/mtd for an MTD device and a
// regular file elsewhere for a file it writes in place (without erasing):
// the simulator's partitions are regular files, so the environment's copies
// are bound at /dev/env1 and /dev/env2. The booted slot comes from the kernel
// command line, a host file bound at /proc/cmdline. What the switch wrote is
// read back with Debian's fw_printenv on copies of the partitions.
#pragma once

#include "device_run.h"
#include "image_builder.h"
#include "scenario.h"
#include "test_util.h"
#include "uboot_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace e2e
{

using imgbuild::Bytes;

using ubootenv::kEnvSize;

inline const char *const kSlotsConf = "[bootloader]\n"
                                      "env_config = /etc/fw_env.config     ; the two copies\n"
                                      "[pair.kernel]\n"
                                      "a = /dev/mtd2\n"
                                      "b = /dev/mtd4\n"
                                      "[pair.rootfs]\n"
                                      "a = /dev/mtd3\n"
                                      "b = /dev/mtd5\n";

inline const char *const kEnvConfig = "/dev/env1 0x0 0x2000 0x10000 1\n"
                                      "/dev/env2 0x0 0x2000 0x10000 1\n";

// One copy of a redundant U-Boot environment (ubootenv::env_copy), an erase
// block long unless told.
inline Bytes env_copy(const std::vector<std::string> &vars, uint8_t flags, size_t len = kEraseBlock)
{
    return ubootenv::env_copy(vars, flags, len);
}

inline const std::vector<std::string> kOldVars = {"bootcmd=run slot_boot", "bootlimit=3", "image_slot=a"};

// What fw_printenv -c CONFIG prints, "" when it reads nothing.
std::string fw_printenv(const std::string &config);

// What fw_printenv -c reads from the two copies, "" when it reads nothing.
std::string printenv(const std::string &dir, const Bytes &copy1, const Bytes &copy2);

inline const std::string kOldEnv = "bootcmd=run slot_boot\nbootlimit=3\nimage_slot=a\n";
inline const std::string kNewEnv =
    "bootcmd=run slot_boot\nbootcount=0\nbootlimit=3\nimage_slot=b\nupgrade_available=1\n";

struct Device {
    std::string slots_conf = kSlotsConf; // empty: none
    bool conf_is_dir = false;            // a directory at slots.conf's path
    std::string cmdline = "console=ttyAMA0 root=/dev/mtdblock5 image_slot=a rw\n";
    Bytes env1 = env_copy(kOldVars, 1);
    Bytes env2 = Bytes(kEraseBlock, 0xFF);
    std::vector<std::string> members = {"mtd2", "mtd3", "mtd4", "mtd5"};
    uint32_t member_size = 2 * kEraseBlock;
    std::vector<std::string> flash_control;
    std::string env_config = kEnvConfig;
    // changes to the run: a program other than the updater, plants, ...
    std::function<void(RunOptions &)> tweak;
};

struct SlotRun {
    RunResult r;
    std::string dir;
    std::string env_after; // fw_printenv of env1/env2 after the run
};

class Slots : public ::testing::Test
{
protected:
    // One run of image (an image file, or a stream's bytes: the Device's
    // tweak says how it reaches the updater) on the device d.
    SlotRun run(const imgbuild::Image &image, const Device &d);
    SlotRun run(const Bytes &image, const Device &d);

    testutil::TempDir folder_;
    int runs_ = 0;
};

} // namespace e2e
