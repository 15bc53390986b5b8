// One update at a time: two updaters on one simulated device. The second,
// started while the first writes flash, says it waits and writes nothing; the
// first's restart ends the device before the second ever runs. If the first
// dies, the kernel drops its lock and the second goes on.
#include "device_run.h"
#include "image_builder.h"
#include "scenario.h"

#include <gtest/gtest.h>

#include <cstdio>

using imgbuild::Bytes;
using imgbuild::FileItem;

namespace e2e
{
namespace
{

const Bytes kFirst = imgbuild::pattern(4 * kEraseBlock, 31);
const Bytes kSecond = imgbuild::pattern(kEraseBlock, 32);

// The first four bytes of data as od -An -tx1 prints them.
std::string od_bytes(const Bytes &data)
{
    char text[32];
    std::snprintf(text, sizeof text, " %02x %02x %02x %02x", data[0], data[1], data[2], data[3]);
    return text;
}

// The device's shell: the first updater reports to the starter around the
// sandbox; once its first erase block is on flash, the second starts with
// its own FIFO and reader. `kill_first` ends the first there.
RunOptions two_updaters(bool kill_first)
{
    imgbuild::Image second;
    second.blocks = {imgbuild::flash("/dev/mtd0", kSecond),
                     imgbuild::files("second", {FileItem{"/mnt/mtd/from_second", FILE_ENTRY_WRITE, {'2'}}})};
    Bytes second_image = imgbuild::build(second);

    imgbuild::Image first;
    first.blocks = {imgbuild::flash("/dev/mtd0", kFirst)};

    RunOptions o;
    o.image = imgbuild::build(first);
    o.flash = {partition("mtd0", 4 * kEraseBlock)};
    o.flash_control = {"erase-delay-ms 150"};
    o.mtd_fixture["second.bin"] = std::string(second_image.begin(), second_image.end());
    o.program = "/bin/sh";
    std::string script = "\"$0\" \"$1\" \"$2\" & first=$!\n"
                         "until [ \"$(head -c 4 /dev/mtd0 | od -An -tx1)\" = \"" +
                         od_bytes(kFirst) +
                         "\" ]; do :; done\n"
                         "mkfifo /tmp/second; cat /tmp/second >/dev/null &\n"
                         "\"$0\" /mnt/mtd/second.bin /tmp/second &\n" +
                         // the first dies once the second waits for the lock (a waiter on the lock
                         // file's inode in /proc/locks)
                         std::string(kill_first ? "ino=$(stat -c %i /run/image_updater.lock)\n"
                                                  "until grep -q -- \"-> FLOCK.*:$ino \" /proc/locks; do :; done\n"
                                                  "kill -9 $first\n"
                                                : "") +
                         "mkfifo /tmp/hold; read x </tmp/hold\n";
    o.argv_override = std::vector<std::string>{"-c", script, UPDATER_BIN, "{image}", "{fifo}"};
    o.sandbox_args = {"--ro-bind", std::string(UPDATER_BIN).substr(0, std::string(UPDATER_BIN).rfind('/'))};
    return o;
}

TEST(UpdateLock, SecondUpdaterWaitsAndWritesNothing)
{
    RunResult r = run_device(two_updaters(false));
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(2, count_of(r.console, "input argv ")) << r.console;
    EXPECT_EQ(1, count_of(r.console, "waiting for the update already running\n")) << r.console;
    ASSERT_FALSE(r.values.empty());
    EXPECT_EQ(-1, r.values.back());
    // exactly the first image on flash, written by the first updater alone
    EXPECT_EQ(kFirst, r.flash.at("mtd0"));
    EXPECT_TRUE(contains(r.flash_stats, " erases=4 ")) << r.flash_stats;
    EXPECT_TRUE(contains(r.flash_stats, " writes=4 ")) << r.flash_stats;
    EXPECT_FALSE(r.mnt_file("mtd/from_second"));
    EXPECT_EQ(1, count_of(r.output, "input image name is ")) << r.output;
}

TEST(UpdateLock, SecondGoesOnWhenTheFirstDies)
{
    RunResult r = run_device(two_updaters(true));
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(1, count_of(r.console, "waiting for the update already running\n")) << r.console;
    EXPECT_TRUE(r.values.empty() || (r.values.back() != -1 && r.values.back() != -2)) << r.describe();
    const Bytes &flash = r.flash.at("mtd0");
    EXPECT_TRUE(std::equal(kSecond.begin(), kSecond.end(), flash.begin()));
    EXPECT_EQ("2", r.mnt_file("mtd/from_second").value_or(""));
}

} // namespace
} // namespace e2e
