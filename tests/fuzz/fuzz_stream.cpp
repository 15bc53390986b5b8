// fuzz_stream: the input's first byte picks how the stream is fed and what
// the device holds; the rest is the stream, read by the product's stream
// reader (image_stream) as an engine reads it: stream_open, then
// stream_next_chunk until it returns 0 or -1.
//
// The target judges the stream by its own reading of the format
// (docs/image-format.md#streamed-images; no product function, only
// libsodium's hashes and signatures and zstd's frame-header parser and
// decoder), and the reader must agree exactly:
//  - a header the target refuses: stream_open gives -1;
//  - one it accepts: stream_open gives 0 and key_installed says whether the
//    device holds the key; then exactly the chunks the target accepts come
//    out, in order, each with the bytes the target decodes from it, its
//    index and its data-space offset; then 0 when the target accepts the
//    trailer and the end of the stream, -1 otherwise;
//  - the reader never reads past the input, and every later call gives the
//    same 0 or -1.
//
// Option bits (the first byte):
//  0..2  the pieces reads hand out: as asked, 1, 2, 3, 7, 13, 64 or 4096 bytes
//  3     the device key (imgbuild::test_seed(1)'s public key) is installed
//  4     the target first recomputes every chunk digest it can find in the
//        header (so hostile chunks reach the frame checks and the decoder)
//  5     the target then signs the header with the test seed (when its flags
//        say signed), so mutated headers get past the signature
//  6     every other read is interrupted (EINTR)
#include "image_builder.h"
#include "image_stream.h"

#ifdef UPDATER_ZSTD
#define ZSTD_STATIC_LINKING_ONLY /* ZSTD_getFrameHeader */
#include <zstd.h>
#endif

#include <sodium/crypto_hash_sha256.h>
#include <sodium/crypto_hash_sha512.h>
#include <sodium/crypto_sign_ed25519.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using imgbuild::Bytes;

