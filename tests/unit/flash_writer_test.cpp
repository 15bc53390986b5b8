// Writing a flash block erase block by erase block on the simulated MTD
// device, and the progress it reports.
#include "flash_sim_process.h"
#include "image_builder.h"
#include "image_extra_seam.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

using testutil::contains;

using imgbuild::Bytes;
using testutil::CaptureOutput;
using testutil::FlashSimProcess;
using testutil::TempDir;

namespace
{

// Every length and offset below is built from E, so erase block k starts at k * E, which the
// writer's messages print as 0x1000, 0x2000 and so on.
constexpr uint32_t E = 0x1000; // erase size of the test partition
// Sixteen erase blocks, so 0x10000 is the first offset past the partition;
// PartitionTooSmallForTheBlock and BlocksThatFailDuringTheRunCanLeaveTooFew depend on that.
constexpr uint32_t kPartition = 16 * E;

// Callback values in the order they arrived. record is a free function handed to the writer as the
// progress_callback, so it can only reach state at namespace scope. This vector outlives every
// test, so each fixture constructor clears it.
std::vector<int> reported;
// Appends each progress value the writer reports and returns 0.
int record(int progress)
{
    reported.push_back(progress);
    return 0;
}

// A partition of kPartition bytes: NOR, or NAND with pages of writesize bytes.
struct WriterFixture : ::testing::Test {
    // Declared before sim on purpose: members are built in declaration order, and sim's
    // initializer needs dir.path().
    TempDir dir;
    FlashSimProcess sim;
    // The writer's description of its target. Only the name is set here; every other field stays
    // zeroed.
    block_desc block;
    // Everything the writer printed during the last write_block call, kept for the checks and for
    // failure messages.
    std::string out;

    // One partition, mtd0, of kPartition bytes with erase size E and erased bytes 0xFF. A
    // writesize of 0 gives NOR; a page size gives NAND.
    explicit WriterFixture(uint32_t writesize) : sim{dir.path(), {{"mtd0", kPartition, E, 0xFF, writesize}}}
    {
        // Zeroing the whole block first means the fields the tests never set hold zero rather than
        // indeterminate values.
        std::memset(&block, 0, sizeof block);
        // snprintf bounded by the buffer's size keeps the name NUL-terminated and cuts a path that
        // is too long.
        std::snprintf(block.name, sizeof block.name, "%s", sim.path("mtd0").c_str());
        reported.clear();
    }

    // Runs one update_block_cnt call over the span cur..end with output captured. It returns what
    // the writer returned, 0 or -1 in these tests, and leaves the writer's text in out. offset is
    // a byte offset into the partition, and cb defaults to record.
    int write_block(const Bytes &data, uint32_t offset, int32_t cur, int32_t end, progress_callback cb = record)
    {
        progress_span span{cur, end, cb};
        CaptureOutput capture;
        int result = update_block_cnt(&block, offset, data.data(), static_cast<uint32_t>(data.size()), &span);
        // Capture stops before it is read, so out holds the whole run's output and nothing printed
        // later.
        capture.stop();
        out = capture.all();
        return result;
    }

