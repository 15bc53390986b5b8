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

constexpr uint32_t E = 0x10000;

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
    const Bytes &flash = r.flash.at(part);
    return offset + data.size() <= flash.size() && std::equal(data.begin(), data.end(), flash.begin() + offset);
}

bool erased_outside(const RunResult &r, const std::string &part, uint32_t offset, size_t len)
{
    const Bytes &flash = r.flash.at(part);
    for (size_t k = 0; k < flash.size(); k++)
        if ((k < offset || k >= offset + len) && flash[k] != 0xFF)
            return false;
    return true;
}

std::vector<int32_t> with_outcome(std::vector<int32_t> values, int32_t outcome)
{
    values.push_back(outcome);
    return values;
}

// ---------------------------------------------------------------------------
// Progress plans on the FIFO

TEST(FlashPlans, ThreeFlashBlocks)
{
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", Bytes(4 * E, 0)), imgbuild::flash("/dev/mtd1", Bytes(4 * E, 1)),
                    imgbuild::flash("/dev/mtd2", Bytes(4 * E, 2))};
    RunResult r = run(image, {partition("mtd0", 8 * E), partition("mtd1", 8 * E), partition("mtd2", 8 * E)});
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ((std::vector<int32_t>{17, 24, 31, 38, 40, 47, 54, 61, 68, 70, 77, 84, 91, 98, 100, -1}), r.values);
    EXPECT_TRUE(contains(r.output, "===========10 ~ 40 \n"));
    EXPECT_TRUE(contains(r.output, "===========40 ~ 70 \n"));
    EXPECT_TRUE(contains(r.output, "===========70 ~ 100 \n"));
}

TEST(FlashPlans, FileSetTakesNoShareAndSkippedBlockNeverReportsItsShare)
{
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", Bytes(E, 0)),
                    imgbuild::files("set", {FileItem{"/mnt/mtd/f", FILE_ENTRY_WRITE, {'f'}}}),
                    imgbuild::flash("/dev/mtd1", Bytes(E, 1)), imgbuild::skipped("boot")};
    RunResult r = run(image, {partition("mtd0", 8 * E), partition("mtd1", 8 * E)});
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ((std::vector<int32_t>{40, 40, 70, 70, -1}), r.values);
}

TEST(FlashPlans, NinetyOneBlocksShareTheRange)
{
    constexpr uint32_t small = 0x1000;
    FlashPart part = partition("mtd0", 91 * small, 0xFF, small);
    imgbuild::Image image;
    std::vector<int32_t> expected;
    for (uint32_t j = 0; j < 91; j++) {
        image.blocks.push_back(imgbuild::flash("/dev/mtd0", Bytes(small, static_cast<uint8_t>(j)), j * small));
        int32_t end = j + 1 >= 91 ? 100 : static_cast<int32_t>(10 + 90 * (j + 1) / 91);
        // one erase block per flash block: it steps straight to the end of its span
        expected.insert(expected.end(), {end, end});
    }
    RunResult r = run(image, {part});
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(with_outcome(expected, -1), r.values);
    EXPECT_EQ(10, r.values[0]); // the first span is 10 ~ 10
    EXPECT_TRUE(contains(r.output, "===========10 ~ 10 \n"));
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
    const std::vector<Piece> pieces = {
        {"mtd0", 0, 0}, {"mtd1", E / 3, E}, {"mtd2", 3 * E, 2 * E}, {"mtd3", 2 * E + 123, 0}};
    imgbuild::Image image;
    std::vector<FlashPart> parts;
    for (size_t k = 0; k < pieces.size(); k++) {
        image.blocks.push_back(imgbuild::flash(std::string("/dev/") + pieces[k].part,
                                               imgbuild::pattern(pieces[k].len, k), pieces[k].offset));
        parts.push_back(partition(pieces[k].part, 8 * E));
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
        for (uint32_t at = 0; at < p.len; at += E) {
            char erase[32], write[48];
            std::snprintf(erase, sizeof erase, "E0x%x", p.offset + at);
            std::snprintf(write, sizeof write, "W0x%x+0x%x", p.offset + at, std::min(E, p.len - at));
            expected.insert(expected.end(), {erase, write, "F"});
        }
        std::string events;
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
    image.blocks = {imgbuild::flash("/dev/mtd0", imgbuild::pattern(E, 2), E / 2)};
    // over blank flash the write lands and reads back right
    RunResult blank = run(image, {partition("mtd0", 8 * E)});
    EXPECT_EQ(-1, blank.values.back()) << blank.output;
    EXPECT_TRUE(contains(blank.output, "erase error at 0x8000 on /dev/mtd0"));
    EXPECT_TRUE(holds_at(blank, "mtd0", E / 2, imgbuild::pattern(E, 2)));
    // over written flash it would corrupt: the block fails
    RunResult written = run(image, {partition("mtd0", 8 * E, 0x00)});
    EXPECT_EQ(-2, written.values.back()) << written.output;
    EXPECT_TRUE(contains(written.output, "verify error at 0x8000+0x10000 on /dev/mtd0"));
}

} // namespace
} // namespace e2e