namespace
{

constexpr uint8_t kKey = 0x08, kRedigest = 0x10, kResign = 0x20, kInterrupt = 0x40;
const size_t kPieces[] = {0, 1, 2, 3, 7, 13, 64, 4096};

// a copy of the original standard error, which -close_fd_mask may close
int g_report_fd = 2;
std::string g_dir;
imgbuild::Seed g_seed;
imgbuild::PublicKey g_public;

// What the wrapped read serves.
int g_stream_fd = -1;
const uint8_t *g_input = nullptr;
size_t g_len = 0, g_at = 0, g_piece = 0;
bool g_interrupt = false;
unsigned g_reads = 0;

[[noreturn]] void fail(const std::string &what)
{
    std::string line = "fuzz_stream: " + what + "\n";
    if (write(g_report_fd, line.data(), line.size()) < 0)
        perror("fuzz_stream");
    abort();
}

uint32_t u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// ---- the target's own reading of the format ----

struct Judged {
    bool header = false;        // stream_open must succeed
    bool key = false;           // and report the key installed
    std::vector<Bytes> chunks;  // then these chunks, in order
    std::vector<uint32_t> offs; // at these data-space offsets
    bool end = false;           // then 0 (else -1)
};

bool compatible_ok(const uint8_t *name)
{
    size_t end = 0;
    while (end < 64 && name[end])
        end++;
    if (end == 0 || end == 64)
        return false;
    for (size_t k = 0; k < end; k++)
        if (name[k] < 0x20 || name[k] > 0x7e)
            return false;
    for (size_t k = end; k < 64; k++)
        if (name[k])
            return false;
    return true;
}

Judged judge(const uint8_t *s, size_t n, bool key)
{
    Judged j;
    if (n < 48 || std::memcmp(s, "IUSTREAM", 8) != 0)
        return j;
    const uint32_t format = u32(s + 8), header_len = u32(s + 12), flags = u32(s + 16), cs = u32(s + 20),
                   chunk_count = u32(s + 24), block_count = u32(s + 28), data_len = u32(s + 32), digest = u32(s + 36);
    if (format != 1 || digest != 1 || (flags & ~7u) || u32(s + 40) || u32(s + 44))
        return j;
    if (cs < 4096 || cs > (1u << 20) || (cs & (cs - 1)) || block_count > 256)
        return j;
    if (uint64_t(chunk_count) != (uint64_t(data_len) + cs - 1) / cs)
        return j;
    const uint64_t manifest = (flags & 1) ? 72 : 0, signature = (flags & 2) ? 64 : 0;
    const uint64_t want = 48 + manifest + 88ull * block_count + 32ull * chunk_count + signature;
    if (want > 131072 || header_len != want)
        return j;
#ifndef UPDATER_ZSTD
    if (flags & 4)
        return j;
#endif
    if (n < header_len)
        return j;
#ifdef UPDATER_SIGNATURES
    if (key) {
        if (!(flags & 2))
            return j;
        uint8_t message[80];
        std::memcpy(message, "stream header v1", 16);
        crypto_hash_sha512(message + 16, s, header_len - 64);
        if (crypto_sign_ed25519_verify_detached(s + header_len - 64, message, sizeof message, g_public.data()) != 0)
            return j;
        if ((flags & 1) && !compatible_ok(s + 48))
            return j;
        j.key = true;
    }
#else
    (void)key;
#endif
    const uint8_t *table = s + 48 + manifest;
    uint64_t at = 0;
    for (uint32_t k = 0; k < block_count; k++) {
        const uint8_t *d = table + 88ull * k;
        if (!std::memchr(d, 0, 64) || u32(d + 64) == 0 || u32(d + 80) != at)
            return j;
        const uint32_t type = u32(d + 68), used = u32(d + 76);
        if ((type == 1 && used < 4) || (type == 0x1112 && used != 0))
            return j;
        at += used;
    }
    if (at != data_len)
        return j;
    j.header = true;

    const uint8_t *digests = table + 88ull * block_count;
    size_t pos = header_len;
    for (uint32_t k = 0; k < chunk_count; k++) {
        const uint32_t raw = uint32_t(std::min<uint64_t>(cs, uint64_t(data_len) - uint64_t(k) * cs));
        if (n - pos < 12)
            return j;
        const uint32_t index = u32(s + pos), encoding = u32(s + pos + 4), stored = u32(s + pos + 8);
        if (index != k)
            return j;
        if (encoding == 0 ? stored != raw : encoding != 1 || !(flags & 4) || stored == 0 || stored > cs)
            return j;
        if (n - pos - 12 < stored)
            return j;
        uint8_t sum[32];
        crypto_hash_sha256(sum, s + pos, 12 + size_t(stored));
        if (std::memcmp(sum, digests + 32ull * k, 32) != 0)
            return j;
        const uint8_t *src = s + pos + 12;
        Bytes data;
        if (encoding == 0) {
            data.assign(src, src + stored);
        } else {
#ifdef UPDATER_ZSTD
            ZSTD_frameHeader frame;
            if (ZSTD_getFrameHeader(&frame, src, stored) != 0 || frame.frameType != ZSTD_frame ||
                frame.windowSize > cs ||
                (frame.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && frame.frameContentSize != raw) ||
                ZSTD_findFrameCompressedSize(src, stored) != stored)
                return j;
            data.resize(raw);
            const size_t got = ZSTD_decompress(data.data(), raw, src, stored);
            if (ZSTD_isError(got) || got != raw)
                return j;
#else
            return j;
#endif
        }
        j.chunks.push_back(data);
        j.offs.push_back(k * cs);
        pos += 12 + size_t(stored);
    }
    image_tail tail;
    std::memset(&tail, 0, sizeof tail);
    tail.count = 1;
    tail.sections[0] = {0x2530, 0, header_len};
    j.end = n - pos == sizeof tail && std::memcmp(s + pos, &tail, sizeof tail) == 0;
    return j;
}

// ---- making mutated inputs get further ----

void redigest(Bytes &stream)
{
    try {
        imgbuild::redigest_stream(stream);
    } catch (const std::exception &) {
        // a header or a chunk that cannot be walked: left as it is
    }
}

void resign(Bytes &stream)
{
    try {
        imgbuild::resign_stream(stream, g_seed);
    } catch (const std::exception &) {
    }
}

} // namespace