    // The partition's current bytes as the simulator holds them, kPartition long.
    Bytes device() const { return sim.contents("mtd0"); }
    // at() throws rather than inserting when the simulator has no entry for mtd0.
    testutil::FlashStats stats() const { return sim.stats().at("mtd0"); }
};

struct FlashWriter : WriterFixture {
    // A writesize of 0 gives NOR: the block is written in erase-block pieces with no page padding.
    FlashWriter() : WriterFixture(0) {}
};

// Replaces every occurrence of from with to. The next search starts after the inserted text, so a
// to that itself contains from is not rescanned again and again. It is used to compare the NAND
// and NOR outputs, whose device paths differ.
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ---------------------------------------------------------------------------

struct ProgressRow {
    // Printed through PrintTo and used by the name generator as the test's suffix, so each row's
    // name must be a distinct identifier.
    const char *name;
    // The number of bytes written from offset 0.
    uint32_t len;
    // The progress span handed to the writer. Every row's last expected value is end.
    int32_t cur, end;
    // Every callback value, in order.
    std::vector<int> values;
};

// Lets GoogleTest print a failing row by its name instead of dumping its bytes.
void PrintTo(const ProgressRow &row, std::ostream *os)
{
    *os << row.name;
}

class WorkedProgress : public FlashWriter, public ::testing::WithParamInterface<ProgressRow>
{
};

TEST_P(WorkedProgress, CallbackValuesInOrder)
{
    const ProgressRow &row = GetParam();
    // Patterned data, so a piece written at the wrong offset would not match the image.
    Bytes data = imgbuild::pattern(row.len, 3);
    ASSERT_EQ(0, write_block(data, 0, row.cur, row.end)) << out;
    EXPECT_EQ(row.values, reported) << out;
    // The "error of progress cnt" line is expected only when the span has no width and the data
    // holds at least one whole erase block. NoWidth prints it. Empty and AThirtySecond do not, and
    // neither does TenInANarrowSpan, whose span of 3 is merely narrower than its ten blocks.
    EXPECT_EQ(row.cur == row.end && row.len >= E, contains(out, "error of progress cnt \n")) << out;

    // the device holds the data; everything after it stays erased
    Bytes flash = device();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
    // The tail of the last erase block was erased but not written, so it reads 0xFF like the
    // untouched blocks after it.
    EXPECT_TRUE(std::all_of(flash.begin() + row.len, flash.end(), [](uint8_t b) { return b == 0xFF; }));

    // one erase of a whole erase block right before each write
    uint32_t pieces = (row.len + E - 1) / E;
    std::vector<std::string> expected;
    for (uint32_t k = 0; k < pieces; k++) {
        char erase[32], write[48];
        std::snprintf(erase, sizeof erase, "E0x%x", k * E);
        // On NOR only the remaining bytes are written, so TwoAndAHalf's third piece is
        // W0x2000+0x800.
        std::snprintf(write, sizeof write, "W0x%x+0x%x", k * E, std::min(E, row.len - k * E));
        // Each piece is erased, written and flushed, in that order, before the next piece begins.
        expected.insert(expected.end(), {erase, write, "F"});
    }
    EXPECT_EQ(expected, stats().events());
    // The simulator's bad_bit_writes counter. EraseFailureOverWrittenFlashFailsTheBlock shows it
    // rising when data goes over flash whose erase failed.
    EXPECT_EQ(0, stats().number("bad_bit_writes"));
}

// FourWhole gets one value per erase block (47, 54, 61, 68) and then 70. AThirtySecond and Empty
// get only the final 40. NoWidth repeats 10 once for each of its three blocks and once more at the
// end.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkedProgress,
    ::testing::Values(ProgressRow{"TwoAndAHalf", 2 * E + E / 2, 10, 40, {25, 40, 40}},
                      ProgressRow{"FourWhole", 4 * E, 40, 70, {47, 54, 61, 68, 70}},
                      ProgressRow{"TenInANarrowSpan", 10 * E, 10, 13, {11, 11, 11, 12, 12, 12, 12, 12, 12, 12, 13}},
                      ProgressRow{"AThirtySecond", E / 32, 10, 40, {40}}, ProgressRow{"Empty", 0, 10, 40, {40}},
                      ProgressRow{"NoWidth", 3 * E, 10, 10, {10, 10, 10, 10}}),
    [](const ::testing::TestParamInfo<ProgressRow> &param) { return param.param.name; });

