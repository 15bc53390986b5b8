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

using testutil::contains;

using imgbuild::Bytes;
using imgbuild::FileItem;
using testutil::CaptureOutput;
using testutil::TempDir;

namespace
{

// A handle over an image held in memory, as get_image_head would fill it.
struct MappedImage {
    // Owns the image bytes; head.data and head.tail point into this buffer, so the MappedImage
    // must stay alive, and uncopied, for as long as head is used.
    Bytes bytes;
    image_head head;
    explicit MappedImage(Bytes b) : bytes(std::move(b))
    {
        std::memset(&head, 0, sizeof head);
        head.data = bytes.data();
        head.len = static_cast<int32_t>(bytes.size());
        // The tail is taken as the last IMAGE_TAIL_LEN bytes of the built image, which is assumed
        // to be at least that long.
        head.tail =
            static_cast<const image_tail *>(static_cast<const void *>(bytes.data() + bytes.size() - IMAGE_TAIL_LEN));
    }
};

struct Applied {
    int result;
    std::string out;
};

// Builds the image, maps it in memory and runs pf_image_update with all printed output captured;
// capture is stopped before the text is read, so the result holds every line the walk printed.
Applied apply(const imgbuild::Image &image, progress_callback callback = nullptr)
{
    MappedImage mapped(imgbuild::build(image));
    CaptureOutput out;
    int result = pf_image_update(&mapped.head, callback);
    out.stop();
    return {result, out.all()};
}

// ---------------------------------------------------------------------------
// Progress plans

struct PlanRow {
    // Only a label, used as the test's printed name; b is the number of table entries and p the
    // number of blocks counted for progress.
    const char *blocks; // table order
    int32_t b, p;
    // Expected (cur, end) per flash block: with three flash blocks the 90 points of 10..100 split
    // into 30 each, giving 10..40, 40..70, 70..100.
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
        // Only cur and end are compared; the span's pointer field is left null.
        plan_progress(static_cast<int32_t>(j), row.b, row.p, &span);
        EXPECT_EQ(row.spans[j].first, span.cur) << row.blocks << ", flash block " << j;
        EXPECT_EQ(row.spans[j].second, span.end) << row.blocks << ", flash block " << j;
    }
}

// 91 flash blocks share the 90 points of 10..100: the first span is empty,
// each later one a single point, the last one ends at 100.
std::vector<std::pair<int, int>> ninety_one_flash_blocks()
{
    // A trailing skipped block, as in the fourth row, takes no span, so that row checks two spans
    // even though p is 3.
    return {{10, 10}, {10, 11}, {11, 12}, {12, 13}, {13, 14}, {14, 15}, {15, 16}, {16, 17}, {17, 18}, {18, 19},
            {19, 20}, {20, 21}, {21, 22}, {22, 23}, {23, 24}, {24, 25}, {25, 26}, {26, 27}, {27, 28}, {28, 29},
            {29, 30}, {30, 31}, {31, 32}, {32, 33}, {33, 34}, {34, 35}, {35, 36}, {36, 37}, {37, 38}, {38, 39},
            {39, 40}, {40, 41}, {41, 42}, {42, 43}, {43, 44}, {44, 45}, {45, 46}, {46, 47}, {47, 48}, {48, 49},
            {49, 50}, {50, 51}, {51, 52}, {52, 53}, {53, 54}, {54, 55}, {55, 56}, {56, 57}, {57, 58}, {58, 59},
            {59, 60}, {60, 61}, {61, 62}, {62, 63}, {63, 64}, {64, 65}, {65, 66}, {66, 67}, {67, 68}, {68, 69},
            {69, 70}, {70, 71}, {71, 72}, {72, 73}, {73, 74}, {74, 75}, {75, 76}, {76, 77}, {77, 78}, {78, 79},
            {79, 80}, {80, 81}, {81, 82}, {82, 83}, {83, 84}, {84, 85}, {85, 86}, {86, 87}, {87, 88}, {88, 89},
            {89, 90}, {90, 91}, {91, 92}, {92, 93}, {93, 94}, {94, 95}, {95, 96}, {96, 97}, {97, 98}, {98, 99},
            {99, 100}};
}

