// stream_cases DIR: writes the streams of the stream reader's check on both C
// libraries (stream_check.cpp) with the image builder (its own reading of
// the format and the distribution's libzstd): NAME.stream, and NAME.expect,
// what stream_check must print for it: one line per chunk the reader hands
// out (its data from the builder's data space, hashed as stream_check
// hashes it), then the reader's refusal line, if any, then the end; and for
// the signed streams NAME.pub, the device's key. Exit status 0, or 1 after a
// message.
#include "image_builder.h"
#include "image_stream.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using imgbuild::Bytes;

const uint32_t kChunk = 4096;

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.good())
        std::fprintf(stderr, "stream_cases: cannot write %s\n", path.c_str());
    return out.good();
}

// FNV-1a, 32 bits: what stream_check prints of each chunk.
uint32_t fnv1a(const uint8_t *p, size_t len)
{
    uint32_t h = 2166136261u;
    for (size_t k = 0; k < len; k++)
        h = (h ^ p[k]) * 16777619u;
    return h;
}

// The lines of the first `chunks` chunks of this data space, then `last`.
std::string expect(const Bytes &data, uint32_t chunk_size, size_t chunks, const std::string &last)
{
    std::string out;
    char line[96];
    for (size_t k = 0; k < chunks; k++) {
        const size_t at = k * chunk_size, len = std::min<size_t>(chunk_size, data.size() - at);
        std::snprintf(line, sizeof line, "chunk %zu at 0x%zx: %zu bytes, fnv1a 0x%08x\n", k, at, len,
                      fnv1a(data.data() + at, len));
        out += line;
    }
    return out + last;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: stream_cases DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const imgbuild::Seed seed = imgbuild::test_seed(1);
    imgbuild::Stream base;
    base.chunk_size = kChunk;
    base.blocks = {
        imgbuild::flash("/dev/mtd0", imgbuild::pattern(9000, 1)),
        imgbuild::flash("/dev/mtd1", Bytes(12000, 0x5a), 0x10000), imgbuild::skipped("bootloader"),
        imgbuild::files("settings", {imgbuild::FileItem("/mnt/mtd/etc/motd", FILE_ENTRY_WRITE, Bytes(600, 'm'))})};
    const Bytes data = imgbuild::stream_data(base.blocks, nullptr);
    const size_t chunks = (data.size() + kChunk - 1) / kChunk;
    const std::string end = "end: 0\n", refused = "end: -1\n";

    struct Case {
        std::string name;
        Bytes stream;
        std::string expect;
        bool key = false; // the device holds the key of seed
    };
    std::vector<Case> cases;
    cases.push_back({"raw", imgbuild::build_stream(base), expect(data, kChunk, chunks, end)});
#ifdef UPDATER_ZSTD
    imgbuild::Stream packed = base;
    packed.zstd_level = 19;
    packed.manifest = imgbuild::manifest_bytes("board-a", 3);
    packed.seed = seed;
    const Bytes zstd = imgbuild::build_stream(packed);
    cases.push_back({"zstd_signed", zstd, expect(data, kChunk, chunks, end), true});
    cases.push_back({"flipped", imgbuild::flip_chunk_byte(zstd, 3, 2),
                     expect(data, kChunk, 3, "error of image: chunk 3 does not match its digest \n" + refused), true});
    cases.push_back(
        {"cut", imgbuild::cut_at_chunk(zstd, 2, 30),
         expect(data, kChunk, 2,
                "error of image: stream ends at byte " +
                    std::to_string(imgbuild::stream_layout(zstd).chunk_at[2] + 30) + ", inside chunk 2 (18 of its " +
                    std::to_string(imgbuild::stream_layout(zstd).stored_len[2]) + " bytes) \n" + refused),
         true});
#ifdef UPDATER_SIGNATURES
    imgbuild::Stream other = packed;
    other.seed = imgbuild::test_seed(2);
    cases.push_back({"other_key", imgbuild::build_stream(other),
                     "error of image: stream header signature does not verify against the device key \nopen: -1\n",
                     true});
#endif
    // a verified frame of chunk 1 whose window (2^17) is above the chunk size
    imgbuild::Stream wide = base;
    wide.stored[1] = {STREAM_ENCODING_ZSTD, Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38, 0x03, 0x80, 0x00, 0x5a}};
    cases.push_back(
        {"wide_window", imgbuild::build_stream(wide),
         expect(data, kChunk, 1,
                "error of image: chunk 1: zstd window of 131072 bytes, above the chunk size 4096 \n" + refused)});
#endif
    for (const Case &c : cases)
        if (!write_file(dir + "/" + c.name + ".stream", std::string(c.stream.begin(), c.stream.end())) ||
            !write_file(dir + "/" + c.name + ".expect", c.expect) ||
            (c.key && !write_file(dir + "/" + c.name + ".pub", imgbuild::key_hex(imgbuild::public_key(seed)) + "\n")))
            return 1;
    return 0;
}
