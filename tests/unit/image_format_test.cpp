// The image container's layout pinned from outside: a 0x684-byte image written
// byte by byte from the documented offsets (the worked example of
// docs/image-format.md; no product record, no image builder), applied by the
// dispatcher; and the offset and size of every on-disk
// field of the records in image_extra.h. A field moved or resized in the
// header fails here.
#include "flash_sim_process.h"
#include "image_extra_seam.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using testutil::contains;

using testutil::CaptureOutput;
using testutil::FlashSimProcess;
using testutil::TempDir;

namespace
{

using Bytes = std::vector<uint8_t>;

void put_u32(Bytes &image, size_t at, uint32_t value)
{
    for (size_t k = 0; k < 4; k++)
        image.at(at + k) = static_cast<uint8_t>(value >> (8 * k));
}

// Zero-terminated text in a field of `room` bytes.
void put_text(Bytes &image, size_t at, size_t room, const std::string &text)
{
    ASSERT_LT(text.size(), room) << text;
    std::memcpy(&image.at(at), text.data(), text.size());
    image.at(at + text.size()) = 0;
}

// ---------------------------------------------------------------------------
// The worked image

constexpr uint32_t kImageLen = 0x684;
constexpr uint32_t kFlashData = 0x000; // 0x400 bytes for mtd0
constexpr uint32_t kFileSet = 0x400;   // 0x100 bytes
constexpr uint32_t kTable = 0x500;     // three 88-byte block records
constexpr uint32_t kTrailer = 0x608;   // the last 124 bytes
constexpr uint32_t kDescLen = 88;
constexpr uint32_t kFileEntryLen = 140;
constexpr uint32_t kContentsAt = 4 + kFileEntryLen; // the one file's bytes, from the payload start
constexpr uint32_t kContentsLen = 0x30;

uint8_t flash_byte(size_t k)
{
    return static_cast<uint8_t>(k * 7 + 3);
}

uint8_t contents_byte(size_t k)
{
    return static_cast<uint8_t>(0xC0 ^ k);
}

Bytes worked_image(const std::string &device, const std::string &installed)
{
    Bytes image(kImageLen, 0);
    for (size_t k = 0; k < 0x400; k++)
        image[kFlashData + k] = flash_byte(k);

    // file-set payload: file_cnt, one write entry, its contents
    put_u32(image, kFileSet + 0, 1);
    const uint32_t entry = kFileSet + 4;
    put_text(image, entry + 0, 128, installed);
    put_u32(image, entry + 128, kContentsAt);  // data_offset
    put_u32(image, entry + 132, 1);            // type: write
    put_u32(image, entry + 136, kContentsLen); // len
    for (size_t k = 0; k < kContentsLen; k++)
        image[kFileSet + kContentsAt + k] = contents_byte(k);

    // block table: name, size, type, block_version, usedsize, image_offset, flash_offset
    struct Row {
        std::string name;
        uint32_t size, type, block_version, usedsize, image_offset, flash_offset;
    };
    const Row rows[] = {{device, 0x400, 2, 7, 0x400, kFlashData, 0},
                        {"files", 0x100, 1, 2, 0x100, kFileSet, 0},
                        {"after-end", 0, 2, 9, 0x10, 0, 0}}; // size 0 ends the table
    for (size_t r = 0; r < 3; r++) {
        const uint32_t at = kTable + static_cast<uint32_t>(r) * kDescLen;
        put_text(image, at, 64, rows[r].name);
        put_u32(image, at + 64, rows[r].size);
        put_u32(image, at + 68, rows[r].type);
        put_u32(image, at + 72, rows[r].block_version);
        put_u32(image, at + 76, rows[r].usedsize);
        put_u32(image, at + 80, rows[r].image_offset);
        put_u32(image, at + 84, rows[r].flash_offset);
    }

    // trailer: bytes it does not interpret are filled so a misplaced read shows
    std::memset(&image[kTrailer], 0xEE, kImageLen - kTrailer);
    put_u32(image, kTrailer + 32, 1);          // count
    put_u32(image, kTrailer + 48 + 0, 0x1111); // entry 0: the block table
    put_u32(image, kTrailer + 48 + 4, kTable);
    put_u32(image, kTrailer + 48 + 8, 3 * kDescLen);
    return image;
}

std::vector<int> reported;
int record(int progress)
{
    reported.push_back(progress);
    return 0;
}

TEST(WorkedImage, DispatcherAppliesTheFlashBlockAndTheFileSet)
{
    TempDir dir;
    FlashSimProcess sim{dir.path(), {{"mtd0", 0x1000, 0x400}}};
    const std::string device = sim.path("mtd0");
    const std::string installed = dir / "installed.bin";
    const std::string image_path = dir / "worked.img";
    testutil::write_bytes(image_path, worked_image(device, installed));
#ifdef UPDATER_SIGNATURES
    // a device without a key, whatever the host holds
    const std::string no_key = dir / "no-key";
    const char *saved_key = device_key_path;
    device_key_path = no_key.c_str();
#endif

    image_head head;
    std::memset(&head, 0, sizeof head);
    reported.clear();
    CaptureOutput capture;
    int mapped = get_image_head(image_path.c_str(), &head);
    int result = mapped == 0 ? pf_image_update(&head, record) : -99;
    capture.stop();
    relesse_image_head(&head);
#ifdef UPDATER_SIGNATURES
    device_key_path = saved_key;
#endif
    const std::string &out = capture.all();
    ASSERT_EQ(0, mapped) << out;
    EXPECT_EQ(0, result);

    const std::string expected_lines[] = {
        "file len = 1668\n",
        "type = 1111 offset= 500 len = 108\nfind block app\n",
        "max_block =3--",
        "block cnt = 2  progress 1cnt = 1 \n",
        device +
            " type =0x2,flash_offset = 0x0,size = 0x400,usedsize = 0x400,image_offset = 0x0  block_version = 0x7\n"
            "witer image offset 0x0 to " +
            device +
            " offset = 0x0 len = 0x400\n"
            "===========10 ~ 100 \n" +
            device + "  offset 0 len 400  erasesize 400",
        "all **********cnt =1******* \n",
        "files type =0x1,flash_offset = 0x0,size = 0x100,usedsize = 0x100,image_offset = 0x400  block_version = 0x2\n"
        "witer image offset 0x400 to files offset = 0x0 len = 0x100\n"
        "update -------files\n"
        "file cnt = 1 \n"
        "want to " +
            installed + " type = 1 \n",
    };
    std::string missing;
    for (const std::string &line : expected_lines)
        if (!contains(out, line))
            missing += line + (line.back() == '\n' ? "" : "\n");
    EXPECT_EQ("", missing) << "lines missing from the output";
    EXPECT_EQ(2u, testutil::count_of(out, "witer image offset")) << "blocks handled";
    EXPECT_FALSE(contains(out, "after-end")) << "the record after the end marker was read";
    EXPECT_EQ((std::vector<int>{100, 100}), reported);

    // mtd0: the 0x400 bytes from image offset 0 at device offset 0, the rest still erased
    Bytes want_flash(0x1000, 0xFF);
    for (size_t k = 0; k < 0x400; k++)
        want_flash[k] = flash_byte(k);
    EXPECT_TRUE(want_flash == sim.contents("mtd0")) << "mtd0 does not hold the flash block's data";
    EXPECT_EQ((std::vector<std::string>{"E0x0", "W0x0+0x400", "F"}), sim.stats().at("mtd0").events());

    // the file: len bytes from data_offset counted from the payload's start
    Bytes want(kContentsLen);
    for (size_t k = 0; k < kContentsLen; k++)
        want[k] = contents_byte(k);
    EXPECT_TRUE(testutil::exists(installed) && want == testutil::read_bytes(installed))
        << installed << " missing or not the entry's contents";

    if (HasFailure())
        std::printf("captured output:\n%s", out.c_str());
}

// ---------------------------------------------------------------------------
// Offsets and sizes of every on-disk field

struct Field {
    const char *name;
    size_t offset, size;               // as the container has them
    size_t actual_offset, actual_size; // as include/image_extra.h declares them
};

void PrintTo(const Field &field, std::ostream *os)
{
    *os << field.name;
}

#define FIELD(record, field, offset, size)                                                                             \
    Field                                                                                                              \
    {                                                                                                                  \
#record "_" #field, offset, size, offsetof(record, field), sizeof(record::field)                               \
    }
#define RECORD(record, size)                                                                                           \
    Field                                                                                                              \
    {                                                                                                                  \
        "sizeof_" #record, 0, size, 0, sizeof(record)                                                                  \
    }

class RecordLayout : public ::testing::TestWithParam<Field>
{
};

TEST_P(RecordLayout, MatchesTheContainer)
{
    const Field &f = GetParam();
    EXPECT_EQ(f.offset, f.actual_offset) << f.name << ": offset in the container " << f.offset << ", in image_extra.h "
                                         << f.actual_offset;
    EXPECT_EQ(f.size, f.actual_size) << f.name << ": size in the container " << f.size << ", in image_extra.h "
                                     << f.actual_size;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, RecordLayout,
    ::testing::Values(RECORD(image_tail, 124), FIELD(image_tail, reserved0, 0, 32), FIELD(image_tail, count, 32, 4),
                      FIELD(image_tail, reserved1, 36, 12), FIELD(image_tail, sections, 48, 72),
                      FIELD(image_tail, reserved2, 120, 4), RECORD(section_entry, 12), FIELD(section_entry, type, 0, 4),
                      FIELD(section_entry, offset, 4, 4), FIELD(section_entry, len, 8, 4), RECORD(block_desc, 88),
                      FIELD(block_desc, name, 0, 64), FIELD(block_desc, size, 64, 4), FIELD(block_desc, type, 68, 4),
                      FIELD(block_desc, block_version, 72, 4), FIELD(block_desc, usedsize, 76, 4),
                      FIELD(block_desc, image_offset, 80, 4), FIELD(block_desc, flash_offset, 84, 4),
                      RECORD(file_entry, 140), FIELD(file_entry, path, 0, 128), FIELD(file_entry, data_offset, 128, 4),
                      FIELD(file_entry, type, 132, 4), FIELD(file_entry, len, 136, 4)),
    [](const ::testing::TestParamInfo<Field> &param) { return std::string(param.param.name); });

#undef FIELD
#undef RECORD

} // namespace
