// Updates from a stream, image_updater - FIFO with the stream on standard
// input, on the simulated device with redundant slots (slots_device.h).
// Each row checks the outcome, every partition byte for byte, the bootloader
// environment and the files: a stream applied leaves what the same image
// applied from a file leaves; a damaged, reordered, cut or foreign stream
// stops at the first chunk that does not verify, with nothing of that chunk
// or any later one on flash or in a file, and the environment unswitched.
#include "device_run.h"
#include "image_builder.h"
#include "scenario.h"
#include "slots_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using imgbuild::Bytes;
using imgbuild::FileItem;

namespace e2e
{
namespace
{

const imgbuild::Seed &device_seed()
{
    static const imgbuild::Seed seed = imgbuild::test_seed(1);
    return seed;
}

// The kernel (3 erase blocks, for slot a's mtd2), a file set, the root file
// system (2 erase blocks, for mtd3). With 64 KiB chunks, chunk k of the
// stream is erase block k of the kernel for k < 3.
const Bytes kKernel = imgbuild::pattern(3 * kEraseBlock, 11);
const Bytes kRootfs = imgbuild::pattern(2 * kEraseBlock - 0x300, 12);
const std::string kConf = "settings streamed";

std::vector<imgbuild::Block> device_blocks()
{
    return {imgbuild::flash("/dev/mtd2", kKernel),
            imgbuild::files("settings",
                            {FileItem{"/mnt/mtd/etc/app.conf", FILE_ENTRY_WRITE, Bytes(kConf.begin(), kConf.end())},
                             FileItem{"/mnt/mtd/old.bin", FILE_ENTRY_REMOVE, {}}}),
            imgbuild::flash("/dev/mtd3", kRootfs)};
}

Bytes device_stream(int zstd_level = 0, std::optional<imgbuild::Seed> seed = device_seed())
{
    imgbuild::Stream s;
    s.blocks = device_blocks();
    s.manifest = imgbuild::manifest_bytes("board-a", 7);
    s.zstd_level = zstd_level;
    s.seed = seed;
    return imgbuild::build_stream(s);
}

Bytes device_image()
{
    imgbuild::Image image;
    image.blocks = device_blocks();
    return imgbuild::sign(imgbuild::add_manifest(imgbuild::build(image), "board-a", 7), device_seed());
}

std::string updater_dir()
{
    return std::string(UPDATER_BIN).substr(0, std::string(UPDATER_BIN).rfind('/'));
}

// The updater reads the stream from its standard input.
void on_standard_input(RunOptions &o)
{
    o.program = "/bin/sh";
    o.argv_override = std::vector<std::string>{"-c", "exec \"$0\" - \"$1\" <\"$2\"", UPDATER_BIN, "{fifo}", "{image}"};
    o.sandbox_args.push_back("--ro-bind");
    o.sandbox_args.push_back(updater_dir());
}

// Slot a booted, the key installed, a floor below the stream's version.
Device slots_device(bool stream, std::function<void(RunOptions &)> more = {})
{
    Device d;
    d.member_size = 3 * kEraseBlock;
    d.tweak = [stream, more](RunOptions &o) {
        o.device_key = imgbuild::key_hex(imgbuild::public_key(device_seed())) + "\n";
        o.mtd_fixture["image_floor"] = "5\n";
        o.mtd_fixture["old.bin"] = "old";
        if (stream)
            on_standard_input(o);
        if (more)
            more(o);
    };
    return d;
}

class StreamUpdate : public Slots
{
};

// A /tmp far smaller than a stream: nothing of the stream is stored there.
constexpr size_t kSmallTmp = 16 * 1024;

// The same blocks from a stream (raw chunks, zstd chunks) and from an image
// file: every partition, the environment and the files end up the same. The
// stream runs with a /tmp far smaller than it: nothing of it is stored.
TEST_F(StreamUpdate, LeavesWhatTheSameImageFromAFileLeaves)
{
    const SlotRun file = run(device_image(), slots_device(false));
    ASSERT_EQ(-1, file.r.values.back()) << file.r.describe();
    for (int level : {0, 3}) {
        SCOPED_TRACE(level ? "zstd chunks" : "raw chunks");
        const Bytes stream = device_stream(level);
        ASSERT_GT(stream.size(), 4 * kSmallTmp);
        const SlotRun s = run(stream, slots_device(true, [](RunOptions &o) {
                                  o.sandbox_args.push_back("--tmp-size");
                                  o.sandbox_args.push_back(std::to_string(kSmallTmp));
                              }));
        ASSERT_TRUE(s.r.restarted) << s.r.describe();
        EXPECT_EQ(file.r.values, s.r.values) << s.r.describe();
        for (const char *part : {"mtd2", "mtd3", "mtd4", "mtd5", "mtd9"})
            EXPECT_EQ(file.r.flash.at(part), s.r.flash.at(part)) << part;
        EXPECT_TRUE(std::equal(kKernel.begin(), kKernel.end(), s.r.flash.at("mtd4").begin()));
        EXPECT_TRUE(std::equal(kRootfs.begin(), kRootfs.end(), s.r.flash.at("mtd5").begin()));
        EXPECT_EQ(kNewEnv, s.env_after);
        EXPECT_EQ(file.env_after, s.env_after);
        EXPECT_EQ(kConf, s.r.mnt_file("mtd/etc/app.conf").value_or("<absent>"));
        EXPECT_FALSE(s.r.mnt_file("mtd/old.bin"));
        EXPECT_EQ("7\n", s.r.mnt_file("mtd/image_floor").value_or("<absent>"));
        EXPECT_TRUE(contains(s.r.console, "open  ok !main \n")) << s.r.console;
        EXPECT_TRUE(contains(s.r.console, "do uart reboot after 15s")) << s.r.console;
    }
}

struct Damage {
    const char *name;
    std::function<Bytes()> stream;
    const char *message;       // part of the one "error of image: " line
    int kernel_blocks_written; // the kernel's erase blocks on mtd4 before the stop
};

void PrintTo(const Damage &c, std::ostream *os)
{
    *os << c.name;
}

class DamagedStream : public Slots, public ::testing::WithParamInterface<Damage>
{
};

TEST_P(DamagedStream, StopsBeforeItsFirstBadChunkReachesFlash)
{
    const Damage &c = GetParam();
    const SlotRun s = run(c.stream(), slots_device(true));
    ASSERT_TRUE(s.r.restarted) << s.r.describe();
    ASSERT_FALSE(s.r.values.empty()) << s.r.describe();
    EXPECT_EQ(-2, s.r.values.back()) << s.r.describe();
    EXPECT_EQ(1, count_of(s.r.output, "error of image: ")) << s.r.output;
    EXPECT_TRUE(contains(s.r.output, c.message)) << s.r.output;
    // erase blocks of the kernel before the bad chunk, and nothing after
    const Bytes &mtd4 = s.r.flash.at("mtd4");
    for (int b = 0; b < 3; b++) {
        const Bytes got(mtd4.begin() + b * kEraseBlock, mtd4.begin() + (b + 1) * kEraseBlock);
        if (b < c.kernel_blocks_written) {
            EXPECT_EQ(Bytes(kKernel.begin() + b * kEraseBlock, kKernel.begin() + (b + 1) * kEraseBlock), got)
                << "erase block " << b;
        } else {
            EXPECT_EQ(Bytes(kEraseBlock, 0xFF), got) << "erase block " << b << " was written";
        }
    }
    EXPECT_EQ(Bytes(3 * kEraseBlock, 0xFF), s.r.flash.at("mtd5"));
    EXPECT_EQ(Bytes(3 * kEraseBlock, 0xFF), s.r.flash.at("mtd2")) << "the booted slot was written";
    EXPECT_EQ(Bytes(3 * kEraseBlock, 0xFF), s.r.flash.at("mtd3")) << "the booted slot was written";
    EXPECT_EQ(kOldEnv, s.env_after);
    EXPECT_FALSE(s.r.mnt_file("mtd/etc/app.conf"));
    EXPECT_EQ("old", s.r.mnt_file("mtd/old.bin").value_or("<absent>"));
    EXPECT_EQ("5\n", s.r.mnt_file("mtd/image_floor").value_or("<absent>"));
    EXPECT_FALSE(s.r.mnt_file("mtd/image_floor.new"));
}

Bytes other_key()
{
    imgbuild::Stream s;
    s.blocks = device_blocks();
    s.manifest = imgbuild::manifest_bytes("board-a", 7);
    s.seed = imgbuild::test_seed(2);
    return imgbuild::build_stream(s);
}

// The header's chunk size field changed after signing (it is signed).
Bytes changed_after_signing()
{
    Bytes stream = device_stream();
    const imgbuild::StreamLayout layout = imgbuild::stream_layout(stream);
    imgbuild::put_u32(stream, layout.blocks_at + 64 + 8, 6); // the kernel's block_version
    return stream;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DamagedStream,
    ::testing::Values(
        Damage{"ByteFlippedInChunk1", [] { return imgbuild::flip_chunk_byte(device_stream(), 1, 100); },
               "chunk 1 does not match its digest", 1},
        Damage{"ByteFlippedInChunk0OfZstdChunks", [] { return imgbuild::flip_chunk_byte(device_stream(3), 0, 20); },
               "chunk 0 does not match its digest", 0},
        Damage{"CutInChunk2", [] { return imgbuild::cut_at_chunk(device_stream(), 2, 1000); }, "chunk 2", 2},
        Damage{"CutBeforeChunk1", [] { return imgbuild::cut_at_chunk(device_stream(), 1); }, "chunk 1", 1},
        Damage{"ChunksReordered", [] { return imgbuild::swap_chunks(device_stream(), 1, 2); }, "chunk 1", 1},
        Damage{"SignedWithAnotherKey", other_key, "does not verify against the device key", 0},
        Damage{"HeaderChangedAfterSigning", changed_after_signing, "does not verify against the device key", 0}),
    [](const ::testing::TestParamInfo<Damage> &param) { return param.param.name; });

// A stream with a flash block on a device without slots: a stream that
// stopped halfway would leave the partition half-written. Refused before
// anything is written.
TEST_F(StreamUpdate, WithAFlashBlockNeedsSlots)
{
    Device d = slots_device(true);
    d.slots_conf.clear();
    const SlotRun s = run(device_stream(), d);
    ASSERT_TRUE(s.r.restarted) << s.r.describe();
    EXPECT_EQ((std::vector<int32_t>{-2}), s.r.values) << s.r.describe();
    EXPECT_TRUE(contains(s.r.output, "error of image: block 0 (/dev/mtd2): a stream's flash blocks are written only to "
                                     "the slot not booted, and this device has no slots"))
        << s.r.output;
    for (const char *part : {"mtd2", "mtd3", "mtd4", "mtd5"})
        EXPECT_EQ(Bytes(3 * kEraseBlock, 0xFF), s.r.flash.at(part)) << part;
    EXPECT_FALSE(s.r.mnt_file("mtd/etc/app.conf"));
    EXPECT_EQ("5\n", s.r.mnt_file("mtd/image_floor").value_or("<absent>"));
}

// A flash block for a device in no pair: refused even with slots.
TEST_F(StreamUpdate, WithAFlashBlockOutsideEveryPairIsRefused)
{
    imgbuild::Stream st;
    st.blocks = {imgbuild::flash("/dev/mtd2", kKernel), imgbuild::flash("/dev/mtd9", imgbuild::pattern(0x1000, 3))};
    st.manifest = imgbuild::manifest_bytes("board-a", 7);
    st.manifest = imgbuild::manifest_bytes("board-a", 7);
    st.seed = device_seed();
    const SlotRun s = run(imgbuild::build_stream(st), slots_device(true));
    ASSERT_TRUE(s.r.restarted) << s.r.describe();
    EXPECT_EQ((std::vector<int32_t>{-2}), s.r.values) << s.r.describe();
    EXPECT_TRUE(contains(s.r.output, "error of image: block 1 (/dev/mtd9): the device is in no slot pair"))
        << s.r.output;
    for (const char *part : {"mtd2", "mtd4", "mtd9"})
        EXPECT_EQ(Bytes(part == std::string("mtd9") ? 2 * kEraseBlock : 3 * kEraseBlock, 0xFF), s.r.flash.at(part))
            << part;
    EXPECT_EQ(kOldEnv, s.env_after);
}

// File sets alone need no slots, and nothing of the stream is stored: /tmp
// and the flash file system have less room than the stream.
TEST_F(StreamUpdate, OfFileSetsAloneIsAppliedWithoutSlotsOrRoom)
{
    const Bytes big = imgbuild::pattern(96 * 1024, 5);
    imgbuild::Stream st;
    st.blocks = {imgbuild::files("data", {FileItem{"/mnt/mtd/big.bin", FILE_ENTRY_WRITE, big},
                                          FileItem{"/mnt/mtd/old.bin", FILE_ENTRY_REMOVE, {}}}),
                 imgbuild::files("more", {FileItem{"/mnt/mtd/small.txt", FILE_ENTRY_WRITE, Bytes(10, 'x')}})};
    st.blocks[0].data.resize(st.blocks[0].data.size() + 300 * 1024, 0); // padding past the contents
    st.manifest = imgbuild::manifest_bytes("board-a", 7);
    st.seed = device_seed();
    const Bytes stream = imgbuild::build_stream(st);
    Device d = slots_device(true, [](RunOptions &o) {
        o.mtd_size = 256 * 1024;
        o.sandbox_args.push_back("--tmp-size");
        o.sandbox_args.push_back(std::to_string(64 * 1024));
    });
    d.slots_conf.clear();
    ASSERT_GT(stream.size(), 256u * 1024);
    const SlotRun s = run(stream, d);
    ASSERT_TRUE(s.r.restarted) << s.r.describe();
    EXPECT_EQ((std::vector<int32_t>{-1}), s.r.values) << s.r.describe();
    EXPECT_TRUE(std::string(big.begin(), big.end()) == s.r.mnt_file("mtd/big.bin").value_or("<absent>"));
    EXPECT_EQ("xxxxxxxxxx", s.r.mnt_file("mtd/small.txt").value_or("<absent>"));
    EXPECT_FALSE(s.r.mnt_file("mtd/old.bin"));
    EXPECT_EQ(kOldEnv, s.env_after);
}

// The file set's contents in entry order, each file replaced only once all
// of it came verified: a stream damaged in the second file's contents leaves
// the first file new and the second old, never torn.
TEST_F(StreamUpdate, FileSetStoppedInAFilesContentsLeavesThatFileOld)
{
    const Bytes first = imgbuild::pattern(100 * 1024, 6), second = imgbuild::pattern(100 * 1024, 7);
    imgbuild::Stream st;
    st.blocks = {imgbuild::files("data", {FileItem{"/mnt/mtd/first.bin", FILE_ENTRY_WRITE, first},
                                          FileItem{"/mnt/mtd/second.bin", FILE_ENTRY_WRITE, second}})};
    st.manifest = imgbuild::manifest_bytes("board-a", 7);
    st.seed = device_seed();
    st.chunk_size = 16 * 1024;
    // the second file's contents begin about 100 KiB into the data space
    const Bytes stream = imgbuild::flip_chunk_byte(imgbuild::build_stream(st), 9);
    Device d = slots_device(true, [](RunOptions &o) { o.mtd_fixture["second.bin"] = "old second"; });
    d.slots_conf.clear();
    const SlotRun s = run(stream, d);
    ASSERT_TRUE(s.r.restarted) << s.r.describe();
    EXPECT_EQ((std::vector<int32_t>{-2}), s.r.values) << s.r.describe();
    EXPECT_TRUE(contains(s.r.output, "error of image: chunk 9 does not match its digest")) << s.r.output;
    EXPECT_TRUE(std::string(first.begin(), first.end()) == s.r.mnt_file("mtd/first.bin").value_or("<absent>"));
    EXPECT_EQ("old second", s.r.mnt_file("mtd/second.bin").value_or("<absent>"));
    EXPECT_FALSE(s.r.mnt_file("mtd/second.bin.new"));
}

// Contents that come before the stream is there (an entry's data behind the
// previous one's): a stream is read once. Refused before the set's first
// entry is applied.
TEST_F(StreamUpdate, FileSetContentsOutOfOrderAreRefused)
{
    imgbuild::Stream st;
    st.blocks = {imgbuild::files("data", {FileItem{"/mnt/mtd/a.txt", FILE_ENTRY_WRITE, Bytes(10, 'a')},
                                          FileItem{"/mnt/mtd/b.txt", FILE_ENTRY_WRITE, Bytes(10, 'b')}})};
    // entry 1's contents moved before entry 0's: offsets of the payload
    Bytes &payload = st.blocks[0].data;
    const size_t entry0 = 4, entry1 = 4 + 140;
    uint32_t off0, off1;
    std::memcpy(&off0, &payload[entry0 + 128], 4);
    std::memcpy(&off1, &payload[entry1 + 128], 4);
    imgbuild::put_u32(payload, entry0 + 128, off1);
    imgbuild::put_u32(payload, entry1 + 128, off0);
    st.manifest = imgbuild::manifest_bytes("board-a", 7);
    st.seed = device_seed();
    Device d = slots_device(true);
    d.slots_conf.clear();
    const SlotRun s = run(imgbuild::build_stream(st), d);
    ASSERT_TRUE(s.r.restarted) << s.r.describe();
    EXPECT_EQ((std::vector<int32_t>{-2}), s.r.values) << s.r.describe();
    EXPECT_TRUE(contains(s.r.output, "a stream's contents come in entry order")) << s.r.output;
    EXPECT_FALSE(s.r.mnt_file("mtd/a.txt"));
    EXPECT_FALSE(s.r.mnt_file("mtd/b.txt"));
}

// Through the device's starter: image-update --stream - pipes its own
// standard input into the updater and reports as for a file.
TEST_F(StreamUpdate, ThroughTheStarterScript)
{
    Device d = slots_device(false, [](RunOptions &o) {
        o.program = "/bin/sh";
        o.argv_override =
            std::vector<std::string>{"-c", "IMAGE_UPDATER=\"$0\" exec sh \"$1\" --stream - <\"$2\"", UPDATER_BIN,
                                     std::string(SOURCE_DIR) + "/scripts/image-update", "{image}"};
        o.reader = RunOptions::Reader::NeverOpen;
        o.sandbox_args.push_back("--ro-bind");
        o.sandbox_args.push_back(updater_dir());
        o.sandbox_args.push_back("--ro-bind");
        o.sandbox_args.push_back(std::string(SOURCE_DIR) + "/scripts");
    });
    const SlotRun s = run(device_stream(3), d);
    EXPECT_TRUE(contains(s.r.output, "image-update: applying -\n")) << s.r.output;
    EXPECT_TRUE(contains(s.r.output, "image-update: progress 100%\n")) << s.r.output;
    EXPECT_TRUE(contains(s.r.output, "image-update: update succeeded\nimage-update: the updater restarts the board\n"))
        << s.r.output;
    EXPECT_TRUE(std::equal(kKernel.begin(), kKernel.end(), s.r.flash.at("mtd4").begin()));
    EXPECT_EQ(kNewEnv, s.env_after);
}

} // namespace
} // namespace e2e
