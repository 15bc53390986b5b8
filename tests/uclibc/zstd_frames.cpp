// zstd_frames DIR: writes the frames of tests/uclibc/zstd_cases.h with the
// distribution's libzstd (NAME.zst), and for the frames that decompress the
// original bytes (NAME.raw). Exit status 0, or 1 after a message.
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_frameHeaderSize
#include "zstd_cases.h"

#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

bool fail(const std::string &what)
{
    std::fprintf(stderr, "zstd_frames: %s\n", what.c_str());
    return false;
}

bool write_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out.good() || fail("cannot write " + path);
}

// Numbered lines of a few words: what a file set or a configuration holds.
Bytes text(size_t size)
{
    static const char *const words[] = {"partition", "erase", "block", "image", "panel", "version", "signature"};
    std::string s;
    for (unsigned line = 0; s.size() < size; ++line) {
        s += std::to_string(line) + ": " + words[line % 7] + " " + words[(line * 3 + 1) % 7] + " at 0x" +
             std::to_string(line * 4096) + "\n";
    }
    return Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(size));
}

Bytes random_bytes(size_t size)
{
    Bytes b(size);
    uint32_t x = 2463534242u;
    for (auto &c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<unsigned char>(x >> 24);
    }
    return b;
}

bool check(size_t r, const char *what)
{
    return !ZSTD_isError(r) || fail(std::string(what) + ": " + ZSTD_getErrorName(r));
}

// One frame with the size in its header (ZSTD_compress2 knows the input),
// a checksum, level 3.
bool whole_frame(const Bytes &in, Bytes &out)
{
    ZSTD_CCtx *c = ZSTD_createCCtx();
    out.resize(ZSTD_compressBound(in.size()));
    bool ok = check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3), "level") &&
              check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "checksum");
    size_t n = ok ? ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size()) : 0;
    ok = ok && check(n, "compress2");
    out.resize(ok ? n : 0);
    ZSTD_freeCCtx(c);
    return ok;
}

// One frame written as a stream, the content size unknown to the encoder:
// the header holds the window (2^window_log) and no content size.
bool stream_frame(const Bytes &in, int window_log, Bytes &out)
{
    ZSTD_CCtx *c = ZSTD_createCCtx();
    out.resize(ZSTD_compressBound(in.size()) + 64);
    ZSTD_outBuffer o = {out.data(), out.size(), 0};
    ZSTD_inBuffer i = {in.data(), in.size(), 0};
    bool ok = check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3), "level") &&
              check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log), "windowLog") &&
              check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "checksum");
    // The input first without its end (a single call with ZSTD_e_end would
    // tell the encoder the size), then the end.
    while (ok && i.pos < i.size) {
        ok = check(ZSTD_compressStream2(c, &o, &i, ZSTD_e_continue), "compressStream2");
    }
    size_t left = 1;
    while (ok && left != 0) {
        left = ZSTD_compressStream2(c, &o, &i, ZSTD_e_end);
        ok = check(left, "compressStream2");
    }
    out.resize(ok ? o.pos : 0);
    ZSTD_freeCCtx(c);
    if (ok && ZSTD_getFrameContentSize(out.data(), out.size()) != ZSTD_CONTENTSIZE_UNKNOWN) {
        return fail("a streamed frame names its content size");
    }
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zstd_frames DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const size_t chunk = ZSTD_CASE_CHUNK;
    const Bytes compressible = text(chunk);
    const Bytes incompressible = random_bytes(chunk);
    const Bytes over = text(chunk + 1);
    const Bytes large = text(4 * chunk);

    struct Made {
        const char *name;
        Bytes raw;
        Bytes zst;
    };
    std::vector<Made> made;
    Bytes z;
    bool ok = true;
    auto add = [&](const char *name, const Bytes &raw, bool frame_ok) {
        ok = ok && frame_ok;
        made.push_back({name, raw, z});
    };
    add("compressible", compressible, whole_frame(compressible, z));
    add("incompressible", incompressible, whole_frame(incompressible, z));
    add("empty", Bytes(), whole_frame(Bytes(), z));
    add("unknown_size", compressible, stream_frame(compressible, ZSTD_CASE_WINDOW_LOG_MAX, z));
    add("over_window", over, whole_frame(over, z));
    add("large_window", large, stream_frame(large, ZSTD_CASE_WINDOW_LOG_MAX + 1, z));
    if (!ok) {
        return 1;
    }

    Bytes good;
    if (!whole_frame(compressible, good)) {
        return 1;
    }
    const size_t header = ZSTD_frameHeaderSize(good.data(), good.size());
    if (ZSTD_isError(header) || good.size() < header + 3 + 100) {
        fail("the compressible frame is too short to corrupt");
        return 1;
    }
    z = good;
    z.back() ^= 0x01; // the last byte of the XXH64 checksum
    add("bad_checksum", Bytes(), true);
    z = good;
    z[header] |= 0x06; // block header: bit 0 last block, bits 1-2 type (3 is reserved)
    add("reserved_block", Bytes(), true);
    z.assign(good.begin(), good.end() - 100);
    add("truncated", Bytes(), true);
    // Magic number 0xFD2FB527 (format v0.7), then a header's worth of bytes.
    z = {0x27, 0xB5, 0x2F, 0xFD, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    add("legacy_v07", Bytes(), true);

    // Every case of the table is written, none besides.
    if (made.size() != ZSTD_CASE_COUNT) {
        fail("the table and the frames written differ");
        return 1;
    }
    for (size_t i = 0; i < made.size(); ++i) {
        if (std::string(made[i].name) != zstd_cases[i].name) {
            fail(std::string("frame ") + made[i].name + " is not the table's " + zstd_cases[i].name);
            return 1;
        }
        const std::string base = dir + "/" + made[i].name;
        if (!write_file(base + ".zst", made[i].zst)) {
            return 1;
        }
        if (zstd_cases[i].streaming == 0 && !write_file(base + ".raw", made[i].raw)) {
            return 1;
        }
    }
    std::printf("zstd_frames: %zu frames in %s (libzstd %s)\n", made.size(), dir.c_str(), ZSTD_versionString());
    return 0;
}
