// fuzz_seeds OUTDIR: writes the seed corpus of the fuzz targets, built with the
// image builder: OUTDIR/image (whole images, valid and malformed),
// OUTDIR/file_set (file-set payloads), OUTDIR/report_frame (7-byte frames)
// and OUTDIR/stream (streams behind fuzz_stream's option byte).
//
// Flash blocks name the scratch partitions of the fuzz targets: /dev/mtd0
// (erase size 4 KiB), /dev/mtd1 (64 KiB), /dev/mtd2 (512 bytes), /dev/mtd3
// (128 KiB). Images stay small so that every run is quick.
//
// Signed seeds are signed with the targets' test seed and carry the trailer
// bits that select the device key (see image_run.h); a file_set seed of odd
// length is applied signed, with the key installed.
#include "image_builder.h"
#include "image_run.h"
#include "image_stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using imgbuild::Block;
using imgbuild::Bytes;
using imgbuild::FileItem;
using imgbuild::Image;

namespace
{

std::string g_out;

void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "fuzz_seeds: mkdir %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
}

void save(const std::string &kind, const std::string &name, const Bytes &bytes)
{
    std::string path = g_out + "/" + kind + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// A file-set block, saved on its own as a file_set seed as well, once as it
// is and once with a byte more (one of the two of odd length: signed).
Block file_set_block(const std::string &seed, const std::vector<FileItem> &items, std::optional<int32_t> file_cnt = {})
{
    Block b = imgbuild::files("settings", items);
    b.data = imgbuild::file_set(items, file_cnt);
    save("file_set", seed, b.data);
    Bytes longer = b.data;
    longer.push_back(0);
    save("file_set", seed + "-plus-one", longer);
    return b;
}

Image with(std::vector<Block> blocks)
{
    Image image;
    image.blocks = std::move(blocks);
    return image;
}

// Bit 0 of the trailer's first byte makes the image target run without a
// progress callback.
Bytes without_callback(Bytes bytes)
{
    bytes[bytes.size() - IMAGE_TAIL_LEN] |= fuzzimage::kTrailerNoCallback;
    return bytes;
}

// Trailer bits that the image target reads before the run (image_run.h).
Bytes with_bits(Bytes bytes, uint8_t bits)
{
    bytes[bytes.size() - IMAGE_TAIL_LEN] |= bits;
    return bytes;
}

constexpr uint8_t kKey = fuzzimage::kTrailerDeviceKey;
constexpr uint8_t kKeyResign = fuzzimage::kTrailerDeviceKey | fuzzimage::kTrailerResign;

template <typename T>
void put(Bytes &bytes, size_t at, T value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Trailer offset of directory entry k's field (0 type, 4 offset, 8 len).
size_t entry_field(const Bytes &bytes, int k, size_t field)
{
    return bytes.size() - IMAGE_TAIL_LEN + offsetof(image_tail, sections) +
           static_cast<size_t>(k) * sizeof(section_entry) + field;
}

// Images signed with the test seed, for a device holding the test key, and
// images that such a device must refuse.
void signed_image_seeds(const Block &settings)
{
    const imgbuild::Seed seed = imgbuild::test_seed(fuzzimage::kDeviceKeySeed);
    const Image flash_one = with({imgbuild::flash("/dev/mtd0", imgbuild::pattern(0x1800, 40))});
    const Image mixed =
        with({imgbuild::flash("/dev/mtd2", imgbuild::pattern(0xA00, 41)), settings,
              imgbuild::flash("/dev/mtd0", imgbuild::pattern(0x1000, 42)), imgbuild::skipped("bootloader")});

    // signed for the device: applied
    save("image", "signed-flash-one", imgbuild::sign(with_bits(imgbuild::build(flash_one), kKey), seed));
    save("image", "signed-flash-files-skip", imgbuild::sign(with_bits(imgbuild::build(mixed), kKey), seed));
    save("image", "signed-no-callback",
         imgbuild::sign(with_bits(imgbuild::build(flash_one), kKey | fuzzimage::kTrailerNoCallback), seed));
    save("image", "signed-files-only", imgbuild::sign(with_bits(imgbuild::build(with({settings})), kKey), seed));
    // signed again by the target before every run: mutations stay signed
    save("image", "resigned-flash-one", imgbuild::sign(with_bits(imgbuild::build(flash_one), kKeyResign), seed));
    save("image", "resigned-flash-files-skip", imgbuild::sign(with_bits(imgbuild::build(mixed), kKeyResign), seed));
    {
        Image bad = flash_one;
        bad.table_len = 88 * 1000;
        save("image", "resigned-table-past-end", imgbuild::sign(with_bits(imgbuild::build(bad), kKeyResign), seed));
    }
    // a device without the key ignores the signature
    save("image", "signed-no-key", imgbuild::sign(imgbuild::build(mixed), seed));
    {
        // the signature section is the sixth entry, the last one read; count
        // says 7, and the seventh would lie past the trailer
        Image image = flash_one;
        image.sections_before = {{0x2222, 0, 0x10}, {0x3333, 0x10, 0x10}, {0x4444, 0, 0}, {0x5555, 0, 0}};
        Bytes bytes = imgbuild::sign(with_bits(imgbuild::build(image), kKey), seed);
        put<int32_t>(bytes, bytes.size() - IMAGE_TAIL_LEN + offsetof(image_tail, count), 7);
        imgbuild::resign(bytes, seed);
        save("image", "signed-sixth-entry-count-seven", bytes);
    }

    // refused by a device holding the key
    save("image", "unsigned-with-key", with_bits(imgbuild::build(flash_one), kKey));
    {
        Bytes bytes = imgbuild::sign(with_bits(imgbuild::build(mixed), kKey), seed);
        bytes[0x10] ^= 0x40; // a byte of the first flash block
        save("image", "signed-tampered-data", bytes);
        bytes[0x10] ^= 0x40;
        bytes[bytes.size() - IMAGE_TAIL_LEN + 1] ^= 1; // an uninterpreted trailer byte
        save("image", "signed-tampered-trailer", bytes);
    }
    save("image", "signed-other-key",
         imgbuild::sign(with_bits(imgbuild::build(flash_one), kKey),
                        imgbuild::test_seed(fuzzimage::kDeviceKeySeed + 1)));
    {
        // two signature sections, one of which verifies: the second (it
        // signs the first), or, with the resign bit, the first, which the
        // target signs again
        Bytes twice = imgbuild::sign(imgbuild::sign(with_bits(imgbuild::build(flash_one), kKey), seed), seed);
        save("image", "signed-twice", twice);
        twice[twice.size() - IMAGE_TAIL_LEN] |= fuzzimage::kTrailerResign;
        save("image", "signed-twice-resigned", twice);
    }
    {
        // the signature entry's len 0x3c, then 0x80: bytes unchanged
        Bytes bytes = imgbuild::sign(with_bits(imgbuild::build(flash_one), kKey), seed);
        int k = 1; // the block table is entry 0
        put<uint32_t>(bytes, entry_field(bytes, k, 8), 0x3c);
        save("image", "signed-len-60", bytes);
        put<uint32_t>(bytes, entry_field(bytes, k, 8), 0x80);
        save("image", "signed-len-128", bytes);
        // well sized, but reaching into the trailer, then wrapping
        put<uint32_t>(bytes, entry_field(bytes, k, 8), 64);
        put<uint32_t>(bytes, entry_field(bytes, k, 4), static_cast<uint32_t>(bytes.size() - IMAGE_TAIL_LEN - 63));
        save("image", "signed-into-trailer", bytes);
        put<uint32_t>(bytes, entry_field(bytes, k, 4), 0xFFFFFFF0u);
        save("image", "signed-offset-wraps", bytes);
    }
    {
        // the signature entry is the sixth, but count says 5: never read
        Image image = flash_one;
        image.sections_before = {{0x2222, 0, 0x10}, {0x3333, 0x10, 0x10}, {0x4444, 0, 0}, {0x5555, 0, 0}};
        Bytes bytes = imgbuild::sign(with_bits(imgbuild::build(image), kKeyResign), seed);
        put<int32_t>(bytes, bytes.size() - IMAGE_TAIL_LEN + offsetof(image_tail, count), 5);
        save("image", "signature-entry-not-read", bytes);
    }
}

// Signed images with a manifest, for a device with the test key, and with
// the family bit for one with a family and a version floor as well.
void manifest_seeds()
{
    const imgbuild::Seed seed = imgbuild::test_seed(fuzzimage::kDeviceKeySeed);
    const Image flash_one = with({imgbuild::flash("/dev/mtd0", imgbuild::pattern(0x1800, 43))});
    constexpr uint8_t kFamilyResign = kKeyResign | fuzzimage::kTrailerFamily;
    auto made_for = [&](const std::string &compatible, uint64_t version, uint8_t bits) {
        return imgbuild::sign(imgbuild::add_manifest(with_bits(imgbuild::build(flash_one), bits), compatible, version),
                              seed);
    };
    save("image", "manifest-no-family", made_for("other-board", 1, kKeyResign));
    save("image", "manifest-family-newer", made_for(fuzzimage::kFamily, fuzzimage::kFloor + 1, kFamilyResign));
    save("image", "manifest-family-equal", made_for(fuzzimage::kFamily, fuzzimage::kFloor, kFamilyResign));
    save("image", "manifest-family-older", made_for(fuzzimage::kFamily, fuzzimage::kFloor - 1, kFamilyResign));
    save("image", "manifest-family-other-board", made_for("other-board", fuzzimage::kFloor, kFamilyResign));
    save("image", "no-manifest-family", imgbuild::sign(with_bits(imgbuild::build(flash_one), kFamilyResign), seed));
    {
        // accepted by family and floor, refused by the container: the floor
        // is not touched either
        Image bad = flash_one;
        bad.table_len = 88 * 1000;
        save("image", "manifest-family-newer-table-past-end",
             imgbuild::sign(imgbuild::add_manifest(with_bits(imgbuild::build(bad), kFamilyResign), fuzzimage::kFamily,
                                                   fuzzimage::kFloor + 1),
                            seed));
    }
    {
        // a name byte after the end, and a manifest of 71 bytes
        Bytes payload = imgbuild::manifest_bytes(fuzzimage::kFamily, 9);
        payload[50] = 'x';
        save("image", "manifest-byte-after-name",
             imgbuild::sign(imgbuild::add_section(with_bits(imgbuild::build(flash_one), kFamilyResign),
                                                  SECTION_TYPE_MANIFEST, payload),
                            seed));
        save("image", "manifest-len-71",
             imgbuild::sign(imgbuild::add_section(with_bits(imgbuild::build(flash_one), kKeyResign),
                                                  SECTION_TYPE_MANIFEST, payload, 71),
                            seed));
    }
}

void image_seeds()
{
    const std::vector<FileItem> install = {
        {"/mnt/mtd/app/hello", FILE_ENTRY_WRITE, text("hello world\n")},
        {"/mnt/mtd/app/empty", FILE_ENTRY_WRITE, {}},
        {"/mnt/mtd/old.bin", FILE_ENTRY_REMOVE},
        {"/mnt/mtd/keep", FILE_ENTRY_NOTHING},
        {"/mnt/mtd/odd", 3},
    };
    Block settings = file_set_block("install", install);

    // valid images
    save("image", "flash-one", imgbuild::build(with({imgbuild::flash("/dev/mtd0", imgbuild::pattern(0x1800, 1))})));
    save("image", "flash-small-erase",
         imgbuild::build(with({imgbuild::flash("/dev/mtd2", imgbuild::pattern(0x900, 2), 0x400)})));
    save("image", "flash-three",
         imgbuild::build(with({imgbuild::flash("/dev/mtd0", imgbuild::pattern(0x2000, 3)),
                               imgbuild::flash("/dev/mtd2", imgbuild::pattern(0x300, 4), 0x200),
                               imgbuild::flash("/dev/mtd1", imgbuild::pattern(0x100, 5))})));
    save("image", "flash-files-skip",
         imgbuild::build(
             with({imgbuild::flash("/dev/mtd2", imgbuild::pattern(0xA00, 6)), settings,
                   imgbuild::flash("/dev/mtd0", imgbuild::pattern(0x1000, 7)), imgbuild::skipped("bootloader")})));
    save("image", "flash-no-callback",
         without_callback(imgbuild::build(with({imgbuild::flash("/dev/mtd2", imgbuild::pattern(0x600, 8))}))));
    save("image", "files-only", imgbuild::build(with({settings})));
    save("image", "skipped-only", imgbuild::build(with({imgbuild::skipped("bootloader")})));
    save("image", "empty-table", imgbuild::build(Image{}));
    {
        Image image = with({imgbuild::flash("/dev/mtd0", imgbuild::pattern(0x200, 9))});
        image.blocks.insert(image.blocks.begin(), imgbuild::flash("/dev/mtd0", {}));
        image.blocks.front().size = 0; // the end marker comes first
        save("image", "end-marker-first", imgbuild::build(image));
    }
    {
        Image image = with({imgbuild::flash("/dev/mtd3", imgbuild::pattern(0x300, 10))});
        image.sections_before = {{0x2222, 0, 0x10}, {0x3333, 0x10, 0x10}};
        image.sections_after = {{0x1111, 0, 0}};
        image.padding = 24;
        save("image", "table-third-section", imgbuild::build(image));
    }
    {
        Image image = with({imgbuild::flash("/dev/mtd0", imgbuild::pattern(0x100, 11))});
        image.end_marker = false;
        save("image", "no-end-marker", imgbuild::build(image));
    }
    {
        std::vector<Block> many;
        for (int k = 0; k < 12; k++)
            many.push_back(
                imgbuild::flash("/dev/mtd2", imgbuild::pattern(0x20, 20 + k), static_cast<uint32_t>(k) * 0x200));
        save("image", "flash-twelve", imgbuild::build(with(many)));
    }
    {
        // skipped blocks take shares of the progress range: the flash block's
        // span gets narrower than its count of erase blocks, then empty
        std::vector<Block> blocks = {imgbuild::flash("/dev/mtd2", imgbuild::pattern(0xC00, 30))};
        for (int k = 0; k < 20; k++)
            blocks.push_back(imgbuild::skipped("skip"));
        save("image", "span-narrower-than-erase-blocks", imgbuild::build(with(blocks)));
        blocks.insert(blocks.begin(), imgbuild::flash("/dev/mtd2", imgbuild::pattern(0x400, 31)));
        for (int k = 0; k < 75; k++)
            blocks.push_back(imgbuild::skipped("skip"));
        save("image", "span-empty", imgbuild::build(with(blocks)));
    }
    save("image", "flash-offset-unaligned",
         imgbuild::build(with({imgbuild::flash("/dev/mtd2", imgbuild::pattern(0x500, 32), 0x100)})));
    save("image", "flash-across-partition-end",
         imgbuild::build(with({imgbuild::flash("/dev/mtd2", imgbuild::pattern(0x600, 33), (16u << 20) - 0x200)})));
    // a plain file is no MTD device: MEMGETINFO fails
    save("image", "device-plain-file",
         imgbuild::build(with({imgbuild::flash("/image.bin", imgbuild::pattern(0x100, 34))})));
    save("image", "device-missing",
         imgbuild::build(with({imgbuild::flash("/dev/mtd9", imgbuild::pattern(0x100, 12))})));
    save("image", "files-parents",
         imgbuild::build(with({file_set_block("parents", {{"/mnt/mtd/a/b/c", FILE_ENTRY_WRITE, text("deep")},
                                                          {"/top", FILE_ENTRY_WRITE, text("root")},
                                                          {"relative/file", FILE_ENTRY_WRITE, text("rel")},
                                                          {"nofolder", FILE_ENTRY_WRITE, text("x")}})})));
    // a file set of removals and entries that do nothing: applied, whatever
    // the removals find; one whose first write entry names no folder: it
    // fails before any file-system call
    save("image", "files-remove-and-nothing",
         imgbuild::build(with({file_set_block("remove-and-nothing", {{"/mnt/mtd/gone", FILE_ENTRY_REMOVE},
                                                                     {"/", FILE_ENTRY_REMOVE},
                                                                     {"/mnt/mtd/keep", FILE_ENTRY_NOTHING},
                                                                     {"/mnt/mtd/odd", -7}})})));
    save("image", "files-write-no-folder",
         imgbuild::build(with({file_set_block("write-no-folder", {{"/mnt/mtd/gone", FILE_ENTRY_REMOVE},
                                                                  {"/top", FILE_ENTRY_WRITE, text("root")},
                                                                  {"/mnt/mtd/x", FILE_ENTRY_WRITE, text("x")}})})));
    save("image", "files-long-dir",
         imgbuild::build(
             with({file_set_block("long-dir", {{"/mnt/" + std::string(70, 'd') + "/f", FILE_ENTRY_WRITE, text("x")},
                                               {"/mnt/mtd/dir/", FILE_ENTRY_WRITE, text("y")}})})));

    signed_image_seeds(settings);
    manifest_seeds();

    // malformed images
    save("image", "short", Bytes(100, 0));
    save("image", "trailer-only", Bytes(IMAGE_TAIL_LEN, 0));
    {
        Image image = with({imgbuild::flash("/dev/mtd0", imgbuild::pattern(0x100, 13))});
        image.omit_table_section = true;
        save("image", "no-table-section", imgbuild::build(image));
        image.omit_table_section = false;
        image.table_len = 100;
        save("image", "table-len-100", imgbuild::build(image));
        image.table_len = 88 * 1000;
        save("image", "table-past-end", imgbuild::build(image));
        image.table_len.reset();
        image.table_offset = 0xFFFFFFF0u;
        save("image", "table-offset-wraps", imgbuild::build(image));
        image.table_offset.reset();
        image.section_count = 7;
        save("image", "count-seven", imgbuild::build(image));
        image.section_count = -1;
        save("image", "count-negative", imgbuild::build(image));
    }
    {
        Block b = imgbuild::flash("/dev/mtd0", imgbuild::pattern(0x100, 14));
        b.unterminated_name = true;
        save("image", "name-unterminated", imgbuild::build(with({b})));
        b.unterminated_name = false;
        b.usedsize = 0x10000;
        save("image", "flash-data-past-end", imgbuild::build(with({b})));
        b.usedsize.reset();
        b.image_offset = 0xFFFFFF00u;
        save("image", "flash-offset-wraps", imgbuild::build(with({b})));
    }
    {
        Block b = file_set_block("count-huge", {{"/mnt/mtd/x", FILE_ENTRY_WRITE, text("x")}}, 0x7FFFFFFF);
        save("image", "files-count-huge", imgbuild::build(with({b})));
        b = file_set_block("count-negative", {{"/mnt/mtd/x", FILE_ENTRY_WRITE, text("x")}}, -5);
        save("image", "files-count-negative", imgbuild::build(with({b})));
        b = file_set_block("entries-past-end", {{"/mnt/mtd/x", FILE_ENTRY_WRITE, text("x")}}, 40);
        save("image", "files-entries-past-end", imgbuild::build(with({b})));
        FileItem unterminated{"/mnt/mtd/x", FILE_ENTRY_REMOVE};
        unterminated.unterminated_path = true;
        b = file_set_block("path-unterminated", {unterminated});
        save("image", "files-path-unterminated", imgbuild::build(with({b})));
        FileItem past{"/mnt/mtd/x", FILE_ENTRY_WRITE, text("abc")};
        past.len = 0x100000;
        b = file_set_block("contents-past-end", {past});
        save("image", "files-contents-past-end", imgbuild::build(with({b})));
        FileItem wraps{"/mnt/mtd/x", FILE_ENTRY_WRITE, text("abc")};
        wraps.data_offset = 0xFFFFFFF0u;
        wraps.len = 0x20;
        b = file_set_block("contents-offset-wraps", {wraps});
        save("image", "files-contents-offset-wraps", imgbuild::build(with({b})));
        b = imgbuild::files("settings", install);
        b.image_offset = 0xFFFFFFFEu;
        save("image", "files-block-past-end", imgbuild::build(with({b})));
    }
}

void frame_seeds()
{
    const std::vector<std::pair<const char *, Bytes>> frames = {
        {"mouse3", {0x88, 0x80, 0x01, 0x02, 0x03, 0x00, 0x08}},
        {"mouse4", {0x88, 0x90, 0x01, 0x02, 0x03, 0x04, 0x1C}},
        {"key1", {0x88, 0x08, 0x12, 0x34, 0x00, 0x00, 0xA6}},
        {"key2", {0x88, 0x09, 0x12, 0x34, 0x00, 0x00, 0xA7}},
        {"data", {0x88, 0x10, 0xAB, 0xCD, 0x00, 0x00, 0xFE}},
        {"bad-check", {0x88, 0x80, 0x01, 0x02, 0x03, 0x00, 0x09}},
        {"bad-head", {0x89, 0x80, 0x01, 0x02, 0x03, 0x00, 0x08}},
        {"other-kind", {0x88, 0x42, 0x00, 0x00, 0x00, 0x00, 0xCA}},
    };
    for (const auto &f : frames)
        save("report_frame", f.first, f.second);
}

} // namespace

// fuzz_stream's inputs: its option byte (fuzz_stream.cpp), then the stream.
void save_stream(const std::string &name, uint8_t options, const Bytes &stream)
{
    Bytes input{options};
    input.insert(input.end(), stream.begin(), stream.end());
    save("stream", name, input);
}

void stream_seeds(const Block &settings)
{
    constexpr uint8_t kPiece7 = 4, kPiece1 = 1, kStreamKey = 0x08, kRedigest = 0x10, kResign = 0x20, kInterrupt = 0x40;
    const imgbuild::Seed seed = imgbuild::test_seed(1);
    imgbuild::Stream plain;
    plain.chunk_size = 4096;
    plain.blocks = {imgbuild::flash("/dev/mtd0", imgbuild::pattern(5000, 50)), imgbuild::skipped("bootloader"),
                    settings, imgbuild::flash("/dev/mtd1", Bytes(3000, 0xA5), 0x10000)};
    const Bytes raw = imgbuild::build_stream(plain);
    save_stream("raw", 0, raw);
    save_stream("raw-pieces-of-7", kPiece7, raw);
    save_stream("raw-interrupted", kPiece1 | kInterrupt, raw);
    save_stream("raw-flipped-chunk-1", 0, imgbuild::flip_chunk_byte(raw, 1, 9));
    save_stream("raw-swapped", 0, imgbuild::swap_chunks(raw, 0, 1));
    save_stream("raw-cut", 0, imgbuild::cut_at_chunk(raw, 2, 20));
    save_stream("empty", 0, imgbuild::build_stream(imgbuild::Stream{{}, {}, 4096, 0, {}, {}, {}}));

    imgbuild::Stream signed_stream = plain;
    signed_stream.manifest = imgbuild::manifest_bytes("fuzz-board", 6);
    signed_stream.seed = seed;
    save_stream("signed-key", kStreamKey, imgbuild::build_stream(signed_stream));
    save_stream("signed-no-key", 0, imgbuild::build_stream(signed_stream));
    save_stream("signed-key-resigned", kStreamKey | kRedigest | kResign, imgbuild::build_stream(signed_stream));
#ifdef UPDATER_ZSTD
    imgbuild::Stream packed = signed_stream;
    packed.zstd_level = 3;
    const Bytes zstd = imgbuild::build_stream(packed);
    save_stream("zstd-key", kStreamKey, zstd);
    save_stream("zstd-key-resigned", kStreamKey | kRedigest | kResign | kPiece7, zstd);
    save_stream("zstd-redigested", kRedigest,
                imgbuild::build_stream(imgbuild::Stream{plain.blocks, {}, 4096, 19, {}, {}, {}}));
    // a verified frame whose window is above the chunk size
    imgbuild::Stream wide = plain;
    wide.stored[0] = {STREAM_ENCODING_ZSTD, Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38, 0x01, 0x00, 0x00}};
    save_stream("zstd-wide-window", kRedigest, imgbuild::build_stream(wide));
#endif
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds OUTDIR\n");
        return 2;
    }
    g_out = argv[1];
    make_dir(g_out);
    for (const char *kind : {"image", "file_set", "report_frame", "stream"})
        make_dir(g_out + "/" + kind);
    image_seeds();
    frame_seeds();
    stream_seeds(imgbuild::files("settings", {FileItem("/mnt/mtd/etc/motd", FILE_ENTRY_WRITE, text("streamed")),
                                              FileItem("/mnt/mtd/old.bin", FILE_ENTRY_REMOVE)}));
    return 0;
}
