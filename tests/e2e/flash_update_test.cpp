// Flash blocks applied end to end to the simulated MTD partitions: device
// contents, erase-before-write, the percentages on the FIFO, and misplaced
// blocks.
#include "device_run.h"
#include "scenario.h"
#include "image_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using imgbuild::Bytes;
using imgbuild::FileItem;

namespace e2e
{
namespace
{

// Builds the image and runs the device over these simulated partitions. Control lines are passed
// to the flash simulation as given and default to none.
RunResult run(const imgbuild::Image &image, std::vector<FlashPart> parts, std::vector<std::string> control = {})
{
    RunOptions o;
    o.image = imgbuild::build(image);
    o.flash = std::move(parts);
    o.flash_control = std::move(control);
    return run_device(o);
}

// The key=value fields of one partition's statistics line.
std::map<std::string, std::string> stats_of(const RunResult &r, const std::string &part)
{
    return testutil::parse_flash_stats(r.flash_stats)[part].fields;
}

bool holds_at(const RunResult &r, const std::string &part, uint32_t offset, const Bytes &data)
{
    // at throws if the partition was not simulated. The size check comes first, so std::equal
    // never reads past the partition's end.
    const Bytes &flash = r.flash.at(part);
    return offset + data.size() <= flash.size() && std::equal(data.begin(), data.end(), flash.begin() + offset);
}

// True when every byte outside [offset, offset + len) still reads 0xFF. With len 0 the whole
// partition must be blank.
bool erased_outside(const RunResult &r, const std::string &part, uint32_t offset, size_t len)
{
    const Bytes &flash = r.flash.at(part);
    for (size_t k = 0; k < flash.size(); k++)
        if ((k < offset || k >= offset + len) && flash[k] != 0xFF)
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// Progress plans on the FIFO

TEST(FlashPlans, ThreeFlashBlocks)
{
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", Bytes(4 * kEraseBlock, 0)),
                    imgbuild::flash("/dev/mtd1", Bytes(4 * kEraseBlock, 1)),
                    imgbuild::flash("/dev/mtd2", Bytes(4 * kEraseBlock, 2))};
    RunResult r = run(image, {partition("mtd0", 8 * kEraseBlock), partition("mtd1", 8 * kEraseBlock),
                              partition("mtd2", 8 * kEraseBlock)});
    ASSERT_TRUE(r.restarted) << r.describe();
    // Each block gets a 30-point span (10 ~ 40, 40 ~ 70, 70 ~ 100) over its 4 erase blocks. 30 / 4
    // rounds down to 7, so the first block steps from 10 to 17, 24, 31 and 38, then sends its
    // span's end, 40. -1 follows the last block.
    EXPECT_EQ((std::vector<int32_t>{17, 24, 31, 38, 40, 47, 54, 61, 68, 70, 77, 84, 91, 98, 100, -1}), r.values);
    EXPECT_TRUE(contains(r.output, "===========10 ~ 40 \n"));
    EXPECT_TRUE(contains(r.output, "===========40 ~ 70 \n"));
    EXPECT_TRUE(contains(r.output, "===========70 ~ 100 \n"));
}

TEST(FlashPlans, FileSetTakesNoShareAndSkippedBlockNeverReportsItsShare)
{
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", Bytes(kEraseBlock, 0)),
                    imgbuild::files("set", {FileItem{"/mnt/mtd/f", FILE_ENTRY_WRITE, {'f'}}}),
                    imgbuild::flash("/dev/mtd1", Bytes(kEraseBlock, 1)), imgbuild::skipped("boot")};
    RunResult r = run(image, {partition("mtd0", 8 * kEraseBlock), partition("mtd1", 8 * kEraseBlock)});
    ASSERT_TRUE(r.restarted) << r.describe();
    // Three blocks share the range and the files block takes none. mtd0 gets 10 ~ 40 and mtd1 gets
    // 40 ~ 70; each is one erase block long, so each reports its end twice. The skipped block's 70
    // ~ 100 is never sent, and -1 comes straight after 70.
    EXPECT_EQ((std::vector<int32_t>{40, 40, 70, 70, -1}), r.values);
}

TEST(FlashPlans, NinetyOneBlocksShareTheRange)
{
    constexpr uint32_t small = 0x1000;
    // 91 erase blocks of 4 KiB, blank (0xFF) to begin with, so each 4 KiB flash block below fills
    // exactly one erase block.
    FlashPart part = partition("mtd0", 91 * small, 0xFF, small);
    imgbuild::Image image;
    // Block j fills its own erase block at j * small with the byte j, so the final loop can tell
    // any two blocks apart.
    for (uint32_t j = 0; j < 91; j++)
        image.blocks.push_back(imgbuild::flash("/dev/mtd0", Bytes(small, static_cast<uint8_t>(j)), j * small));
    // one erase block per flash block: each steps straight to the end of its
    // span (10, then 11 .. 99, then 100), and reports it twice
    const std::vector<int32_t> expected = {
        10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18, 19,  19,  20, 20, 21, 21, 22, 22, 23,
        23, 24, 24, 25, 25, 26, 26, 27, 27, 28, 28, 29, 29, 30, 30, 31, 31, 32, 32,  33,  33, 34, 34, 35, 35, 36, 36,
        37, 37, 38, 38, 39, 39, 40, 40, 41, 41, 42, 42, 43, 43, 44, 44, 45, 45, 46,  46,  47, 47, 48, 48, 49, 49, 50,
        50, 51, 51, 52, 52, 53, 53, 54, 54, 55, 55, 56, 56, 57, 57, 58, 58, 59, 59,  60,  60, 61, 61, 62, 62, 63, 63,
        64, 64, 65, 65, 66, 66, 67, 67, 68, 68, 69, 69, 70, 70, 71, 71, 72, 72, 73,  73,  74, 74, 75, 75, 76, 76, 77,
        77, 78, 78, 79, 79, 80, 80, 81, 81, 82, 82, 83, 83, 84, 84, 85, 85, 86, 86,  87,  87, 88, 88, 89, 89, 90, 90,
        91, 91, 92, 92, 93, 93, 94, 94, 95, 95, 96, 96, 97, 97, 98, 98, 99, 99, 100, 100, -1};
    RunResult r = run(image, {part});
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(expected, r.values);
    EXPECT_EQ(10, r.values[0]); // the first span is 10 ~ 10
    EXPECT_TRUE(contains(r.output, "===========10 ~ 10 \n"));
    // The output must carry this line as well; the test does not tie it to any one block.
    EXPECT_TRUE(contains(r.output, "error of progress cnt \n"));
    for (uint32_t j = 0; j < 91; j++)
        ASSERT_TRUE(holds_at(r, "mtd0", j * small, Bytes(small, static_cast<uint8_t>(j)))) << j;
}

// ---------------------------------------------------------------------------
// Contents and erase-before-write

TEST(FlashContents, LengthsFromZeroToRemainder)
{
    struct Piece {
        const char *part;
        uint32_t len, offset;
    };
    // The lengths cover zero, a third of an erase block, whole erase blocks, and a partly filled
    // last one (123 bytes into the third), all at aligned offsets.
    const std::vector<Piece> pieces = {{"mtd0", 0, 0},
                                       {"mtd1", kEraseBlock / 3, kEraseBlock},
                                       {"mtd2", 3 * kEraseBlock, 2 * kEraseBlock},
                                       {"mtd3", 2 * kEraseBlock + 123, 0}};
    imgbuild::Image image;
    std::vector<FlashPart> parts;
    for (size_t k = 0; k < pieces.size(); k++) {
        image.blocks.push_back(imgbuild::flash(std::string("/dev/") + pieces[k].part,
                                               imgbuild::pattern(pieces[k].len, k), pieces[k].offset));
        // Each piece has its own 8-erase-block partition, so erased_outside can check that the
        // rest of it stayed blank.
        parts.push_back(partition(pieces[k].part, 8 * kEraseBlock));
    }
    RunResult r = run(image, parts);
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(-1, r.values.back());
    for (size_t k = 0; k < pieces.size(); k++) {
        const Piece &p = pieces[k];
        EXPECT_TRUE(holds_at(r, p.part, p.offset, imgbuild::pattern(p.len, k))) << p.part;
        EXPECT_TRUE(erased_outside(r, p.part, p.offset, p.len)) << p.part;
        auto stats = stats_of(r, p.part);
        EXPECT_EQ("0", stats["bad_bit_writes"]) << p.part;
        // every erase block is erased right before the write that fills it
        std::vector<std::string> expected;
        // Each erase block touched gives an erase, a write and an F. With kEraseBlock 0x10000,
        // mtd1's 0x5555 bytes at 0x10000 give "E0x10000,W0x10000+0x5555,F", and mtd0's zero length
        // gives no events at all.
        for (uint32_t at = 0; at < p.len; at += kEraseBlock) {
            char erase[32], write[48];
            std::snprintf(erase, sizeof erase, "E0x%x", p.offset + at);
            // The write length is a whole erase block or whatever remains, so mtd3's last write is
            // 0x7b (123) bytes.
            std::snprintf(write, sizeof write, "W0x%x+0x%x", p.offset + at, std::min(kEraseBlock, p.len - at));
            expected.insert(expected.end(), {erase, write, "F"});
        }
        std::string events;
        // Joins the events with commas, with no comma before the first.
        for (const std::string &e : expected)
            events += (events.empty() ? "" : ",") + e;
        EXPECT_EQ(events, stats["events"]) << p.part;
    }
}

// ---------------------------------------------------------------------------
// Failures of the image's own offsets (faults of the device, such as failing
// erases, short writes or a missing partition, are rows of the fault matrix)

TEST(FlashFailures, MisalignedFlashOffset)
{
    imgbuild::Image image;
    // Half an erase block in, at 0x8000, so the block straddles two erase blocks.
    image.blocks = {imgbuild::flash("/dev/mtd0", imgbuild::pattern(kEraseBlock, 2), kEraseBlock / 2)};
    // over blank flash the write lands and reads back right
    RunResult blank = run(image, {partition("mtd0", 8 * kEraseBlock)});
    // On blank flash the misaligned erase is reported, yet the block still succeeds.
    EXPECT_EQ(-1, blank.values.back()) << blank.output;
    EXPECT_TRUE(contains(blank.output, "erase error at 0x8000 on /dev/mtd0"));
    EXPECT_TRUE(holds_at(blank, "mtd0", kEraseBlock / 2, imgbuild::pattern(kEraseBlock, 2)));
    // over written flash it would corrupt: the block fails
    RunResult written = run(image, {partition("mtd0", 8 * kEraseBlock, 0x00)});
    // The same image over a partition filled with 0x00: the check after the write fails, and the
    // block ends with -2.
    EXPECT_EQ(-2, written.values.back()) << written.output;
    EXPECT_TRUE(contains(written.output, "verify error at 0x8000+0x10000 on /dev/mtd0"));
}

} // namespace
} // namespace e2e
