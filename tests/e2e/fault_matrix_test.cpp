// The fault matrix: what the device shows for each fault of flash, file
// system, progress channel, console and panel ports. Every row ends in the
// restart; the README summarises this table.
#include "device_run.h"
#include "scenario.h"
#include "image_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using imgbuild::Bytes;
using imgbuild::FileItem;

namespace e2e {
namespace {

constexpr uint32_t E = 0x10000;

// The image of every row: a flash block of three erase blocks on mtd0, a file
// set on the flash file system, and a flash block on mtd1.
const Bytes kKernel = imgbuild::pattern(3 * E, 11);
const Bytes kRootfs = imgbuild::pattern(E, 12);

imgbuild::Image matrix_image()
{
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", kKernel),
                    imgbuild::files("settings", {FileItem{"/mnt/mtd/etc/motd", FILE_ENTRY_WRITE, {'n', 'e', 'w'}},
                                                 FileItem{"/mnt/mtd/app/data", FILE_ENTRY_WRITE, Bytes(100, 'd')}}),
                    imgbuild::flash("/dev/mtd1", kRootfs)};
    return image;
}

bool flash_holds(const RunResult &r, const std::string &name, const Bytes &data)
{
    const Bytes &flash = r.flash.at(name);
    return flash.size() >= data.size() && std::equal(data.begin(), data.end(), flash.begin());
}

// No erase and no write reached the partition.
bool flash_untouched(const RunResult &r, const std::string &name)
{
    size_t start = r.flash_stats.find("part " + name + " ");
    if (start == std::string::npos)
        return false;
    std::string line = r.flash_stats.substr(start, r.flash_stats.find('\n', start) - start);
    return contains(line, " erases=0 ") && contains(line, " writes=0 ");
}

struct FaultRow {
    const char *name;
    std::function<void(RunOptions &)> fault;
    std::vector<const char *> messages;  // in the output or on the console, in this order
    int32_t outcome;                      // -1, -2, or 0 for none
    std::function<void(const RunResult &)> state;
};

void PrintTo(const FaultRow &row, std::ostream *os)
{
    *os << row.name;
}

class FaultMatrix : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultMatrix, Row)
{
    const FaultRow &row = GetParam();
    RunOptions o;
    o.image = imgbuild::build(matrix_image());
    o.flash = {partition("mtd0", 4 * E), partition("mtd1", 2 * E)};
    o.mtd_fixture["etc/motd"] = "old";
    o.env = {"PAUSE_FLOOR_US=50000"};  // frames are counted in some rows
    row.fault(o);
    RunResult r = run_device(o);

