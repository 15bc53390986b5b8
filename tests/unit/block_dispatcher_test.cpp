// Walking the block table: finding it, counting, planning progress, checking
// the image before anything is applied, and stopping at the first failure.
#include "image_builder.h"
#include "image_extra_seam.h"
#include "malformed_images.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <functional>

using imgbuild::Bytes;
using imgbuild::FileItem;
using testutil::CaptureOutput;
using testutil::TempDir;

namespace
{

// A handle over an image held in memory, as get_image_head would fill it.
struct MappedImage {
    Bytes bytes;
    image_head head;
    explicit MappedImage(Bytes b) : bytes(std::move(b))
    {
        std::memset(&head, 0, sizeof head);
        head.data = bytes.data();
        head.len = static_cast<int32_t>(bytes.size());
        head.tail =
            static_cast<const image_tail *>(static_cast<const void *>(bytes.data() + bytes.size() - IMAGE_TAIL_LEN));
    }
};

struct Applied {
    int result;
    std::string out;
};

Applied apply(const imgbuild::Image &image, progress_callback callback = nullptr)
{
    MappedImage mapped(imgbuild::build(image));
    CaptureOutput out;
    int result = pf_image_update(&mapped.head, callback);
    out.stop();
    return {result, out.all()};
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Progress plans

struct PlanRow {
    const char *blocks; // table order
    int32_t b, p;
    std::vector<std::pair<int, int>> spans; // of the flash blocks, in order
};

void PrintTo(const PlanRow &row, std::ostream *os)
{
    *os << row.blocks;
}

class ProgressPlan : public ::testing::TestWithParam<PlanRow>
{
};

TEST_P(ProgressPlan, SpansOfTheFlashBlocks)
{
    const PlanRow &row = GetParam();
    for (size_t j = 0; j < row.spans.size(); j++) {
        progress_span span{0, 0, nullptr};
        plan_progress(static_cast<int32_t>(j), row.b, row.p, &span);
        EXPECT_EQ(row.spans[j].first, span.cur) << row.blocks << ", flash block " << j;
        EXPECT_EQ(row.spans[j].second, span.end) << row.blocks << ", flash block " << j;
    }
}

std::vector<std::pair<int, int>> ninety_one_flash_blocks()
{
    std::vector<std::pair<int, int>> spans;
    for (int j = 0; j < 91; j++)
        spans.emplace_back(10 + 90 * j / 91, j + 1 >= 91 ? 100 : 10 + 90 * (j + 1) / 91);
    return spans;
}

INSTANTIATE_TEST_SUITE_P(WorkedPlans, ProgressPlan,
                         ::testing::Values(PlanRow{"flash", 1, 1, {{10, 100}}},
                                           PlanRow{"flash, flash, flash", 3, 3, {{10, 40}, {40, 70}, {70, 100}}},
                                           PlanRow{
                                               "flash, file set, flash, flash", 4, 3, {{10, 40}, {40, 70}, {70, 100}}},
                                           PlanRow{"flash, file set, flash, skipped", 4, 3, {{10, 40}, {40, 70}}},
                                           PlanRow{"91 flash blocks", 91, 91, ninety_one_flash_blocks()}));

TEST(ProgressPlan, NinetyOneBlocksStartWithAnEmptySpan)
{
    auto spans = ninety_one_flash_blocks();
    EXPECT_EQ(std::make_pair(10, 10), spans[0]);
    EXPECT_EQ(std::make_pair(10, 11), spans[1]);
    EXPECT_EQ(std::make_pair(11, 12), spans[2]);
}

// ---------------------------------------------------------------------------
// Finding and counting the table

TEST(Dispatcher, NoMappingIsRefused)
{
    image_head head;
    std::memset(&head, 0, sizeof head);
    CaptureOutput out;
    EXPECT_EQ(-1, pf_image_update(&head, nullptr));
    out.stop();
    EXPECT_EQ("error image_update11\n", out.all());
}

TEST(Dispatcher, MissingTableSectionLogsEveryEntryInspected)
{
    imgbuild::Image image;
    image.omit_table_section = true;
    image.sections_before = {{0x20, 0x10, 0x30}, {0x1112, 0, 0}};
    Applied a = apply(image);
    EXPECT_EQ(-1, a.result);
    EXPECT_EQ("type = 20 offset= 10 len = 30\ntype = 1112 offset= 0 len = 0\nerror of find block head\n", a.out);
}

TEST(Dispatcher, SectionCountsThatFindNothing)
{
    for (int32_t count : {0, -1, -2147483647 - 1}) {
        imgbuild::Image image;
        image.section_count = count;
        Applied a = apply(image);
        EXPECT_EQ(-1, a.result) << count;
        EXPECT_EQ("error of find block head\n", a.out) << count;
    }
}

TEST(Dispatcher, SectionCountAboveSixIsCutToTheTrailer)
{
    // the table's entry is the sixth: found although the count says 1000
    imgbuild::Image found;
    found.sections_before.assign(5, section_entry{0x42, 0, 0});
    found.section_count = 1000;
    Applied a = apply(found);
    EXPECT_EQ(0, a.result) << a.out;
    EXPECT_TRUE(has(a.out, "find block app\n"));

    // six entries that are not the table, count 7: the search stops at the sixth
    imgbuild::Image missing;
    missing.sections_before.assign(6, section_entry{0x42, 0, 0});
    missing.section_count = 7;
    Applied b = apply(missing);
    EXPECT_EQ(-1, b.result);
    EXPECT_EQ(6u, testutil::count_of(b.out, "type = 42 offset= 0 len = 0\n"));
    EXPECT_TRUE(has(b.out, "error of find block head\n"));
}

TEST(Dispatcher, EmptyTableAppliesNothing)
{
    imgbuild::Image image;
    image.end_marker = false; // a table of length 0
    Applied a = apply(image);
    EXPECT_EQ(0, a.result);
    EXPECT_TRUE(has(a.out, "max_block =0--"));
    EXPECT_TRUE(has(a.out, "block cnt = 0  progress 1cnt = 0 \n"));
}

TEST(Dispatcher, TableLengthNotAMultipleOf88)
{
    imgbuild::Image image;
    image.table_len = 100;
    image.padding = 100;
    Applied a = apply(image);
    EXPECT_EQ(-1, a.result);
    EXPECT_TRUE(has(a.out, "max_block =1--"));
    EXPECT_TRUE(has(a.out, "error or block cnt = 100 88  \n"));
}

TEST(Dispatcher, EndMarkerFirstHidesEverythingAfterIt)
{
    imgbuild::Image image;
    image.blocks.push_back(imgbuild::flash("/dev/absent", Bytes(16, 1)));
    image.blocks[0].size = 0;
    image.blocks.push_back(imgbuild::flash("/dev/absent", Bytes(16, 1)));
    Applied a = apply(image);
    EXPECT_EQ(0, a.result);
    EXPECT_TRUE(has(a.out, "block cnt = 0  progress 1cnt = 0 \n"));
    EXPECT_FALSE(has(a.out, "open update_rom"));
}

TEST(Dispatcher, ProgressCountIncludesSkippedButNotFileSets)
{
    imgbuild::Image image;
    image.blocks = {imgbuild::files("set", {}), imgbuild::skipped("boot"), imgbuild::files("set2", {}),
                    imgbuild::skipped("boot2")};
    Applied a = apply(image, [](int) { return 0; });
    EXPECT_EQ(0, a.result) << a.out;
    EXPECT_TRUE(has(a.out, "block cnt = 4  progress 1cnt = 2 \n"));
    EXPECT_EQ(2u, testutil::count_of(a.out, "app block so continue;\n "));
    EXPECT_EQ(2u, testutil::count_of(a.out, "update -------files\n"));
    EXPECT_FALSE(has(a.out, "==========="));
}

TEST(Dispatcher, LogsEachBlockDescriptor)
{
    imgbuild::Image image;
    imgbuild::Block boot = imgbuild::skipped("boot");
    boot.flash_offset = 0x20000;
    boot.version = 7;
    boot.size = 0x40;
    boot.usedsize = 0x30;
    boot.image_offset = 0x10;
    image.blocks = {boot};
    Applied a = apply(image);
    EXPECT_EQ(0, a.result);
    EXPECT_TRUE(has(a.out, "boot type =0x1112,flash_offset = 0x20000,size = 0x40,usedsize = 0x30,image_offset = 0x10  "
                           "block_version = 0x7\n"
                           "witer image offset 0x10 to boot offset = 0x20000 len = 0x30\n"
                           "app block so continue;\n "))
        << a.out;
}

// ---------------------------------------------------------------------------
// The image is checked before the first block is applied

class MalformedImage : public ::testing::TestWithParam<corpus::Malformed>
{
};

TEST_P(MalformedImage, IsRefusedBeforeAnyBlockIsApplied)
{
    TempDir dir;
    // A first block that would create a file if anything were applied.
    imgbuild::Image image;
    image.blocks.push_back(imgbuild::files("first", {FileItem{dir / "first", FILE_ENTRY_WRITE, {'x'}}}));
    GetParam().spoil(image);
    Applied a = apply(image);
    EXPECT_EQ(-1, a.result);
    EXPECT_TRUE(has(a.out, GetParam().message)) << a.out;
    EXPECT_LE(testutil::count_of(a.out, "error of image"), 1u) << a.out;
    EXPECT_FALSE(has(a.out, "want to")) << a.out;
    EXPECT_FALSE(testutil::exists(dir / "first"));
}

INSTANTIATE_TEST_SUITE_P(Corpus, MalformedImage, ::testing::ValuesIn(corpus::malformed_images()),
                         [](const ::testing::TestParamInfo<corpus::Malformed> &param) { return param.param.name; });

const uint32_t kHuge = corpus::kHuge;

TEST(ImageCheck, RangesOfNonWriteEntriesAndNegativeCountsAreNotLookedAt)
{
    TempDir dir;
    FileItem remove{dir / "absent", FILE_ENTRY_REMOVE, {}};
    remove.data_offset = kHuge; // not a write: its range means nothing
    remove.len = kHuge;
    imgbuild::Image image;
    image.blocks.push_back(imgbuild::files("set", {remove}));
    imgbuild::Block negative;
    negative.name = "negative";
    negative.type = BLOCK_TYPE_FILE_SET;
    negative.data = imgbuild::file_set({}, -5);
    image.blocks.push_back(negative);
    Applied a = apply(image);
    EXPECT_EQ(0, a.result) << a.out;
    EXPECT_TRUE(has(a.out, "file cnt = -5 \n"));
}

TEST(ImageCheck, FlashDataEndingExactlyAtTheFileEndPassesTheCheck)
{
    imgbuild::Image image;
    image.blocks.push_back(imgbuild::flash("/dev/updater-absent", Bytes(8, 1)));
    const size_t len = imgbuild::build(image).size();
    for (uint32_t past : {0u, 1u}) {
        image.blocks[0].image_offset = static_cast<uint32_t>(len - 8 + past);
        Applied a = apply(image);
        EXPECT_EQ(-1, a.result);
        // at the end: accepted, then the device is missing; one byte further: refused
        EXPECT_EQ(past == 0, has(a.out, "open update_rom")) << a.out;
        EXPECT_EQ(past == 1, has(a.out, "error of image")) << a.out;
    }
}

// ---------------------------------------------------------------------------
// The first failure ends the walk

TEST(Dispatcher, SecondOfThreeBlocksFailing)
{
    TempDir dir;
    imgbuild::Image image;
    image.blocks = {imgbuild::files("one", {FileItem{dir / "one", FILE_ENTRY_WRITE, {'1'}}}),
                    imgbuild::files("two", {FileItem{dir / "no/such/two", FILE_ENTRY_WRITE, {'2'}}}),
                    imgbuild::files("three", {FileItem{dir / "three", FILE_ENTRY_WRITE, {'3'}}})};
    Applied a = apply(image);
    EXPECT_EQ(-1, a.result);
    EXPECT_TRUE(has(a.out, "error of update_file\n"));
    EXPECT_EQ("1", testutil::read_file(dir / "one"));
    EXPECT_FALSE(testutil::exists(dir / "three"));
    EXPECT_FALSE(has(a.out, "three"));
}

TEST(Dispatcher, FailingFlashBlockStopsTheWalk)
{
    TempDir dir;
    imgbuild::Image image;
    image.blocks = {imgbuild::flash(dir / "no-device", Bytes(16, 1)),
                    imgbuild::files("after", {FileItem{dir / "after", FILE_ENTRY_WRITE, {'a'}}})};
    Applied a = apply(image, [](int) { return 0; });
    EXPECT_EQ(-1, a.result);
    EXPECT_TRUE(has(a.out, "===========10 ~ 100 \n"));
    EXPECT_TRUE(has(a.out, "open update_rom: No such file or directory\n" + dir / "no-device" +
                               "\n"
                               "error of update_block_cnt\n"))
        << a.out;
    EXPECT_FALSE(testutil::exists(dir / "after"));
}

TEST(Dispatcher, WithoutCallbackNoSpanLine)
{
    TempDir dir;
    imgbuild::Image image;
    image.blocks = {imgbuild::flash(dir / "no-device", Bytes(16, 1))};
    Applied a = apply(image);
    EXPECT_EQ(-1, a.result);
    EXPECT_FALSE(has(a.out, "==========="));
}

} // namespace