INSTANTIATE_TEST_SUITE_P(WorkedPlans, ProgressPlan,
                         ::testing::Values(PlanRow{"flash", 1, 1, {{10, 100}}},
                                           PlanRow{"flash, flash, flash", 3, 3, {{10, 40}, {40, 70}, {70, 100}}},
                                           PlanRow{
                                               "flash, file set, flash, flash", 4, 3, {{10, 40}, {40, 70}, {70, 100}}},
                                           PlanRow{"flash, file set, flash, skipped", 4, 3, {{10, 40}, {40, 70}}},
                                           PlanRow{"91 flash blocks", 91, 91, ninety_one_flash_blocks()}));

// Names the uneven start of the 91-block plan on its own, so a failure there is reported apart
// from the long table above.
TEST(ProgressPlan, NinetyOneBlocksStartWithAnEmptySpan)
{
    const std::pair<int, int> first_three[] = {{10, 10}, {10, 11}, {11, 12}};
    for (int32_t j = 0; j < 3; j++) {
        progress_span span{0, 0, nullptr};
        plan_progress(j, 91, 91, &span);
        EXPECT_EQ(first_three[j], std::make_pair(span.cur, span.end)) << "flash block " << j;
    }
}

// ---------------------------------------------------------------------------
// Finding and counting the table

TEST(Dispatcher, NoMappingIsRefused)
{
    // A zeroed handle has no data and length 0, which pf_image_update refuses before looking for
    // any table.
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
    // Entry fields are logged in hex without a prefix, so type 0x1112 appears as "1112".
    image.sections_before = {{0x20, 0x10, 0x30}, {0x1112, 0, 0}};
    Applied a = apply(image);
    EXPECT_EQ(-1, a.result);
    EXPECT_EQ("type = 20 offset= 10 len = 30\ntype = 1112 offset= 0 len = 0\nerror of find block head\n", a.out);
}

TEST(Dispatcher, SectionCountsThatFindNothing)
{
    // A count of zero or below inspects no entries: the only line printed is the search failure,
    // with no per-entry lines.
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
    // Five non-table entries put the table sixth; although the count says 1000, the search still
    // reaches it.
    found.sections_before.assign(5, section_entry{0x42, 0, 0});
    found.section_count = 1000;
    Applied a = apply(found);
    EXPECT_EQ(0, a.result) << a.out;
    EXPECT_TRUE(contains(a.out, "find block app\n"));

    // six entries that are not the table, count 7: the search stops at the sixth
    imgbuild::Image missing;
    // Six non-table entries with a count of 7: exactly six entry lines are logged, then the search
    // fails.
    missing.sections_before.assign(6, section_entry{0x42, 0, 0});
    missing.section_count = 7;
    Applied b = apply(missing);
    EXPECT_EQ(-1, b.result);
    EXPECT_EQ(6u, testutil::count_of(b.out, "type = 42 offset= 0 len = 0\n"));
    EXPECT_TRUE(contains(b.out, "error of find block head\n"));
}

TEST(Dispatcher, EmptyTableAppliesNothing)
{
    imgbuild::Image image;
    // Without the end marker the table's length is 0, so there are no blocks to count and the call
    // succeeds.
    image.end_marker = false; // a table of length 0
    Applied a = apply(image);
    EXPECT_EQ(0, a.result);
    EXPECT_TRUE(contains(a.out, "max_block =0--"));
    EXPECT_TRUE(contains(a.out, "block cnt = 0  progress 1cnt = 0 \n"));
}