extern "C" ssize_t __real_read(int fd, void *buf, size_t len);

// The stream's descriptor hands out the input in pieces; every other read is
// passed on.
extern "C" ssize_t __wrap_read(int fd, void *buf, size_t len)
{
    if (fd != g_stream_fd)
        return __real_read(fd, buf, len);
    if (g_interrupt && (g_reads++ & 1)) {
        errno = EINTR;
        return -1;
    }
    size_t n = std::min(len, g_len - g_at);
    if (g_piece)
        n = std::min(n, g_piece);
    if (n == 0)
        return 0;
    std::memcpy(buf, g_input + g_at, n);
    g_at += n;
    return static_cast<ssize_t>(n);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int fd = fcntl(2, F_DUPFD_CLOEXEC, 10);
    if (fd >= 0)
        g_report_fd = fd;
    char dir[] = "/dev/shm/fuzz_stream.XXXXXX";
    if (!mkdtemp(dir))
        fail("no scratch folder");
    g_dir = dir;
    g_seed = imgbuild::test_seed(1);
    g_public = imgbuild::public_key(g_seed);
    // a descriptor of its own that nothing else reads
    g_stream_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (g_stream_fd < 0)
        fail("no descriptor for the stream");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t options = data[0];
    Bytes stream(data + 1, data + size);
    if (options & kRedigest)
        redigest(stream);
    if (options & kResign)
        resign(stream);
    const bool key = options & kKey;
    const std::string key_path = g_dir + "/ed25519.pub", compatible = g_dir + "/compatible",
                      floor = g_dir + "/image_floor";
    unlink(key_path.c_str());
    if (key) {
        const std::string text = imgbuild::key_hex(g_public) + "\n";
        FILE *f = std::fopen(key_path.c_str(), "w");
        if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0)
            fail("cannot write the key file");
    }
    const Judged expected = judge(stream.data(), stream.size(), key);

    g_input = stream.data();
    g_len = stream.size();
    g_at = 0;
    g_piece = kPieces[options & 7];
    g_interrupt = options & kInterrupt;
    g_reads = 0;
    const stream_device device = {key_path.c_str(), compatible.c_str(), floor.c_str()};
    stream_reader r;
    const int opened = stream_open(&r, g_stream_fd, &device);
    if (opened != (expected.header ? 0 : -1))
        fail("stream_open gave " + std::to_string(opened) + " for a header the target " +
             (expected.header ? "accepts" : "refuses"));
    if (opened == 0) {
#ifdef UPDATER_SIGNATURES
        if (r.key_installed != (expected.key ? 1 : 0))
            fail("key_installed disagrees");
#endif
        // buffers of exactly the chunk size, so that a write past one shows
        std::vector<uint8_t> out(r.head.chunk_size), stored(r.head.chunk_size);
        stream_chunk chunk;
        size_t k = 0;
        int got;
        while ((got = stream_next_chunk(&r, out.data(), stored.data(), &chunk)) == 1) {
            if (k >= expected.chunks.size())
                fail("chunk " + std::to_string(k) + " delivered, which the target refuses");
            if (chunk.index != k || chunk.offset != expected.offs[k] || chunk.len != expected.chunks[k].size() ||
                std::memcmp(chunk.data, expected.chunks[k].data(), chunk.len) != 0)
                fail("chunk " + std::to_string(k) + " is not what the target decodes");
            k++;
        }
        if (k != expected.chunks.size())
            fail("only " + std::to_string(k) + " of the " + std::to_string(expected.chunks.size()) +
                 " chunks the target accepts were delivered");
        if (got != (expected.end ? 0 : -1))
            fail("the end: " + std::to_string(got) + " where the target says " + (expected.end ? "0" : "-1"));
        if (stream_next_chunk(&r, out.data(), stored.data(), &chunk) != got)
            fail("a call after the end gave something else");
        stream_close(&r);
    }
    if (g_at > g_len)
        fail("read past the input");
#ifdef UPDATER_SIGNATURES
    abandon_image_floor();
#endif
    return 0;
}