    ASSERT_TRUE(r.restarted) << r.describe();
    std::string text = r.output + r.console;
    size_t at = 0;
    for (const char *message : row.messages) {
        size_t found = text.find(message, at);
        ASSERT_NE(std::string::npos, found) << "missing or out of order: " << message << "\n" << text;
        at = found;
    }
    if (row.outcome == 0)
        EXPECT_TRUE(r.values.empty() || (r.values.back() != -1 && r.values.back() != -2)) << r.describe();
    else
        EXPECT_EQ(row.outcome, r.values.back()) << r.describe();
    row.state(r);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrix,
    ::testing::Values(
        FaultRow{"EraseFailsOnBlankFlash", [](RunOptions &o) { o.flash_control = {"erase-fail mtd0 1 once"}; },
                 {"erase error at 0x10000 on /dev/mtd0"}, -1,
                 [](const RunResult &r) {
                     EXPECT_TRUE(flash_holds(r, "mtd0", kKernel));
                     EXPECT_TRUE(flash_holds(r, "mtd1", kRootfs));
                 }},
        FaultRow{"EraseFailsOnWrittenFlash",
                 [](RunOptions &o) {
                     o.flash = {partition("mtd0", 4 * E, 0x00), partition("mtd1", 2 * E)};
                     o.flash_control = {"erase-fail mtd0 1 always"};
                 },
                 {"erase error at 0x10000 on /dev/mtd0", "verify error at 0x10000+0x10000 on /dev/mtd0",
                  "error of update_block_cnt", "error of pf_image_updat"},
                 -2,
                 [](const RunResult &r) {
                     EXPECT_TRUE(flash_untouched(r, "mtd1")) << r.flash_stats;
                     EXPECT_EQ("old", r.mnt_file("mtd/etc/motd").value_or(""));
                 }},
        FaultRow{"ShortWrite", [](RunOptions &o) { o.flash_control = {"write-short mtd0 0x10000"}; },
                 {"write update_rom : ", "cnt = 3 \n", "error of update_block_cnt"}, -2,
                 [](const RunResult &r) {
                     EXPECT_TRUE(flash_holds(r, "mtd0", Bytes(kKernel.begin(), kKernel.begin() + E)));
                     EXPECT_TRUE(flash_untouched(r, "mtd1"));
                 }},
        FaultRow{"FailedWrite", [](RunOptions &o) { o.flash_control = {"write-fail mtd1 0"}; },
                 {"write update_rom : Input/output error\ncnt = 1 \n", "error of update_block_cnt"}, -2,
                 [](const RunResult &r) {
                     // the blocks before it stay applied
                     EXPECT_TRUE(flash_holds(r, "mtd0", kKernel));
                     EXPECT_EQ("new", r.mnt_file("mtd/etc/motd").value_or(""));
                 }},
        FaultRow{"PartitionTooSmall", [](RunOptions &o) { o.flash = {partition("mtd0", 2 * E), partition("mtd1", 2 * E)}; },
                 // the erase message has no line end: it leaves the line-buffered
                 // output only after the error report on standard error
                 {"write update_rom : No space left on device", "erase error at 0x20000 on /dev/mtd0cnt = 3 \n"}, -2,
                 [](const RunResult &r) { EXPECT_TRUE(flash_untouched(r, "mtd1")); }},
        FaultRow{"ReadOnlyFlashFileSystem", [](RunOptions &o) { o.mtd_readonly = true; },
                 {"open : Read-only file system", "error of update_file"}, -2,
                 [](const RunResult &r) {
                     EXPECT_TRUE(flash_holds(r, "mtd0", kKernel));
                     EXPECT_EQ("old", r.mnt_file("mtd/etc/motd").value_or(""));
                     EXPECT_TRUE(flash_untouched(r, "mtd1"));
                 }},
        FaultRow{"MissingParent",
                 [](RunOptions &o) {
                     imgbuild::Image image = matrix_image();
                     image.blocks[1] = imgbuild::files("settings", {FileItem{"/mnt/mtd/a/b/c", FILE_ENTRY_WRITE, {'c'}}});
                     o.image = imgbuild::build(image);
                 },
                 {"mkdir ---: No such file or directory\nmkdir /mnt/mtd/a/b \n", "open : No such file or directory",
                  "error of update_file"},
                 -2, [](const RunResult &r) { EXPECT_FALSE(r.mnt.count("mtd/a")); }},
        FaultRow{"FileSystemFull",
                 [](RunOptions &o) {
                     imgbuild::Image image = matrix_image();
                     image.blocks[1] = imgbuild::files(
                         "settings", {FileItem{"/mnt/mtd/app/data", FILE_ENTRY_WRITE, imgbuild::pattern(256 * 1024, 3)}});
                     o.image = imgbuild::build(image);
                     o.mtd_size = 64 * 1024;
                 },
                 {"fwrite : ", "write file /mnt/mtd/app/data \n", "error of update_file"}, -2,
                 [](const RunResult &r) { EXPECT_TRUE(flash_untouched(r, "mtd1")); }},
        FaultRow{"ReaderVanishesMidFlash",
                 [](RunOptions &o) {
                     o.reader = RunOptions::Reader::CloseAfter;
                     o.close_after = 1;
                     o.flash_control = {"erase-delay-ms 200"};
                 },
                 {"ret = -1 send = 4 \n", " write error : Broken pipe"}, 0,
                 [](const RunResult &r) {
                     EXPECT_EQ(1u, r.values.size());
                     EXPECT_TRUE(flash_holds(r, "mtd0", kKernel));
                     EXPECT_TRUE(flash_holds(r, "mtd1", kRootfs));
                 }},
        FaultRow{"InstalledFileFlushFails",
                 [](RunOptions &o) {
                     o.power_cut_model = true;  // a flash file system whose flush can fail
                     o.power_cut_fail_fsync = "/etc/motd.new";
                 },
                 {"want to /mnt/mtd/etc/motd type = 1", "fsync : Input/output error",
                  "write file /mnt/mtd/etc/motd \n", "error of update_file"},
                 -2,
                 [](const RunResult &r) {
                     EXPECT_TRUE(flash_holds(r, "mtd0", kKernel));
                     EXPECT_EQ("old", r.mnt_file("mtd/etc/motd").value_or(""));
                     EXPECT_FALSE(r.mnt.count("mtd/etc/motd.new"));
                     EXPECT_FALSE(r.mnt.count("mtd/app"));
                     EXPECT_TRUE(flash_untouched(r, "mtd1"));
                 }},
        FaultRow{"ImageOverwritesItself",
                 [](RunOptions &o) {
                     // the file set replaces the very image being applied; the
                     // flash block after it is still read from the old file
                     imgbuild::Image image = matrix_image();
                     image.blocks[1] =
                         imgbuild::files("settings", {FileItem{"/mnt/mtd/update.bin", FILE_ENTRY_WRITE, {'x'}}});
                     Bytes bytes = imgbuild::build(image);
                     o.mtd_fixture["update.bin"] = std::string(bytes.begin(), bytes.end());
                     o.image_arg = "/mnt/mtd/update.bin";
                 },
                 {"want to /mnt/mtd/update.bin type = 1", "send progress = 100"}, -1,
                 [](const RunResult &r) {
                     EXPECT_EQ("x", r.mnt_file("mtd/update.bin").value_or(""));
                     EXPECT_TRUE(flash_holds(r, "mtd1", kRootfs));
                 }},
        FaultRow{"NoConsole", [](RunOptions &o) { o.console = false; },
                 {"input argv 0 ", "open  ok !main \n", "do uart reboot after 15s"}, -1,
                 [](const RunResult &r) { EXPECT_TRUE(r.console.empty()); }},
        FaultRow{"NoPanelPorts", [](RunOptions &o) { o.panel_ports = {}; },
                 {"do uart 2 reboot error \ndo uart 3 reboot error \n"}, -1,
                 [](const RunResult &r) {
                     EXPECT_EQ(10, count_of(r.console, "do uart 2 reboot error \ndo uart 3 reboot error \n"));
                     EXPECT_TRUE(flash_holds(r, "mtd1", kRootfs));
                 }}),
    [](const ::testing::TestParamInfo<FaultRow> &param) { return param.param.name; });

}  // namespace
}  // namespace e2e