TEST_F(FlashWriter, LogsGeometryAndCount)
{
    // Writes 2 * E + 5 bytes at offset E. The log gives offset 1000, len 2005 and erasesize 1000
    // in bare hex. Its cnt is 2, the number of whole erase blocks in the data, even though three
    // pieces are written.
    ASSERT_EQ(0, write_block(Bytes(2 * E + 5, 0x11), E, 10, 100));
    EXPECT_TRUE(contains(out, sim.path("mtd0") + "  offset 1000 len 2005  erasesize 1000......")) << out;
    EXPECT_TRUE(contains(out, "all **********cnt =2******* \n"));
    Bytes flash = device();
    // Nothing before the offset is touched: erase block 0 stays erased.
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + E, [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(FlashWriter, WithoutCallbackNothingIsReportedAndTheSpanStays)
{
    // A null callback over a span of zero width.
    progress_span span{0, 0, nullptr};
    Bytes data(3 * E, 0x5A);
    CaptureOutput capture;
    ASSERT_EQ(0, update_block_cnt(&block, 0, data.data(), 3 * E, &span));
    capture.stop();
    // span.cur stays 0. With no callback the writer leaves the span as given, yet it still prints
    // the count error for the zero width.
    EXPECT_EQ(0, span.cur);
    EXPECT_TRUE(contains(capture.all(), "error of progress cnt \n"));
    // record was never handed to the writer, so nothing is recorded.
    EXPECT_TRUE(reported.empty());
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(FlashWriter, EraseFailureOverBlankFlashGoesOn)
{
    // The erase of erase block 1 fails once. The flash there is still blank, so the write that
    // follows still stores the data and the block succeeds.
    ASSERT_TRUE(sim.control("erase-fail mtd0 1 once"));
    Bytes data = imgbuild::pattern(3 * E, 9);
    ASSERT_EQ(0, write_block(data, 0, 10, 40)) << out;
    // no line end after the message: the next output continues the line
    std::string message = "erase error at 0x1000 on " + sim.path("mtd0");
    size_t at = out.find(message);
    ASSERT_NE(std::string::npos, at) << out;
    // The erase message has no newline after it; whatever the writer prints next continues on the
    // same line.
    EXPECT_NE('\n', out[at + message.size()]) << out;
    Bytes flash = device();
    EXPECT_EQ(data, Bytes(flash.begin(), flash.begin() + 3 * E));
    // The same four values as a run without the failure: 20, 30 and 40 for the three blocks, then
    // the final 40.
    EXPECT_EQ((std::vector<int>{20, 30, 40, 40}), reported);
}

TEST_F(FlashWriter, EraseFailureOverWrittenFlashFailsTheBlock)
{
    // The partition is filled with zeros first, so after the failing erase, block 1 holds zero
    // bits that the new 0xA5 bytes cannot restore.
    ASSERT_EQ(0, write_block(Bytes(3 * E, 0x00), 0, 10, 40));
    ASSERT_TRUE(sim.control("erase-fail mtd0 1 always"));
    reported.clear();
    // The write fails at block 1, where the read-back of 0x1000+0x1000 differs from the data.
    ASSERT_EQ(-1, write_block(Bytes(3 * E, 0xA5), 0, 10, 40));
    EXPECT_TRUE(contains(out, "erase error at 0x1000 on " + sim.path("mtd0")));
    EXPECT_TRUE(contains(out, "verify error at 0x1000+0x1000 on " + sim.path("mtd0")));
    EXPECT_EQ((std::vector<int>{20}), reported); // the first erase block only
    EXPECT_GT(stats().number("bad_bit_writes"), 0);
}

TEST_F(FlashWriter, EraseFailureBeforeTheLastPiece)
{
    // Two erase blocks of zeros are written first. Then E + 10 bytes are written, whose last piece
    // lands on block 1, where the erase fails once.
    ASSERT_EQ(0, write_block(Bytes(2 * E, 0x00), 0, 10, 40));
    ASSERT_TRUE(sim.control("erase-fail mtd0 1 once"));
    ASSERT_EQ(-1, write_block(Bytes(E + 10, 0xA5), 0, 10, 40));
    // In the output, the erase message follows "22" with no separator.
    EXPECT_TRUE(contains(out, "22erase error at 0x1000 on " + sim.path("mtd0")));
    // The verify covers only the last piece's 0xa bytes.
    EXPECT_TRUE(contains(out, "verify error at 0x1000+0xa on " + sim.path("mtd0")));
}

TEST_F(FlashWriter, ShortWriteOfTheThirdEraseBlock)
{
    // The simulator cuts short the write at 2 * E, the third erase block.
    ASSERT_TRUE(sim.control("write-short mtd0 " + std::to_string(2 * E)));
    ASSERT_EQ(-1, write_block(Bytes(5 * E, 0x3C), 0, 10, 60));
    // Only the first two blocks report; the third fails, and no final value follows.
    EXPECT_EQ((std::vector<int>{20, 30}), reported);
    EXPECT_TRUE(contains(out, "write update_rom : ")) << out;
    // cnt = 5 is the block count of 5 * E bytes, printed after the failed write.
    EXPECT_TRUE(contains(out, "cnt = 5 \n"));
    Bytes flash = device();
    // The writer stops at the failing piece, so blocks 3 and 4 are never erased or written.
    EXPECT_TRUE(std::all_of(flash.begin() + 3 * E, flash.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(FlashWriter, FailedWriteOfTheLastPiece)
{
    // The write at E fails with an I/O error. For E + 1 bytes, that is the second and last piece.
    ASSERT_TRUE(sim.control("write-fail mtd0 " + std::to_string(E)));
    ASSERT_EQ(-1, write_block(Bytes(E + 1, 0x3C), 0, 10, 60));
    // The piece's length, 1, appears in the message, followed on its own line by the block count,
    // also 1.
    EXPECT_TRUE(contains(out, "write 1 update_rom : Input/output error\ncnt = 1 \n")) << out;
    // With a single whole block, the span of 10..60 goes straight to 60.
    EXPECT_EQ((std::vector<int>{60}), reported); // the whole block only; no final call
}

TEST_F(FlashWriter, PartitionTooSmallForTheBlock)
{
    // Seventeen pieces. The seventeenth starts at 0x10000, past the partition's end, so its erase
    // fails and its write gets ENOSPC.
    ASSERT_EQ(-1, write_block(Bytes(kPartition + E, 0x01), 0, 10, 100));
    EXPECT_TRUE(contains(out, "erase error at 0x10000 on "));
    EXPECT_TRUE(contains(out, "write update_rom : No space left on device\n")) << out;
}

TEST_F(FlashWriter, MisalignedOffsetIsRefusedByTheDevice)
{
    // Erase block 0 is filled with zeros first, so a write that follows a refused erase shows up
    // in the read-back.
    ASSERT_EQ(0, write_block(Bytes(E, 0x00), 0, 10, 100));
    // Offset 0x800 lies half way into an erase block. The device refuses the erase there, and the
    // read-back of 0x800+0x1000 then differs.
    ASSERT_EQ(-1, write_block(Bytes(E, 0xFF), E / 2, 10, 100));
    EXPECT_TRUE(contains(out, "erase error at 0x800 on "));
    EXPECT_TRUE(contains(out, "verify error at 0x800+0x1000 on "));
}

TEST_F(FlashWriter, WriteThatFailedSilentlyIsCaughtByTheReadBack)
{
    // The simulator reports success for the write at E once but stores nothing.
    ASSERT_TRUE(sim.control("write-lost mtd0 " + std::to_string(E) + " once"));
    ASSERT_EQ(-1, write_block(Bytes(3 * E, 0x3C), 0, 10, 40));
    EXPECT_TRUE(contains(out, "verify error at 0x1000 on " + sim.path("mtd0") +
                                  ": 0x1000 bytes read back differ from the image \n"))
        << out;
    // Only block 0 reports; the block whose write was lost gets no value.
    EXPECT_EQ((std::vector<int>{20}), reported);
    // the block is given up before its flush; nothing after it is touched
    EXPECT_EQ((std::vector<std::string>{"E0x0", "W0x0+0x1000", "F", "E0x1000", "W0x1000+0x1000"}), stats().events());
}

TEST_F(FlashWriter, MissingDevice)
{
    // Points the block at a path where nothing exists.
    std::snprintf(block.name, sizeof block.name, "%s", (dir / "mtd9").c_str());
    ASSERT_EQ(-1, write_block(Bytes(E, 1), 0, 10, 100));
    // The whole output: the open error and, on the next line, the path.
    EXPECT_EQ("open update_rom: No such file or directory\n" + dir / "mtd9" + "\n", out);
}

TEST_F(FlashWriter, NoMtdDeviceIsGivenUp)
{
    // A regular file of E bytes of 'x', which answers no MTD ioctl.
    testutil::write_file(dir / "plain", std::string(E, 'x'));
    std::snprintf(block.name, sizeof block.name, "%s", (dir / "plain").c_str());
    // The MEMGETINFO ioctl fails on a plain file, so the writer has no erase size and gives up.
    ASSERT_EQ(-1, write_block(Bytes(E, 1), 0, 10, 100));
    EXPECT_EQ("MEMGETINFO: Inappropriate ioctl for device\nerror of MEMGETINFO on " + dir / "plain" +
                  ": no erase size \n",
              out);
    // The file is left exactly as it was.
    EXPECT_EQ(std::string(E, 'x'), testutil::read_file(dir / "plain"));
}

TEST_F(FlashWriter, FsyncRefusedLikeARealDeviceIsIgnored)
{
    // Every fsync on the device now fails with EINVAL; the writer still returns 0 below.
    ASSERT_TRUE(sim.control("fsync-einval on"));
    ASSERT_EQ(0, write_block(Bytes(2 * E + 1, 0x42), 0, 10, 100));
    Bytes flash = device();
    // All 2 * E + 1 bytes reach the device.
    EXPECT_EQ(Bytes(2 * E + 1, 0x42), Bytes(flash.begin(), flash.begin() + 2 * E + 1));
}

// ---------------------------------------------------------------------------
// NAND: bad blocks skipped and marked, every erase block read back, the last
// page padded

constexpr uint32_t kPage = 512;

struct NandWriter : WriterFixture {
    // Pages of kPage bytes, eight to an erase block.
    NandWriter() : WriterFixture(kPage) {}
};

TEST_F(NandWriter, WithoutBadBlocksTheRunPrintsWhatItPrintsOnNor)
{
    const Bytes data = imgbuild::pattern(3 * E, 4);
    // Three pieces, starting at erase block 1, on a NAND partition with no bad blocks.
    ASSERT_EQ(0, write_block(data, E, 10, 40)) << out;
    // The two simulators use different paths, so the path is replaced in both outputs before they
    // are compared.
    const std::string nand = replace_all(out, sim.path("mtd0"), "DEV");
    const std::vector<int> nand_values = reported;

    TempDir nor_dir;
    // A second simulator with a NOR partition of the same size and erase size. Its own TempDir
    // keeps its files apart.
    FlashSimProcess nor{nor_dir.path(), {{"mtd0", kPartition, E}}};
    // The fixture's block is reused and pointed at the NOR device. reported is cleared so only the
    // NOR run's values remain.
    std::snprintf(block.name, sizeof block.name, "%s", nor.path("mtd0").c_str());
    reported.clear();
    ASSERT_EQ(0, write_block(data, E, 10, 40)) << out;
    EXPECT_EQ(replace_all(out, nor.path("mtd0"), "DEV"), nand);
    EXPECT_EQ(reported, nand_values);
}

struct NandRow {
    const char *name;
    std::vector<std::string> control; // %P is the partition's name
    uint32_t len;                     // bytes from erase block 0 of the data
    std::vector<uint32_t> placement;  // the erase block each piece lands in
    // Messages expected in out, each followed by the device path and " \n", in this order.
    std::vector<std::string> messages;
    std::string bad_blocks; // the partition's bad blocks afterwards
    // The callback values for the span 10..40.
    std::vector<int> values;
};

void PrintTo(const NandRow &row, std::ostream *os)
{
    *os << row.name;
}

class NandPlacement : public NandWriter, public ::testing::WithParamInterface<NandRow>
{
};

TEST_P(NandPlacement, PiecesLandInGoodBlocksInOrder)
{
    const NandRow &row = GetParam();
    // Sets the faults and bad blocks the row asks for, before anything is written.
    for (const std::string &line : row.control)
        ASSERT_TRUE(sim.control(line)) << line;
    const Bytes data = imgbuild::pattern(row.len, 7);
    // Every row's write succeeds: a bad or failing block is passed over, and the data goes on to
    // the next good block.
    ASSERT_EQ(0, write_block(data, 0, 10, 40)) << out;
    size_t at = 0;
    for (const std::string &message : row.messages) {
        // Searching from the previous match forces the messages to appear in order.
        size_t found = out.find(message + sim.path("mtd0") + " \n", at);
        ASSERT_NE(std::string::npos, found) << "missing or out of order: " << message << "\n" << out;
        at = found;
    }
    if (row.messages.empty()) {
        // A row with no messages allows no bad-block line at all.
        EXPECT_FALSE(contains(out, " bad block at ")) << out;
    }
    EXPECT_EQ(row.values, reported);
    // The simulator's list of bad blocks afterwards, comma-separated as in the rows, and empty
    // when there are none.
    EXPECT_EQ(row.bad_blocks, stats().fields.at("bad_blocks"));

    // piece k holds data[k*E, ...), its last page padded with 0xFF
    const Bytes flash = device();
    for (size_t k = 0; k < row.placement.size(); k++) {
        const uint32_t from = static_cast<uint32_t>(k) * E;
        // The last piece may be shorter: 2 * E + 100 leaves 100 bytes for piece 2.
        const uint32_t len = std::min(E, row.len - from);
        // Once a block has been passed over, piece k sits at the start of erase block
        // placement[k], not at k * E.
        const auto cell = flash.begin() + row.placement[k] * E;
        EXPECT_TRUE(std::equal(data.begin() + from, data.begin() + from + len, cell)) << "piece " << k;
        // The rest of the block reads 0xFF: the padding of the last page and any pages left
        // unwritten.
        EXPECT_TRUE(std::all_of(cell + len, cell + E, [](uint8_t b) { return b == 0xFF; })) << "piece " << k;
    }
    // An event containing '=' is the simulator's record of a short write; none may occur.
    for (const std::string &event : stats().events())
        EXPECT_EQ(std::string::npos, event.find('=')) << "short write " << event;
}

// With block 1 bad, 3 * E bytes land in blocks 0, 2 and 3, and the values stay 20, 30, 40, 40.
// With blocks 0 and 1 bad, 2 * E bytes are pushed into blocks 2 and 3. A corrected read-back
// leaves the block in use; an uncorrectable one gets it marked.
INSTANTIATE_TEST_SUITE_P(
    Table, NandPlacement,
    ::testing::Values(
        NandRow{"NoBadBlocks", {}, 3 * E, {0, 1, 2}, {}, "", {20, 30, 40, 40}},
        NandRow{"FactoryBadBlockIsSkipped",
                {"bad mtd0 1"},
                3 * E,
                {0, 2, 3},
                {"skipping bad block at 0x1000 on "},
                "0x1000",
                {20, 30, 40, 40}},
        NandRow{"TwoBadBlocksInARow",
                {"bad mtd0 0", "bad mtd0 1"},
                2 * E,
                {2, 3},
                {"skipping bad block at 0x0 on ", "skipping bad block at 0x1000 on "},
                "0x0,0x1000",
                {25, 40, 40}},
        NandRow{"EraseFailsAndTheBlockIsMarked",
                {"erase-fail mtd0 1"},
                3 * E,
                {0, 2, 3},
                {"marking bad block at 0x1000 on "},
                "0x1000",
                {20, 30, 40, 40}},
        NandRow{"WriteFailsAndTheBlockIsMarked",
                {"write-fail mtd0 0x1000"},
                3 * E,
                {0, 2, 3},
                {"marking bad block at 0x1000 on "},
                "0x1000",
                {20, 30, 40, 40}},
        NandRow{"UncorrectableReadBackMarksTheBlock",
                {"read-uncorrectable mtd0 1 once"},
                3 * E,
                {0, 2, 3},
                {"marking bad block at 0x1000 on "},
                "0x1000",
                {20, 30, 40, 40}},
        NandRow{"WriteThatFailedSilentlyMarksTheBlock",
                {"write-lost mtd0 0x1000 once"},
                3 * E,
                {0, 2, 3},
                {"marking bad block at 0x1000 on "},
                "0x1000",
                {20, 30, 40, 40}},
        NandRow{"CorrectedReadBackIsGood", {"read-corrected mtd0 1 once"}, 3 * E, {0, 1, 2}, {}, "", {20, 30, 40, 40}},
        NandRow{"LastPieceEndsInAPartialPage", {}, 2 * E + 100, {0, 1, 2}, {}, "", {25, 40, 40}},
        NandRow{"PartialLastPieceAfterABadBlock",
                {"bad mtd0 2"},
                2 * E + kPage + 1,
                {0, 1, 3},
                {"skipping bad block at 0x2000 on "},
                "0x2000",
                {25, 40, 40}}),
    [](const ::testing::TestParamInfo<NandRow> &param) { return param.param.name; });

TEST_F(NandWriter, PartialLastPageIsWrittenAsAWholePage)
{
    // For E + 100 bytes, the second write covers 0x200 bytes: the 100 bytes padded to one whole
    // page.
    ASSERT_EQ(0, write_block(Bytes(E + 100, 0x42), 0, 10, 40)) << out;
    EXPECT_EQ((std::vector<std::string>{"E0x0", "W0x0+0x1000", "F", "E0x1000", "W0x1000+0x200", "F"}),
              stats().events());
}

TEST_F(NandWriter, TooFewGoodBlocksFailsBeforeAnythingIsWritten)
{
    // Block 14 is bad, so blocks 13 to 15 hold only two good blocks for three pieces.
    ASSERT_TRUE(sim.control("bad mtd0 14"));
    // The writer counts the good blocks before any erase, so there is no event and no callback.
    ASSERT_EQ(-1, write_block(Bytes(3 * E, 0x42), 13 * E, 10, 40));
    EXPECT_TRUE(contains(out, "error of flash: too few good erase blocks on " + sim.path("mtd0") +
                                  " from 0xd000 for the rest of the data: 1 bad blocks met \n"))
        << out;
    EXPECT_TRUE(stats().events().empty());
    EXPECT_TRUE(reported.empty());
}

TEST_F(NandWriter, BlocksThatFailDuringTheRunCanLeaveTooFew)
{
    // three pieces fit blocks 13..15 exactly; 15 fails its erase
    ASSERT_TRUE(sim.control("erase-fail mtd0 15"));
    // Three pieces from block 13 need blocks 13, 14 and 15, and block 15 fails its erase.
    ASSERT_EQ(-1, write_block(Bytes(3 * E, 0x42), 13 * E, 10, 40));
    // Marking block 15 bad leaves the third piece only the space from 0x10000 on, which is the
    // partition's end.
    EXPECT_TRUE(contains(out, "marking bad block at 0xf000 on " + sim.path("mtd0") +
                                  " \nerror of flash: too few good erase blocks on " + sim.path("mtd0") +
                                  " from 0x10000 for the rest of the data: 1 bad blocks met \n"))
        << out;
    // The two pieces written in blocks 13 and 14 reported 20 and 30.
    EXPECT_EQ((std::vector<int>{20, 30}), reported);
    // nothing past the partition: the writer never asked
    for (const std::string &event : stats().events())
        EXPECT_EQ(std::string::npos, event.find("0x10000")) << event;
}

TEST_F(NandWriter, MisalignedOffsetFailsWithoutMarkingAnything)
{
    // Half an erase block in; the device refuses the erase with EINVAL.
    ASSERT_EQ(-1, write_block(Bytes(E, 0x42), E / 2, 10, 40));
    EXPECT_TRUE(contains(out, "erase error at 0x800 on " + sim.path("mtd0") + ": Invalid argument \n")) << out;
    // An invalid argument is not treated as a fault of the block, so no block is marked bad.
    EXPECT_EQ("", stats().fields.at("bad_blocks"));
}

// ---------------------------------------------------------------------------
// UBI volumes: the simulator's ubi0 on mtd3, its sysfs view as the engine's
// sysfs. update_block_cnt hands the block on by what the device is.

constexpr uint32_t L = 3968; // a logical erase block: 4 KiB less UBI's two headers on NOR

// A 16-block NOR partition, mtd3, attached as ubi0. It carries one volume, ubi0_0, named "kernel",
// of 4 logical erase blocks of L bytes.
struct VolumeWriter : ::testing::Test {
    TempDir dir;
    // Needs dir, which is declared just before it.
    FlashSimProcess sim{dir.path(),
                        {{"mtd3", 16 * E, E, 0xFF, 0}},
                        testutil::UbiLayout{{{"mtd3", "ubi0"}}, {{"ubi0_0", "kernel", 4, L, false}}}};
    // Read from the global when the fixture is built, before the constructor's body replaces it.
    // The destructor puts it back, so later tests see the old value.
    const char *saved_sysfs = sysfs_root;
    // Owns the string that sysfs_root points at. The destructor's body restores sysfs_root before
    // this member is destroyed, so the global never points at freed memory.
    std::string sysfs = sim.sysfs();
    block_desc block;
    std::string out;

    VolumeWriter()
    {
        // The writer looks devices up under sysfs_root. Pointing it at the simulator's sysfs view
        // lets the writer find ubi0 and its volume.
        sysfs_root = sysfs.c_str();
        std::memset(&block, 0, sizeof block);
        reported.clear();
    }
    ~VolumeWriter() override { sysfs_root = saved_sysfs; }

    // Like WriterFixture::write_block, except that the node is named on each call and the callback
    // is always record. It waits on the simulator's volumes before returning, so the checks that
    // follow see the finished update.
    int write_block(const std::string &node, const Bytes &data, uint32_t offset, int32_t cur, int32_t end)
    {
        std::snprintf(block.name, sizeof block.name, "%s", sim.path(node).c_str());
        progress_span span{cur, end, record};
        CaptureOutput capture;
        int result = update_block_cnt(&block, offset, data.data(), static_cast<uint32_t>(data.size()), &span);
        capture.stop();
        out = capture.all();
        sim.wait_volumes_closed(5);
        return result;
    }
    // The simulator's counters for volume ubi0_0.
    testutil::FlashStats vol() const { return sim.volume_stats().at("ubi0_0"); }
};

struct VolumeProgressRow {
    const char *name;
    uint32_t len;
    int32_t cur, end;
    std::vector<int> values;
};

void PrintTo(const VolumeProgressRow &row, std::ostream *os)
{
    *os << row.name;
}

class VolumeProgress : public VolumeWriter, public ::testing::WithParamInterface<VolumeProgressRow>
{
};

// The logical erase block is the unit of the plan, as the erase block is on
// raw flash; the span's end comes after the read-back.
TEST_P(VolumeProgress, StepsPerLogicalEraseBlock)
{
    const VolumeProgressRow &row = GetParam();
    const Bytes data = imgbuild::pattern(row.len, 4);
    ASSERT_EQ(0, write_block("ubi0_0", data, 0, row.cur, row.end)) << out;
    EXPECT_EQ(row.values, reported) << out;
    Bytes got;
    ASSERT_EQ(sim.read_volume("ubi0_0", got), 0);
    Bytes expected = data;
    // A volume read back whole holds 4 * L bytes: the data, then 0xFF to the end.
    expected.resize(4 * L, 0xFF);
    EXPECT_EQ(expected, got);
    // Exactly one volume update ran to completion.
    EXPECT_EQ(1, vol().number("updates_completed"));
}

// MoreBlocksThanPercent gives four blocks a span of 2, so 71 comes once for each block and 72 at
// the end. LessThanOne is under one logical erase block and gets only the final 100.
INSTANTIATE_TEST_SUITE_P(
    Table, VolumeProgress,
    ::testing::Values(VolumeProgressRow{"TwoAndAHalf", 2 * L + L / 2, 10, 40, {25, 40, 40}},
                      VolumeProgressRow{"FourWhole", 4 * L, 40, 70, {47, 54, 61, 68, 70}},
                      VolumeProgressRow{"LessThanOne", L / 3, 10, 100, {100}},
                      VolumeProgressRow{"MoreBlocksThanPercent", 4 * L, 70, 72, {71, 71, 71, 71, 72}}),
    [](const ::testing::TestParamInfo<VolumeProgressRow> &i) { return std::string(i.param.name); });

// Refused by the writer itself too (the checks before the first block run in
// pf_image_update): nothing reaches the volume or UBI's partition.
TEST_F(VolumeWriter, WhatCannotBeWrittenNeverReachesTheFlash)
{
    // Three refusals. 4 * L + 1 = 0x3e01 bytes is one more than the volume's 0x3e00. Offset L,
    // 0xf80, is not 0, and a volume is written whole. mtd3 itself is refused because UBI holds its
    // erase blocks.
    const struct {
        const char *node;
        uint32_t len, offset;
        std::string line;
    } rows[] = {
        {"ubi0_0", 4 * L + 1, 0,
         "error of flash: " + sim.path("ubi0_0") +
             " is UBI volume ubi0_0 \"kernel\" of 0x3e00 bytes (4 logical erase blocks of 0xf80): 0x3e01 bytes of "
             "data do not fit \n"},
        {"ubi0_0", 10, L,
         "error of flash: " + sim.path("ubi0_0") +
             " is UBI volume ubi0_0 \"kernel\": a volume is written whole, from offset 0, not from flash_offset "
             "0xf80 \n"},
        {"mtd3", E, 0,
         "error of flash: " + sim.path("mtd3") +
             " is MTD device 3, attached to UBI as ubi0: its erase blocks are UBI's, an image writes its volumes "
             "(/dev/ubi0_N) \n"},
    };
    // Each row fails with exactly that one line and no callback.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(-1, write_block(row.node, imgbuild::pattern(row.len, 5), row.offset, 10, 100));
        EXPECT_EQ(row.line, out);
        EXPECT_TRUE(reported.empty());
    }
    // No update started on the volume, and mtd3 saw no erase and no write.
    EXPECT_EQ(0, vol().number("updates_started"));
    EXPECT_EQ(0, sim.stats().at("mtd3").number("erases"));
    EXPECT_EQ(0, sim.stats().at("mtd3").number("writes"));
}

// A volume held by a mounted file system: UBI refuses the writer's open.
TEST_F(VolumeWriter, MountedVolumeIsRefused)
{
    // The simulator holds ubi0_0 open for reading and writing, so the writer's open is refused.
    ASSERT_TRUE(sim.control("hold ubi0_0 rw"));
    EXPECT_EQ(-1, write_block("ubi0_0", imgbuild::pattern(L, 6), 0, 10, 100));
    EXPECT_EQ("error of flash: " + sim.path("ubi0_0") +
                  " is UBI volume ubi0_0 \"kernel\" is in use: mounted, or open for writing elsewhere \n",
              out);
    // The refusal comes before any update starts.
    EXPECT_EQ(0, vol().number("updates_started"));
}

} // namespace
