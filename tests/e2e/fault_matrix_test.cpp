// The fault matrix: what the device shows for each fault of flash, file
// system, progress channel, console and panel ports. Every row ends in the
// restart; docs/faults-and-power-cuts.md ("What the device shows for each
// fault") summarises this table.
#include "device_run.h"
#include "scenario.h"
#include "image_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using imgbuild::Bytes;
using imgbuild::FileItem;

namespace e2e
{
namespace
{

// The image of every row: a flash block of three erase blocks on mtd0, a file
// set on the flash file system, and a flash block on mtd1.
const Bytes kKernel = imgbuild::pattern(3 * kEraseBlock, 11);
const Bytes kRootfs = imgbuild::pattern(kEraseBlock, 12);

// The blocks stay in this order: flash, file set, flash. Rows that change the file set replace
// blocks[1] and rebuild, which keeps both flash blocks and the progress steps around them.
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
    // Only the partition's first data.size() bytes are compared, so a spare erase block after them
    // is not checked; a partition shorter than the data fails.
    const Bytes &flash = r.flash.at(name);
    return flash.size() >= data.size() && std::equal(data.begin(), data.end(), flash.begin());
}

// No erase and no write reached the partition.
bool flash_untouched(const RunResult &r, const std::string &name)
{
    // A partition missing from the report counts as touched, and so does one lacking either
    // counter, since number() then gives -1.
    auto stats = testutil::parse_flash_stats(r.flash_stats);
    auto it = stats.find(name);
    return it != stats.end() && it->second.number("erases") == 0 && it->second.number("writes") == 0;
}

// mtd0 as NAND flash with 2 KiB pages.
FlashPart nand(const std::string &name, uint32_t size)
{
    FlashPart p = partition(name, size);
    // 0x800 bytes is the 2 KiB page that the NAND rows' partial-page case rounds up to.
    p.writesize = 0x800;
    return p;
}

// The kernel's erase block k lies in erase block blocks[k] of the partition:
// where a writer that skips bad blocks puts it, and where a reader that
// skips them finds it.
bool kernel_placed(const RunResult &r, const std::vector<uint32_t> &blocks)
{
    // Only the first blocks.size() kernel erase blocks are checked. For example, {0, 2, 3} with
    // block 1 bad needs the partition to reach the end of block 3 and needs kernel block 1 in
    // partition block 2.
    const Bytes &flash = r.flash.at("mtd0");
    for (size_t k = 0; k < blocks.size(); k++)
        if (flash.size() < (blocks[k] + 1) * kEraseBlock ||
            !std::equal(kKernel.begin() + static_cast<long>(k * kEraseBlock),
                        kKernel.begin() + static_cast<long>((k + 1) * kEraseBlock),
                        flash.begin() + static_cast<long>(blocks[k] * kEraseBlock)))
            return false;
    return true;
}

std::string bad_blocks(const RunResult &r, const std::string &name)
{
    // Gives the raw field text: "0x10000" when only erase block 1 is bad, "" when none; both the
    // partition and the field must be reported.
    return testutil::parse_flash_stats(r.flash_stats).at(name).fields.at("bad_blocks");
}

// The progress of the matrix image: 10 ~ 55 over mtd0's three erase blocks,
// 55 ~ 100 over mtd1's one (the file set between them takes no share).
const std::vector<int32_t> kAllProgress = {25, 40, 55, 55, 100, 100};

// Pauses in seconds of a whole run of the matrix image: flash block 1, file
// set 1 + 1, flash block 1, success 2.
const std::vector<double> kSuccessPauses = {1, 1, 1, 1, 2};

struct FaultRow {
    // This becomes the test's name through the generator at the end of the instantiation and is
    // what PrintTo shows, so it must be a valid gtest name.
    const char *name;
    // Edits the shared defaults before the run; it may replace any of them, even the image or the
    // partitions.
    std::function<void(RunOptions &)> fault;
    std::vector<const char *> messages; // in the output or on the console, in this order
    // -1 is expected last by rows whose whole image lands, -2 by rows whose update stops; with 0,
    // the last value, if any, must be neither.
    int32_t outcome;                    // -1, -2, or 0 for none
    // Compared in full, including the final outcome, so each row fixes exactly how far progress
    // went.
    std::vector<int32_t> values;        // everything read from the progress channel
    // Row-specific checks run against the same result after the shared ones.
    std::function<void(const RunResult &)> state;
    // The row counts panel frames: every pause lasts at least the 50 ms a
    // frame gets on the device, so a loaded machine loses none of them (a
    // pseudo-terminal flushes unread frames at the next open of the port).
    bool counts_frames = false;
};

// gtest prints a failing row's parameter through this, so the row's name shows instead of the
// struct's raw bytes.
void PrintTo(const FaultRow &row, std::ostream *os)
{
    *os << row.name;
}

class FaultMatrix : public ::testing::TestWithParam<FaultRow>
{
};

// Each row builds the defaults, applies its fault and runs the device. It then requires the
// restart, the messages in order, the outcome, the exact progress values and the row's own state.
TEST_P(FaultMatrix, Row)
{
    const FaultRow &row = GetParam();
    RunOptions o;
    // This is the default image; rows that change the image overwrite o.image in their fault.
    o.image = imgbuild::build(matrix_image());
    // mtd0 has one erase block more than the kernel's three, and mtd1 one more than the rootfs.
    o.flash = {partition("mtd0", 4 * kEraseBlock), partition("mtd1", 2 * kEraseBlock)};
    // The fixture's motd starts as "old". Rows expect "new" when the file set ran and "old" when
    // the update stopped before replacing it.
    o.mtd_fixture["etc/motd"] = "old";
    if (row.counts_frames)
        o.env = {"PAUSE_FLOOR_US=50000"};
    // The fault comes after every default set above, so its settings win.
    row.fault(o);
    RunResult r = run_device(o);

    // This is ASSERT rather than EXPECT: without the restart the run did not finish, and the
    // checks below assume a finished run.
    ASSERT_TRUE(r.restarted) << r.describe();
    // Output comes before console in the joined text. A row that lists a console message before an
    // output message would fail, whatever order the device wrote them in.
    std::string text = r.output + r.console;
    size_t at = 0;
    for (const char *message : row.messages) {
        size_t found = text.find(message, at);
        ASSERT_NE(std::string::npos, found) << "missing or out of order: " << message << "\n" << text;
        // The next search starts where this message began, not after it, so two listed messages
        // may match overlapping text.
        at = found;
    }
    // An outcome-0 row accepts a run whose values do not end in -1 or -2, or a run that read no
    // values at all.
    if (row.outcome == 0)
        EXPECT_TRUE(r.values.empty() || (r.values.back() != -1 && r.values.back() != -2)) << r.describe();
    else
        EXPECT_EQ(row.outcome, r.values.back()) << r.describe();
    // A missing, extra or reordered progress value fails the row, not only a wrong outcome.
    EXPECT_EQ(row.values, r.values) << r.describe();
    row.state(r);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrix,
    ::testing::Values(
        FaultRow{"EraseFailsOnBlankFlash",
                 [](RunOptions &o) { o.flash_control = {"erase-fail mtd0 1 once"}; },
                 {"erase error at 0x10000 on /dev/mtd0"},
                 -1,
                 with_outcome(kAllProgress, -1),
                 [](const RunResult &r) {
                     // only reported: the block reads back right
                     EXPECT_TRUE(contains(r.output, "erase error at 0x10000 on /dev/mtd0")) << r.output;
                     // The failed erase did not stop the update: both partitions end with their
                     // data and the outcome is -1.
                     EXPECT_TRUE(flash_holds(r, "mtd0", kKernel));
                     EXPECT_TRUE(flash_holds(r, "mtd1", kRootfs));
                 }},
        FaultRow{"EraseFailsOnWrittenFlash",
                 [](RunOptions &o) {
                     // mtd0 starts full of 0x00, so a failing erase of erase block 1 leaves those
                     // zeros, and reading back its 0x10000 bytes from 0x10000 no longer matches.
                     o.flash = {partition("mtd0", 4 * kEraseBlock, 0x00), partition("mtd1", 2 * kEraseBlock)};
                     // "always", unlike "once", keeps block 1 unerasable for the whole run;
                     // progress gets only 25, for erase block 0.
                     o.flash_control = {"erase-fail mtd0 1 always"};
                 },
                 {"erase error at 0x10000 on /dev/mtd0", "verify error at 0x10000+0x10000 on /dev/mtd0",
                  "error of update_block_cnt", "error of pf_image_updat"},
                 -2,
                 {25, -2},
                 [](const RunResult &r) {
                     EXPECT_TRUE(contains(r.output, "erase error at 0x10000 on /dev/mtd0")) << r.output;
                     EXPECT_TRUE(contains(r.output, "verify error at 0x10000+0x10000 on /dev/mtd0"));
                     EXPECT_TRUE(contains(r.output, "error of update_block_cnt\n"));
                     // The update stopped inside mtd0, so neither the file set nor mtd1 ran and
                     // motd keeps "old".
                     EXPECT_TRUE(flash_untouched(r, "mtd1")) << r.flash_stats;
                     EXPECT_EQ("old", r.mnt_file("mtd/etc/motd").value_or(""));
                 }},
        FaultRow{"ShortWriteOfTheThirdEraseBlock",
                 [](RunOptions &o) { o.flash_control = {"write-short mtd0 0x20000"}; },
                 {"write update_rom : ", "cnt = 3 \n", "error of update_block_cnt"},
                 -2,
                 {25, 40, -2},
                 [](const RunResult &r) {
                     // The write at 0x20000, the third erase block, comes up short; "cnt = 3"
                     // names that block, and progress stops at 40 after two blocks.
                     EXPECT_TRUE(contains(r.output, "write update_rom : ")) << r.output;
                     EXPECT_TRUE(contains(r.output, "cnt = 3 \nerror of update_block_cnt\n"));
                     // the two erase blocks before it landed; nothing after it
                     EXPECT_TRUE(flash_holds(r, "mtd0", Bytes(kKernel.begin(), kKernel.begin() + 2 * kEraseBlock)));
                     EXPECT_TRUE(flash_untouched(r, "mtd1"));
                     EXPECT_EQ("old", r.mnt_file("mtd/etc/motd").value_or(""));
                     // There is no app folder: the file set that would create /mnt/mtd/app/data
                     // never ran.
                     EXPECT_FALSE(r.mnt.count("mtd/app"));
                     // The failure reaches the console too, not only standard output.
                     EXPECT_TRUE(contains(r.console, "error of pf_image_updat \n"));
                 }},
        FaultRow{"FailedWrite",
                 [](RunOptions &o) { o.flash_control = {"write-fail mtd1 0"}; },
                 {"write update_rom : Input/output error\ncnt = 1 \n", "error of update_block_cnt"},
                 -2,
                 with_outcome({25, 40, 55, 55}, -2),
                 [](const RunResult &r) {
                     // the blocks before it stay applied
                     EXPECT_TRUE(flash_holds(r, "mtd0", kKernel));
                     // The failure is in mtd1's first write at offset 0, after mtd0 and the file
                     // set finished, so progress holds both 55s and motd reads "new".
                     EXPECT_EQ("new", r.mnt_file("mtd/etc/motd").value_or(""));
                 }},
        FaultRow{"MissingFlashDevice",
                 [](RunOptions &o) { o.flash = {partition("mtd0", 4 * kEraseBlock)}; },
                 {"open update_rom: No such file or directory\n/dev/mtd1\nerror of update_block_cnt\n"},
                 -2,
                 with_outcome({25, 40, 55, 55}, -2),
                 [](const RunResult &r) {
                     // Only mtd0 exists here, so opening /dev/mtd1 fails with ENOENT, and the path
                     // follows on its own line.
                     EXPECT_TRUE(
                         contains(r.output,
                                  "open update_rom: No such file or directory\n/dev/mtd1\nerror of update_block_cnt\n"))
                         << r.output;
                     // mtd1 is opened only when its block is reached, so mtd0 and the file set are
                     // already applied.
                     EXPECT_TRUE(flash_holds(r, "mtd0", kKernel));
                     EXPECT_EQ("new", r.mnt_file("mtd/etc/motd").value_or(""));
                 }},
        FaultRow{"PartitionTooSmall",
                 [](RunOptions &o) {
                     // mtd0 holds only two erase blocks, so the kernel's third block at 0x20000
                     // lies past its end: its erase fails and its write gets ENOSPC.
                     o.flash = {partition("mtd0", 2 * kEraseBlock), partition("mtd1", 2 * kEraseBlock)};
                 },
                 // the erase message has no line end: it leaves the line-buffered
                 // output only after the error report on standard error
                 {"write update_rom : No space left on device", "erase error at 0x20000 on /dev/mtd0cnt = 3 \n"},
                 -2,
                 {25, 40, -2},
                 [](const RunResult &r) {
                     EXPECT_TRUE(contains(r.output, "erase error at 0x20000 on /dev/mtd0")) << r.output;
                     EXPECT_TRUE(contains(r.output, "write update_rom : No space left on device\n")) << r.output;
                     // mtd1 is never reached after the failure inside mtd0.
                     EXPECT_TRUE(flash_untouched(r, "mtd1"));
                 }},
        FaultRow{"NandFactoryBadBlockIsSkipped",
                 [](RunOptions &o) {
                     // NAND mtd0 with five erase blocks leaves two spares for rows that lose
                     // blocks to bad ones.
                     o.flash = {nand("mtd0", 5 * kEraseBlock), partition("mtd1", 2 * kEraseBlock)};
                     // Erase block 1 is bad from the start; the writer skips it, so the kernel's
                     // blocks 1 and 2 move to partition blocks 2 and 3.
                     o.flash_control = {"bad mtd0 1"};
                 },
                 {"send progress = 25", "skipping bad block at 0x10000 on /dev/mtd0 \n", "send progress = 40"},
                 -1,
                 with_outcome(kAllProgress, -1),
                 [](const RunResult &r) {
                     EXPECT_TRUE(kernel_placed(r, {0, 2, 3})) << r.flash_stats;
                     // Only the factory-bad block is listed; no further block went bad during the
                     // run.
                     EXPECT_EQ("0x10000", bad_blocks(r, "mtd0"));
                     // A skipped bad block is not an erase failure and produces no erase error.
                     EXPECT_FALSE(contains(r.output, "erase error")) << r.output;
                     EXPECT_TRUE(flash_holds(r, "mtd1", kRootfs));
                 }},
        FaultRow{"NandEraseFailsAndTheBlockIsMarkedBad",
                 [](RunOptions &o) {
                     o.flash = {nand("mtd0", 5 * kEraseBlock), partition("mtd1", 2 * kEraseBlock)};
                     // Unlike the NOR rows, a failed erase on NAND marks erase block 1 bad and
                     // moves on, giving the same placement as a factory-bad block.
                     o.flash_control = {"erase-fail mtd0 1"};
                 },
                 {"marking bad block at 0x10000 on /dev/mtd0 \n"},
                 -1,
                 with_outcome(kAllProgress, -1),
                 [](const RunResult &r) {
                     // The bad block lies where the failed erase was, at 0x10000.
                     EXPECT_TRUE(kernel_placed(r, {0, 2, 3})) << r.flash_stats;
                     EXPECT_EQ("0x10000", bad_blocks(r, "mtd0"));
                     EXPECT_FALSE(contains(r.output, "erase error")) << r.output;
                 }},
        FaultRow{"NandWriteFailsAndTheBlockIsMarkedBad",
                 [](RunOptions &o) {
                     o.flash = {nand("mtd0", 5 * kEraseBlock), partition("mtd1", 2 * kEraseBlock)};
                     // The write into erase block 2 fails, so that block is marked bad and the
                     // kernel's third block goes to block 3.
                     o.flash_control = {"write-fail mtd0 0x20000"};
                 },
                 {"marking bad block at 0x20000 on /dev/mtd0 \n"},
                 -1,
                 with_outcome(kAllProgress, -1),
                 [](const RunResult &r) {
                     EXPECT_TRUE(kernel_placed(r, {0, 1, 3})) << r.flash_stats;
                     EXPECT_EQ("0x20000", bad_blocks(r, "mtd0"));
                     // The failed write is handled as a bad block, not reported as a write error.
                     EXPECT_FALSE(contains(r.output, "write update_rom")) << r.output;
                 }},
        FaultRow{"NandUncorrectableReadBack",
                 [](RunOptions &o) {
                     o.flash = {nand("mtd0", 5 * kEraseBlock), partition("mtd1", 2 * kEraseBlock)};
                     // Reading back erase block 0 fails once as uncorrectable; block 0 is marked
                     // bad, so all three kernel blocks shift up to blocks 1 to 3.
                     o.flash_control = {"read-uncorrectable mtd0 0 once"};
                 },
                 {"marking bad block at 0x0 on /dev/mtd0 \n"},
                 -1,
                 with_outcome(kAllProgress, -1),
                 [](const RunResult &r) {
                     EXPECT_TRUE(kernel_placed(r, {1, 2, 3})) << r.flash_stats;
                     EXPECT_EQ("0x0", bad_blocks(r, "mtd0"));
                 }},
        FaultRow{"NandCorrectedReadBackIsGood",
                 [](RunOptions &o) {
                     o.flash = {nand("mtd0", 5 * kEraseBlock), partition("mtd1", 2 * kEraseBlock)};
                     // A read-back of erase block 1 that needed correction still counts as good:
                     // nothing is marked bad and the kernel stays at blocks 0 to 2.
                     o.flash_control = {"read-corrected mtd0 1 once"};
                 },
                 {"send progress = 25"},
                 -1,
                 with_outcome(kAllProgress, -1),
                 [](const RunResult &r) {
                     EXPECT_TRUE(kernel_placed(r, {0, 1, 2})) << r.flash_stats;
                     // The field is reported but empty when no block is bad.
                     EXPECT_EQ("", bad_blocks(r, "mtd0"));
                     EXPECT_FALSE(contains(r.output, "bad block")) << r.output;
                 }},
        FaultRow{"NandTooFewGoodBlocks",
                 [](RunOptions &o) {
                     o.flash = {nand("mtd0", 4 * kEraseBlock), partition("mtd1", 2 * kEraseBlock)};
                     // With blocks 1 and 3 bad, only two good blocks remain for the kernel's
                     // three, so the writer refuses at once; the only progress value is the -2
                     // outcome.
                     o.flash_control = {"bad mtd0 1", "bad mtd0 3"};
                 },
                 {"error of flash: too few good erase blocks on /dev/mtd0 from 0x0 for the rest of the data: 2 bad "
                  "blocks met \n",
                  "error of update_block_cnt", "error of pf_image_updat"},
                 -2,
                 {-2},
                 [](const RunResult &r) {
                     // refused before anything was erased; nothing past the partition
                     EXPECT_TRUE(flash_untouched(r, "mtd0")) << r.flash_stats;
                     // Nothing past mtd0 ran either: neither mtd1 nor the file set.
                     EXPECT_TRUE(flash_untouched(r, "mtd1")) << r.flash_stats;
                     EXPECT_EQ("old", r.mnt_file("mtd/etc/motd").value_or(""));
                 }},
        FaultRow{"NandFlashDataEndsInAPartialPage",
                 [](RunOptions &o) {
                     imgbuild::Image image = matrix_image();
                     // The kernel here is two erase blocks plus 100 bytes. Its 45 points over
                     // 0x20064 bytes give 10 + 45 × 65536 / 131172, cut to 32, after the first
                     // block, and 54 after the second.
                     image.blocks[0] =
                         imgbuild::flash("/dev/mtd0", Bytes(kKernel.begin(), kKernel.begin() + 2 * kEraseBlock + 100));
                     o.image = imgbuild::build(image);
                     // NAND here, so the last 100 bytes must go out as a whole page.
                     o.flash = {nand("mtd0", 4 * kEraseBlock), partition("mtd1", 2 * kEraseBlock)};
                 },
                 {"send progress = 32"},
                 -1,
                 {32, 54, 55, 100, 100, -1},
                 [](const RunResult &r) {
                     // the last piece is one whole page, padded with 0xFF
                     const Bytes &flash = r.flash.at("mtd0");
                     // The data sits at the partition's start, and every byte after it is 0xFF.
                     EXPECT_TRUE(std::equal(kKernel.begin(), kKernel.begin() + 2 * kEraseBlock + 100, flash.begin()));
                     EXPECT_TRUE(std::all_of(flash.begin() + 2 * kEraseBlock + 100, flash.end(),
                                             [](uint8_t b) { return b == 0xFF; }));
                     auto events = testutil::parse_flash_stats(r.flash_stats).at("mtd0").events();
                     // The tail was written as one 0x800-byte page at 0x20000, the start of erase
                     // block 2.
                     EXPECT_NE(events.end(), std::find(events.begin(), events.end(), "W0x20000+0x800"))
                         << r.flash_stats;
                 }},
        FaultRow{"NorWriteThatFailedSilently",
                 [](RunOptions &o) { o.flash_control = {"write-lost mtd0 0x10000 once"}; },
                 {"verify error at 0x10000 on /dev/mtd0: 0x10000 bytes read back differ from the image \n",
                  "error of update_block_cnt", "error of pf_image_updat"},
                 -2,
                 {25, -2},
                 [](const RunResult &r) {
                     // The write into erase block 1 reports success but stores nothing; only the
                     // read-back catches it, so erase block 0 alone holds the kernel.
                     EXPECT_TRUE(flash_holds(r, "mtd0", Bytes(kKernel.begin(), kKernel.begin() + kEraseBlock)));
                     EXPECT_TRUE(flash_untouched(r, "mtd1"));
                     // The update stopped inside mtd0, so the file set never ran.
                     EXPECT_EQ("old", r.mnt_file("mtd/etc/motd").value_or(""));
                 }},
        FaultRow{"ReadOnlyFlashFileSystem",
                 [](RunOptions &o) { o.mtd_readonly = true; },
                 {"open : Read-only file system", "error of update_file"},
                 -2,
                 with_outcome({25, 40, 55, 55}, -2),
                 [](const RunResult &r) {
                     // With the flash file system read-only, the file set's first open fails with
                     // EROFS after mtd0 was written, and mtd1 is never reached.
                     EXPECT_TRUE(contains(r.output, "open : Read-only file system\n")) << r.output;
                     EXPECT_TRUE(flash_holds(r, "mtd0", kKernel));
                     EXPECT_EQ("old", r.mnt_file("mtd/etc/motd").value_or(""));
                     EXPECT_TRUE(flash_untouched(r, "mtd1"));
                 }},
        FaultRow{"MissingParentInTheMiddleOfTheSet",
                 [](RunOptions &o) {
                     // a/b/c needs two folders that do not exist yet; the expected output shows
                     // mkdir of /mnt/mtd/a/b failing with ENOENT, and then the entry's open fails.
                     imgbuild::Image image = matrix_image();
                     image.blocks[1] =
                         imgbuild::files("settings", {FileItem{"/mnt/mtd/first", FILE_ENTRY_WRITE, {'1'}},
                                                      FileItem{"/mnt/mtd/a/b/c", FILE_ENTRY_WRITE, {'2'}},
                                                      FileItem{"/mnt/mtd/third", FILE_ENTRY_WRITE, {'3'}}});
                     o.image = imgbuild::build(image);
                 },
                 {"mkdir ---: No such file or directory\nmkdir /mnt/mtd/a/b \n", "open : No such file or directory",
                  "error of update_file"},
                 -2,
                 with_outcome({25, 40, 55, 55}, -2),
                 [](const RunResult &r) {
                     // The whole sequence, from the folder check to update_file's error, must
                     // appear as one unbroken run of text.
                     EXPECT_TRUE(contains(r.output, "check_dir_exist\n: No such file or directory\nno dir 2\n"
                                                    "mkdir ---: No such file or directory\nmkdir /mnt/mtd/a/b \n"
                                                    "open : No such file or directory\nerror of update_file\n"))
                         << r.output;
                     EXPECT_TRUE(contains(r.console, "error of pf_image_updat \n"));
                     // the entry before it stays, the one after it never comes
                     EXPECT_EQ("1", r.mnt_file("mtd/first").value_or("<absent>"));
                     // The set stops at the failed entry: third is never written and nothing under
                     // a/ is left.
                     EXPECT_FALSE(r.mnt_file("mtd/third"));
                     EXPECT_FALSE(r.mnt.count("mtd/a"));
                     EXPECT_TRUE(flash_untouched(r, "mtd1"));
                 }},
        FaultRow{"FileSystemFull",
                 [](RunOptions &o) {
                     imgbuild::Image image = matrix_image();
                     // 256 KiB of data cannot fit on the 64 KiB flash file system set below, so
                     // the write comes up short.
                     image.blocks[1] = imgbuild::files("settings", {FileItem{"/mnt/mtd/app/data", FILE_ENTRY_WRITE,
                                                                             imgbuild::pattern(256 * 1024, 3)}});
                     o.image = imgbuild::build(image);
                     o.mtd_size = 64 * 1024;
                 },
                 {"fwrite : ", "write file /mnt/mtd/app/data \n", "error of update_file"},
                 -2,
                 with_outcome({25, 40, 55, 55}, -2),
                 [](const RunResult &r) {
                     // a short write sets no error number: only the line's shape is certain
                     EXPECT_TRUE(contains(r.output, "fwrite : ")) << r.output;
                     EXPECT_TRUE(contains(r.output, "write file /mnt/mtd/app/data \nerror of update_file\n"))
                         << r.output;
                     // The update stops in the file set, before mtd1.
                     EXPECT_TRUE(flash_untouched(r, "mtd1"));
                 }},
        FaultRow{"ReaderVanishesMidFlash",
                 [](RunOptions &o) {
                     // The reader closes the progress channel after reading one value, 25.
                     o.reader = RunOptions::Reader::CloseAfter;
                     o.close_after = 1;
                     // slow erases, so the reader is gone before the next value is sent
                     o.flash_control = {"erase-delay-ms 200"};
                 },
                 {"ret = -1 send = 4 \n", " write error : Broken pipe"},
                 0,
                 {25},
                 [](const RunResult &r) {
                     // the update goes on without a reader
                     EXPECT_EQ(1u, r.values.size());
                     // The send after the reader left fails with EPIPE. All blocks still land,
                     // motd becomes "new" and the restart message reaches the console.
                     EXPECT_TRUE(contains(r.output, "ret = -1 send = 4 \n")) << r.output;
                     EXPECT_TRUE(contains(r.output, " write error : Broken pipe\n"));
                     EXPECT_TRUE(flash_holds(r, "mtd0", kKernel));
                     EXPECT_TRUE(flash_holds(r, "mtd1", kRootfs));
                     EXPECT_EQ("new", r.mnt_file("mtd/etc/motd").value_or("<absent>"));
                     EXPECT_TRUE(contains(r.console, "open  ok !main \ndo uart reboot after 15s"));
                 }},
        FaultRow{"InstalledFileFlushFails",
                 [](RunOptions &o) {
                     o.power_cut_model = true; // a flash file system whose flush can fail
                     // Only the flush of /etc/motd.new fails, inside the modelled flash file
                     // system.
                     o.power_cut_fail_fsync = "/etc/motd.new";
                 },
                 {"want to /mnt/mtd/etc/motd type = 1", "fsync : Input/output error", "write file /mnt/mtd/etc/motd \n",
                  "error of update_file"},
                 -2,
                 with_outcome({25, 40, 55, 55}, -2),
                 [](const RunResult &r) {
                     EXPECT_TRUE(flash_holds(r, "mtd0", kKernel));
                     // After the failed flush, motd keeps "old" and no motd.new is left behind.
                     EXPECT_EQ("old", r.mnt_file("mtd/etc/motd").value_or(""));
                     EXPECT_FALSE(r.mnt.count("mtd/etc/motd.new"));
                     // The update stops at motd, so the set's second entry, app/data, never comes.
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
                     // The built image is itself placed on the flash file system as update.bin and
                     // applied from there.
                     o.mtd_fixture["update.bin"] = std::string(bytes.begin(), bytes.end());
                     o.image_arg = "/mnt/mtd/update.bin";
                 },
                 {"want to /mnt/mtd/update.bin type = 1", "send progress = 100"},
                 -1,
                 with_outcome(kAllProgress, -1),
                 [](const RunResult &r) {
                     // The file set replaced update.bin with "x", yet mtd1 still got its full
                     // rootfs and the run ends with -1.
                     EXPECT_EQ("x", r.mnt_file("mtd/update.bin").value_or(""));
                     EXPECT_TRUE(flash_holds(r, "mtd1", kRootfs));
                 }},
        FaultRow{"NoConsole",
                 [](RunOptions &o) { o.console = false; },
                 {"input argv 0 ", "open  ok !main \n", "do uart reboot after 15s"},
                 -1,
                 with_outcome(kAllProgress, -1),
                 [](const RunResult &r) {
                     // With no console, nothing is captured from it.
                     EXPECT_TRUE(r.console.empty());
                     // every message goes to standard output instead
                     std::string out = console_without_figures(r.output);
                     // The start banner must be the very first text on standard output.
                     EXPECT_EQ(0u, out.find("input argv 0 ")) << out;
                     EXPECT_TRUE(contains(out, memory_lines()));
                     EXPECT_TRUE(contains(out, "open  ok !main \n"));
                     EXPECT_TRUE(contains(out, "do uart reboot after 15s ......\n"));
                     // The restart line must appear exactly ten times.
                     EXPECT_EQ(10, count_of(out, "do uart reboot \n"));
                 }},
        FaultRow{"MissingPanelPort",
                 [](RunOptions &o) { o.panel_ports = {2}; },
                 {"do uart 3 reboot error \n"},
                 -1,
                 with_outcome(kAllProgress, -1),
                 [](const RunResult &r) {
                     // every pass fails on port 3 while port 2 is served
                     EXPECT_EQ(100, r.panel.at(2).frames);
                     // The row sets counts_frames, so the frame count on port 2 holds even on a
                     // loaded machine.
                     std::string console = console_without_figures(r.console);
                     EXPECT_TRUE(contains(console, restart_console(false, true))) << console;
                     // Opening /dev/ttyAMA3 fails ten times, with the same three lines each time.
                     EXPECT_EQ(10, count_of(r.output, "entering open /dev/ttyAMA3\nCan't Open Serial Port: No such "
                                                      "file or directory\nerror dev\n"))
                         << r.output;
                     EXPECT_EQ(expected_pauses(kSuccessPauses, 1), pause_seconds(r));
                 },
                 true},
        FaultRow{"NoPanelPorts",
                 [](RunOptions &o) { o.panel_ports = {}; },
                 {"do uart 2 reboot error \ndo uart 3 reboot error \n"},
                 -1,
                 with_outcome(kAllProgress, -1),
                 [](const RunResult &r) {
                     // With no port at all, both opens fail on each of ten passes; there are no
                     // frames, so this row leaves counts_frames false.
                     EXPECT_EQ(10, count_of(r.console, "do uart 2 reboot error \ndo uart 3 reboot error \n"));
                     EXPECT_TRUE(contains(console_without_figures(r.console), restart_console(true, true)));
                     EXPECT_EQ(expected_pauses(kSuccessPauses, 0), pause_seconds(r));
                     // A panel fault does not disturb the update: mtd1 still holds its data.
                     EXPECT_TRUE(flash_holds(r, "mtd1", kRootfs));
                 }}),
    [](const ::testing::TestParamInfo<FaultRow> &param) { return param.param.name; });

} // namespace
} // namespace e2e