TEST(Dispatcher, TableLengthNotAMultipleOf88)
{
    imgbuild::Image image;
    // 100 is not a whole number of 88-byte descriptors; max_block is still logged as 1 (100 / 88
    // rounded down) before the count check refuses the table.
    image.table_len = 100;
    image.padding = 100;
    Applied a = apply(image);
    EXPECT_EQ(-1, a.result);
    EXPECT_TRUE(contains(a.out, "max_block =1--"));
    EXPECT_TRUE(contains(a.out, "error or block cnt = 100 88  \n"));
}

TEST(Dispatcher, EndMarkerFirstHidesEverythingAfterIt)
{
    imgbuild::Image image;
    image.blocks.push_back(imgbuild::flash("/dev/absent", Bytes(16, 1)));
    // A descriptor of size 0 ends the table, so the second flash block is never reached and no
    // device is opened.
    image.blocks[0].size = 0;
    image.blocks.push_back(imgbuild::flash("/dev/absent", Bytes(16, 1)));
    Applied a = apply(image);
    EXPECT_EQ(0, a.result);
    EXPECT_TRUE(contains(a.out, "block cnt = 0  progress 1cnt = 0 \n"));
    EXPECT_FALSE(contains(a.out, "open update_rom"));
}

TEST(Dispatcher, ProgressCountIncludesSkippedButNotFileSets)
{
    imgbuild::Image image;
    image.blocks = {imgbuild::files("set", {}), imgbuild::skipped("boot"), imgbuild::files("set2", {}),
                    imgbuild::skipped("boot2")};
    // A callback is supplied, yet no span line appears because no flash block is present; the two
    // skipped blocks still count toward the progress total of 2.
    Applied a = apply(image, [](int) { return 0; });
    EXPECT_EQ(0, a.result) << a.out;
    EXPECT_TRUE(contains(a.out, "block cnt = 4  progress 1cnt = 2 \n"));
    EXPECT_EQ(2u, testutil::count_of(a.out, "app block so continue;\n "));
    EXPECT_EQ(2u, testutil::count_of(a.out, "update -------files\n"));
    EXPECT_FALSE(contains(a.out, "==========="));
}

