// The whole run, start to restart, on the simulated device: console log,
// progress channel, pauses, backup settling and the failure paths of the
// image and the channel (a missing console and a reader going away mid-flash
// are rows of the fault matrix).
#include "device_run.h"
#include "scenario.h"
#include "image_builder.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>

using imgbuild::Bytes;
using imgbuild::FileItem;

namespace e2e
{
namespace
{

// One flash block (2.5 erase blocks), one file set and one skipped block.
RunOptions sample_run()
{
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", imgbuild::pattern(2 * kEraseBlock + kEraseBlock / 2, 1)),
                    imgbuild::files("settings", {FileItem{"/mnt/mtd/app/hello", FILE_ENTRY_WRITE, {'h', 'i'}}}),
                    imgbuild::skipped("bootloader")};
    RunOptions o;
    o.image = imgbuild::build(image);
    o.flash = {partition("mtd0", 8 * kEraseBlock)};
    return o;
}

const std::string kRecord = "mtd/image_version.ini";
const std::string kBackup = "mtd/image_version.ini.bak";

// Every check below depends on the run having reached the restart phase, so this is an ASSERT: if
// it fails, describe() is printed and the test stops there.
TEST(UpdateRun, SuccessFromStartToRestart)
{
    RunResult r = run_device(sample_run());
    ASSERT_TRUE(r.restarted) << r.describe();

    // the console: arguments, memory, the open line, the restart phase, nothing else
    std::string console = console_without_figures(r.console);
    std::smatch args;
    // The regex is anchored at the start and matches three lines: argv 0 ending in image_updater,
    // and non-empty argv 1 and 2. args.str(0) then holds exactly that prefix, so the next line can
    // compare the whole console.
    ASSERT_TRUE(std::regex_search(console, args, std::regex("^input argv 0 [^\n]*image_updater\n1 [^\n]+\n2 [^\n]+\n")))
        << console;
    // An exact equality, not a contains. Any extra or reordered console line between the argument
    // lines and the restart phase fails the test.
    EXPECT_EQ(args.str(0) + memory_lines() + "open  ok !main \n" + restart_console(), console);

    // percentages of the flash block (10 ~ 55: skipped blocks take a share), then success
    EXPECT_EQ((std::vector<int32_t>{32, 54, 55, -1}), r.values);
    // The reader must also see end of file on the channel after the final value.
    EXPECT_TRUE(r.eof);
    // Exit status 0 here; the failure rows expect 1 and the missing channel expects 2.
    EXPECT_EQ(0, r.starter_exit);

    // pauses: flash block 1, file set 1 + 1, success 2
    EXPECT_EQ(expected_pauses({1, 1, 1, 2}), pause_seconds(r));
    // On Linux, 3 is the drop_caches value that frees both the page cache and the dentries and
    // inodes.
    EXPECT_EQ("3", r.drop_caches);

    // the block landed
    Bytes data = imgbuild::pattern(2 * kEraseBlock + kEraseBlock / 2, 1);
    // Only the first 2.5 erase blocks of the 8-block partition are compared, so the rest is not
    // checked. at() throws if no mtd0 image came back, which fails the test instead of reading out
    // of range.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), r.flash.at("mtd0").begin()));
    // value_or gives a readable mismatch when the file is absent.
    EXPECT_EQ("hi", r.mnt_file("mtd/app/hello").value_or("<absent>"));

    // the engine's log on standard output
    EXPECT_TRUE(contains(r.output, "block cnt = 3  progress 1cnt = 2 \n"));
    EXPECT_TRUE(contains(r.output, "===========10 ~ 55 \n"));
    EXPECT_TRUE(contains(r.output, "send progress = 32 \n"));
    // The expected text includes the space after the newline.
    EXPECT_TRUE(contains(r.output, "app block so continue;\n "));
}

// A lone file-set block sends no percentage at all, only the -1 of success. This run leaves the
// flash option unset.
TEST(UpdateRun, BlocksOfFileSetsOnlySendJustTheOutcome)
{
    imgbuild::Image image;
    image.blocks = {imgbuild::files("set", {FileItem{"/mnt/mtd/a", FILE_ENTRY_WRITE, {'a'}}})};
    RunOptions o;
    o.image = imgbuild::build(image);
    RunResult r = run_device(o);
    EXPECT_EQ((std::vector<int32_t>{-1}), r.values);
    EXPECT_TRUE(r.restarted);
}

// ---------------------------------------------------------------------------
// Failure paths: each ends in the restart phase

struct FailureRow {
    const char *name;
    // This changes one thing in the options built by sample_run before the run.
    std::function<void(RunOptions &)> setup;
    const char *console_line; // written to the console before the restart phase
    const char *output_part;  // on standard output or error
};

// googletest finds PrintTo by argument-dependent lookup and prints a row by its name. Without it,
// a failure would dump the struct, which holds a std::function, as raw bytes.
void PrintTo(const FailureRow &row, std::ostream *os)
{
    *os << row.name;
}

class FailurePath : public ::testing::TestWithParam<FailureRow>
{
};

TEST_P(FailurePath, SendsFailureAndRestarts)
{
    RunOptions o = sample_run();
    GetParam().setup(o);
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << r.describe();
    // A failure sends -2 and nothing before it. No percentage may be sent before the failure is
    // found.
    EXPECT_EQ((std::vector<int32_t>{-2}), r.values);
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(1, r.starter_exit);
    std::string console = console_without_figures(r.console);
    // The row's line must sit directly between the memory lines and the restart phase, in one
    // contiguous piece.
    EXPECT_TRUE(contains(console, memory_lines() + GetParam().console_line + restart_console())) << console;
    EXPECT_TRUE(contains(r.output, GetParam().output_part)) << r.output;
    // no pause between the failure and the restart phase
    EXPECT_EQ(expected_pauses({}), pause_seconds(r));
    // nothing touched
    EXPECT_TRUE(contains(r.flash_stats, "erases=0 ")) << r.flash_stats;
    EXPECT_TRUE(contains(r.flash_stats, " writes=0 ")) << r.flash_stats;
    // The file set must not have been applied, so the file must be absent.
    EXPECT_FALSE(r.mnt_file("mtd/app/hello"));
}

// Each row's name becomes the test name through the last lambda. 31457281 is 30 MiB plus one byte.
// The 100-byte image is shorter than the 124-byte trailer named in its expected message.
INSTANTIATE_TEST_SUITE_P(
    Table, FailurePath,
    ::testing::Values(
        FailureRow{
            "ImageMissing", [](RunOptions &o) { o.image_arg = "/mnt/absent.bin"; }, "error of get_imge_head \n",
            "input image name is /mnt/absent.bin \nopen pf_image_update_read_image : No such file or directory\n"},
        FailureRow{"ImageTooLong", [](RunOptions &o) { o.image.resize(31457281); }, "error of get_imge_head \n",
                   "error max len \n"},
        FailureRow{"ImageShorterThanTrailer", [](RunOptions &o) { o.image.resize(100); }, "error of get_imge_head \n",
                   "shorter than the 124-byte trailer"},
        FailureRow{"MalformedImage",
                   [](RunOptions &o) {
                       imgbuild::Image image;
                       image.blocks = {imgbuild::flash("/dev/mtd0", Bytes(16, 1))};
                       // The table offset lies far past the end of a 16-byte image. The head still
                       // opens ("open  ok !main"), and the engine must refuse the table, quoting
                       // the offset in lowercase hex.
                       image.table_offset = 0x7FFFFFF0;
                       o.image = imgbuild::build(image);
                   },
                   "open  ok !main \nerror of pf_image_updat \n", "error of image: block table 0x7ffffff0"},
        FailureRow{"NoBlockTable",
                   [](RunOptions &o) {
                       imgbuild::Image image;
                       // Without a table section, the failure comes after the open line.
                       image.omit_table_section = true;
                       o.image = imgbuild::build(image);
                   },
                   "open  ok !main \nerror of pf_image_updat \n", "error of find block head\n"},
        FailureRow{"TableLength100",
                   [](RunOptions &o) {
                       imgbuild::Image image;
                       // A table length of 100 is set on an image with no blocks. The expected log
                       // line quotes that 100 next to the engine's own figure.
                       image.table_len = 100;
                       image.padding = 100;
                       o.image = imgbuild::build(image);
                   },
                   "open  ok !main \nerror of pf_image_updat \n", "error or block cnt = 100 88  \n"}),
    [](const ::testing::TestParamInfo<FailureRow> &param) { return param.param.name; });

TEST(UpdateRun, ChannelPathMissing)
{
    RunOptions o = sample_run();
    // With no channel path, the run stops before the image is read: no "input image name", no
    // values and exit 2. The restart phase still follows with no pause.
    o.channel_missing = true;
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_TRUE(r.values.empty());
    EXPECT_EQ(2, r.starter_exit);
    EXPECT_TRUE(contains(r.output, "create fifo error: No such file or directory\n")) << r.output;
    EXPECT_FALSE(contains(r.output, "input image name"));
    EXPECT_TRUE(contains(console_without_figures(r.console), memory_lines() + restart_console()));
    EXPECT_EQ(expected_pauses({}), pause_seconds(r));
    EXPECT_TRUE(contains(r.flash_stats, "erases=0 "));
}

TEST(UpdateRun, FewerThanTwoArgumentsPrintUsageAndRestart)
{
    RunOptions o = sample_run();
    // A single argument stands in place of the image and channel pair. The console must list it,
    // print the usage line and still reach the restart phase.
    o.argv_override = std::vector<std::string>{"/mnt/image.bin"};
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_TRUE(r.values.empty());
    std::string console = console_without_figures(r.console);
    EXPECT_TRUE(std::regex_search(console, std::regex("^input argv 0 [^\n]+\n1 /mnt/image.bin\nv0.1:Before")))
        << console;
    EXPECT_TRUE(std::regex_search(console, std::regex("\nusage: [^\n]*image_updater IMAGE FIFO\ndo uart reboot after")))
        << console;
    EXPECT_TRUE(contains(r.output, "create fifo error: Invalid argument\n"));
}

TEST(UpdateRun, RegularFileAsChannelGetsTheValuesFromItsFirstByte)
{
    RunOptions o = sample_run();
    // A regular file takes the place of the channel. The values land in it as raw int32 in host
    // byte order, starting at byte 0.
    o.channel_regular_file = true;
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << r.describe();
    std::vector<int32_t> expected = {32, 54, 55, -1};
    // The length is checked first, as four bytes per value, so the memcmp never reads past either
    // buffer.
    ASSERT_EQ(expected.size() * 4, r.channel_file.size());
    EXPECT_EQ(0, std::memcmp(expected.data(), r.channel_file.data(), r.channel_file.size()));
}

TEST(UpdateRun, ReaderThatNeverOpensKeepsTheRunWaiting)
{
    RunOptions o = sample_run();
    // A reader that never opens keeps the run waiting. With a 3-second timeout, the sandbox must
    // report a timeout with no restart. The memory lines are printed, but the image is never read
    // and the flash is never erased.
    o.reader = RunOptions::Reader::NeverOpen;
    o.timeout_s = 3;
    RunResult r = run_device(o);
    EXPECT_FALSE(r.restarted);
    EXPECT_TRUE(contains(r.sandbox_status, "timed out")) << r.sandbox_status;
    EXPECT_TRUE(contains(console_without_figures(r.console), memory_lines())) << r.console;
    EXPECT_FALSE(contains(r.output, "input image name"));
    EXPECT_TRUE(contains(r.flash_stats, "erases=0 "));
}

// ---------------------------------------------------------------------------
// The version record's backup after the run

// The run's fixture of record and backup, and what is left of them.
struct BackupRow {
    const char *name;
    // These hold the contents written before the run.
    std::optional<std::string> record, backup;             // before the run; nullopt: absent
    bool image_missing;                                    // the run fails at the image
    std::optional<std::string> record_after, backup_after; // nullopt: absent
    // These are the channel values the run must send.
    std::vector<int32_t> values;
};

void PrintTo(const BackupRow &row, std::ostream *os)
{
    *os << row.name;
}

class BackupSettling : public ::testing::TestWithParam<BackupRow>
{
};

TEST_P(BackupSettling, AfterTheRun)
{
    const BackupRow &row = GetParam();
    RunOptions o = sample_run();
    // Only present entries go into the fixture. substr(4) strips "mtd/" because the fixture keys
    // are relative to the mtd directory, while mnt_file paths are not.
    if (row.record)
        o.mtd_fixture[kRecord.substr(4)] = *row.record;
    if (row.backup)
        o.mtd_fixture[kBackup.substr(4)] = *row.backup;
    // The image path points at a missing file, so the run fails as in the ImageMissing row.
    if (row.image_missing)
        o.image_arg = "/mnt/absent.bin";
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(row.values, r.values);
    // An expected nullopt requires the file to be absent after the run, not merely empty.
    EXPECT_EQ(row.record_after, r.mnt_file(kRecord));
    EXPECT_EQ(row.backup_after, r.mnt_file(kBackup));
}

// On success, a lone backup becomes the record. If a record is present, the backup is deleted and
// the record kept, and with neither file nothing is created. A failed run leaves the backup in
// place and does not restore the record from it.
INSTANTIATE_TEST_SUITE_P(
    Table, BackupSettling,
    ::testing::Values(
        BackupRow{"RecordAbsentBackupIsMovedIn",
                  std::nullopt,
                  "[block_0_attribute]\nblock_0_version = 3\n",
                  false,
                  "[block_0_attribute]\nblock_0_version = 3\n",
                  std::nullopt,
                  {32, 54, 55, -1}},
        BackupRow{"RecordPresentBackupIsRemoved", "current", "old", false, "current", std::nullopt, {32, 54, 55, -1}},
        BackupRow{"NoBackupIsNoError", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, {32, 54, 55, -1}},
        BackupRow{"FailureLeavesTheBackupAlone", std::nullopt, "old", true, std::nullopt, "old", {-2}}),
    [](const ::testing::TestParamInfo<BackupRow> &param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// The walk over the table, end to end

struct WalkRow {
    const char *name;
    // The image is a function, so each run builds its own image.
    std::function<imgbuild::Image()> image;
    std::vector<int32_t> values;
    const char *output_part;
};

void PrintTo(const WalkRow &row, std::ostream *os)
{
    *os << row.name;
}

class TableWalk : public ::testing::TestWithParam<WalkRow>
{
};

TEST_P(TableWalk, OutcomeAndLog)
{
    // The options start empty rather than from sample_run, and only an 8-erase-block mtd0 is
    // provided.
    RunOptions o;
    o.image = imgbuild::build(GetParam().image());
    o.flash = {partition("mtd0", 8 * kEraseBlock)};
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(GetParam().values, r.values);
    EXPECT_TRUE(contains(r.output, GetParam().output_part)) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Table, TableWalk,
                         ::testing::Values(WalkRow{"EmptyTable",
                                                   [] {
                                                       imgbuild::Image i;
                                                       // With no blocks and no end marker, the walk counts
                                                       // nothing and sends only the -1 of success.
                                                       i.end_marker = false;
                                                       return i;
                                                   },
                                                   {-1},
                                                   "block cnt = 0  progress 1cnt = 0 \n"},
                                           WalkRow{"EndMarkerFirst",
                                                   [] {
                                                       imgbuild::Image i;
                                                       i.blocks = {imgbuild::flash("/dev/mtd0", Bytes(kEraseBlock, 1)),
                                                                   imgbuild::flash("/dev/mtd0", Bytes(kEraseBlock, 2))};
                                                       // Zeroing the first entry's size makes the walk
                                                       // count no blocks, so the second flash block is
                                                       // never reached.
                                                       i.blocks[0].size = 0;
                                                       return i;
                                                   },
                                                   {-1},
                                                   "block cnt = 0  progress 1cnt = 0 \n"},
                                           WalkRow{"SkippedBlocksTakeAShare",
                                                   [] {
                                                       imgbuild::Image i;
                                                       // Two flash blocks, an empty file set and a skipped
                                                       // block give four percentages before -1. The walk
                                                       // reports a progress count of 3.
                                                       i.blocks = {imgbuild::flash("/dev/mtd0", Bytes(kEraseBlock, 1)),
                                                                   imgbuild::files("set", {}),
                                                                   imgbuild::flash("/dev/mtd0", Bytes(kEraseBlock, 2),
                                                                                   kEraseBlock),
                                                                   imgbuild::skipped("boot")};
                                                       return i;
                                                   },
                                                   {40, 40, 70, 70, -1},
                                                   "block cnt = 4  progress 1cnt = 3 \n"}),
                         [](const ::testing::TestParamInfo<WalkRow> &param) { return param.param.name; });

} // namespace
} // namespace e2e