TEST(Dispatcher, LogsEachBlockDescriptor)
{
    imgbuild::Image image;
    imgbuild::Block boot = imgbuild::skipped("boot");
    // Every field is logged in hex; a skipped block also logs the copy it would make, then
    // continues without writing.
    boot.flash_offset = 0x20000;
    boot.version = 7;
    boot.size = 0x40;
    boot.usedsize = 0x30;
    boot.image_offset = 0x10;
    image.blocks = {boot};
    Applied a = apply(image);
    EXPECT_EQ(0, a.result);
    EXPECT_TRUE(contains(a.out,
                         "boot type =0x1112,flash_offset = 0x20000,size = 0x40,usedsize = 0x30,image_offset = 0x10  "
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
    // The file would land in the temporary folder, so its absence afterwards shows that nothing
    // was applied before the refusal.
    image.blocks.push_back(imgbuild::files("first", {FileItem{dir / "first", FILE_ENTRY_WRITE, {'x'}}}));
    GetParam().spoil(image);
    Applied a = apply(image);
    EXPECT_EQ(-1, a.result);
    EXPECT_TRUE(contains(a.out, GetParam().message)) << a.out;
    // At most one image error line and no "want to" line: the refusal comes from the single check
    // that runs before the walk.
    EXPECT_LE(testutil::count_of(a.out, "error of image"), 1u) << a.out;
    EXPECT_FALSE(contains(a.out, "want to")) << a.out;
    EXPECT_FALSE(testutil::exists(dir / "first"));
}

INSTANTIATE_TEST_SUITE_P(Corpus, MalformedImage, ::testing::ValuesIn(corpus::malformed_images()),
                         [](const ::testing::TestParamInfo<corpus::Malformed> &param) { return param.param.name; });

const uint32_t kHuge = corpus::kHuge;

TEST(ImageCheck, RangesOfNonWriteEntriesAndNegativeCountsAreNotLookedAt)
{
    TempDir dir;
    FileItem remove{dir / "absent", FILE_ENTRY_REMOVE, {}};
    // Remove entries are not range-checked, so even a range far past the image end is accepted.
    remove.data_offset = kHuge; // not a write: its range means nothing
    remove.len = kHuge;
    imgbuild::Image image;
    image.blocks.push_back(imgbuild::files("set", {remove}));
    imgbuild::Block negative;
    negative.name = "negative";
    negative.type = BLOCK_TYPE_FILE_SET;
    // A file set whose count is -5 also passes the check and is only logged.
    negative.data = imgbuild::file_set({}, -5);
    image.blocks.push_back(negative);
    Applied a = apply(image);
    EXPECT_EQ(0, a.result) << a.out;
    EXPECT_TRUE(contains(a.out, "file cnt = -5 \n"));
}

TEST(ImageCheck, FlashDataEndingExactlyAtTheFileEndPassesTheCheck)
{
    imgbuild::Image image;
    image.blocks.push_back(imgbuild::flash("/dev/updater-absent", Bytes(8, 1)));
    const size_t len = imgbuild::build(image).size();
    for (uint32_t past : {0u, 1u}) {
        // past 0 makes the 8 data bytes end exactly at the file end; past 1 pushes them one byte
        // beyond it.
        image.blocks[0].image_offset = static_cast<uint32_t>(len - 8 + past);
        Applied a = apply(image);
        EXPECT_EQ(-1, a.result);
        // at the end: accepted, then the device is missing; one byte further: refused
        EXPECT_EQ(past == 0, contains(a.out, "open update_rom")) << a.out;
        EXPECT_EQ(past == 1, contains(a.out, "error of image")) << a.out;
    }
}

// ---------------------------------------------------------------------------
// The first failure ends the walk

TEST(Dispatcher, SecondOfThreeBlocksFailing)
{
    TempDir dir;
    imgbuild::Image image;
    // The second set writes into a directory that does not exist; the first file stays written,
    // and the third set is never reached or logged.
    image.blocks = {imgbuild::files("one", {FileItem{dir / "one", FILE_ENTRY_WRITE, {'1'}}}),
                    imgbuild::files("two", {FileItem{dir / "no/such/two", FILE_ENTRY_WRITE, {'2'}}}),
                    imgbuild::files("three", {FileItem{dir / "three", FILE_ENTRY_WRITE, {'3'}}})};
    Applied a = apply(image);
    EXPECT_EQ(-1, a.result);
    EXPECT_TRUE(contains(a.out, "error of update_file\n"));
    EXPECT_EQ("1", testutil::read_file(dir / "one"));
    EXPECT_FALSE(testutil::exists(dir / "three"));
    EXPECT_FALSE(contains(a.out, "three"));
}

TEST(Dispatcher, FailingFlashBlockStopsTheWalk)
{
    TempDir dir;
    imgbuild::Image image;
    image.blocks = {imgbuild::flash(dir / "no-device", Bytes(16, 1)),
                    imgbuild::files("after", {FileItem{dir / "after", FILE_ENTRY_WRITE, {'a'}}})};
    // With a callback, the flash block's span 10 ~ 100 is printed before its device open fails;
    // the file set after it is not applied.
    Applied a = apply(image, [](int) { return 0; });
    EXPECT_EQ(-1, a.result);
    EXPECT_TRUE(contains(a.out, "===========10 ~ 100 \n"));
    EXPECT_TRUE(contains(a.out, "open update_rom: No such file or directory\n" + dir / "no-device" +
                                    "\n"
                                    "error of update_block_cnt\n"))
        << a.out;
    EXPECT_FALSE(testutil::exists(dir / "after"));
}

TEST(Dispatcher, WithoutCallbackNoSpanLine)
{
    TempDir dir;
    imgbuild::Image image;
    // With no callback the span line is left out, even on the failure path.
    image.blocks = {imgbuild::flash(dir / "no-device", Bytes(16, 1))};
    Applied a = apply(image);
    EXPECT_EQ(-1, a.result);
    EXPECT_FALSE(contains(a.out, "==========="));
}

} // namespace
