/*
 * image_stream: the stream reader (see image_stream.h). The format:
 * docs/image-format.md#streamed-images.
 *
 * Every length and count read from the stream is bounded before it is used:
 * the fixed part of the header before the rest is read, the header's length
 * by STREAM_HEADER_MAX before it is allocated, a chunk's stored length by the
 * chunk size before its bytes are read. Bytes are handed on, decompressed or
 * parsed only after the digest that covers them matched.
 */
#include "image_stream.h"

#ifdef UPDATER_SIGNATURES
#include "image_signature.h"
#endif

#ifdef UPDATER_ZSTD
#define ZSTD_STATIC_LINKING_ONLY /* ZSTD_getFrameHeader */
#include <zstd.h>
#endif

#include <errno.h>
#include <poll.h>
#include <sodium/crypto_hash_sha256.h>
#include <sodium/crypto_hash_sha512.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The fixed part is read from the stream straight into struct stream_head, so the struct must be
// exactly 48 bytes with no padding, or the fields after the magic would be read from the wrong
// bytes.
static_assert(sizeof(struct stream_head) == STREAM_HEAD_LEN, "the fixed part of a stream header is 48 bytes");
// These offsets pin the layout byte for byte. check_head reports a nonzero reserved byte as byte
// 40 plus its index, which holds only while reserved starts at offset 40.
static_assert(offsetof(struct stream_head, format) == 8 && offsetof(struct stream_head, header_len) == 12 &&
                  offsetof(struct stream_head, flags) == 16 && offsetof(struct stream_head, chunk_size) == 20 &&
                  offsetof(struct stream_head, chunk_count) == 24 && offsetof(struct stream_head, block_count) == 28 &&
                  offsetof(struct stream_head, data_len) == 32 && offsetof(struct stream_head, digest_type) == 36 &&
                  offsetof(struct stream_head, reserved) == 40,
              "stream_head fields");
// stream_chunk_digest hashes the chunk head as raw bytes, so any padding in the struct would enter
// the digest and no chunk would match.
static_assert(sizeof(struct stream_chunk_head) == STREAM_CHUNK_HEAD_LEN, "a chunk's head is 12 bytes");
// Each entry of the header's digest table is STREAM_DIGEST_LEN bytes and is compared with memcmp
// against a SHA-256 output, so the two sizes must agree.
static_assert(crypto_hash_sha256_BYTES == STREAM_DIGEST_LEN, "SHA-256 digests are 32 bytes");
static_assert(STREAM_SIGNATURE_CONTEXT_LEN + crypto_hash_sha512_BYTES == STREAM_SIGNED_MESSAGE_LEN,
              "the signed message is the context and a SHA-512 digest");
// sizeof a string literal counts its terminating NUL, so 17 here means the context has 16
// characters.
static_assert(sizeof(STREAM_SIGNATURE_CONTEXT) == STREAM_SIGNATURE_CONTEXT_LEN + 1, "the context is 16 bytes");
/* The records inside the header stay 4-byte aligned: the block table starts
 * at 48 or 120. */
static_assert(STREAM_HEAD_LEN % 4 == 0 && IMAGE_MANIFEST_LEN % 4 == 0 && sizeof(struct block_desc) % 4 == 0,
              "aligned header records");

// A zeroed reader is STREAM_CLOSED. stream_read_header moves it to HEADER and then CHUNKS, finish
// sets DONE, and fail sets FAILED. stream_next_chunk reads only in CHUNKS, returns 0 in DONE and
// -1 in any other state.
enum stream_state { STREAM_CLOSED = 0, STREAM_HEADER, STREAM_CHUNKS, STREAM_DONE, STREAM_FAILED };

// Start is computed in 64 bits so that index times chunk_size cannot wrap. With data_len 10000 and
// chunk_size 4096, chunks 0 and 1 are 4096 bytes, chunk 2 starts at 8192 and holds the remaining
// 1808, and chunk 3 starts past the end and gets 0.
uint32_t stream_chunk_len(const struct stream_head *head, uint32_t index)
{
    uint64_t start = (uint64_t)index * head->chunk_size;

    if (start >= head->data_len)
        return 0;
    return head->data_len - start < head->chunk_size ? (uint32_t)(head->data_len - start) : head->chunk_size;
}

// The 12-byte head is hashed together with the stored bytes. A chunk whose index, encoding or
// stored length was altered, or that was moved to another place, therefore fails its digest even
// when its data is intact. stored must hold head->stored_len bytes.
void stream_chunk_digest(const struct stream_chunk_head *head, const uint8_t *stored, uint8_t digest[STREAM_DIGEST_LEN])
{
    crypto_hash_sha256_state state;

    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, (const uint8_t *)head, sizeof *head);
    crypto_hash_sha256_update(&state, stored, head->stored_len);
    crypto_hash_sha256_final(&state, digest);
}

// The signature is checked over this fixed-size message: the 16-byte context followed by the
// SHA-512 of the first signed_len bytes of the header. It is never checked over the header itself.
void stream_signed_message(const uint8_t *header, uint32_t signed_len, uint8_t message[STREAM_SIGNED_MESSAGE_LEN])
{
    /* the context's 16 characters, without the string's NUL */
    for (uint32_t k = 0; k < STREAM_SIGNATURE_CONTEXT_LEN; k++)
        message[k] = (uint8_t)STREAM_SIGNATURE_CONTEXT[k];
    crypto_hash_sha512(message + STREAM_SIGNATURE_CONTEXT_LEN, header, signed_len);
}

// This is the only trailer a stream may carry: one section of the stream-header type at offset 0
// with the header's length. Every other byte is zeroed by the memset so that finish can compare
// the two trailers with memcmp.
void stream_trailer(uint32_t header_len, struct image_tail *tail)
{
    memset(tail, 0, sizeof *tail);
    tail->count = 1;
    tail->sections[0].type = SECTION_TYPE_STREAM_HEADER;
    tail->sections[0].offset = 0;
    tail->sections[0].len = header_len;
}

/* The header's length as its counts and flags make it; 64 bits, so that no
 * count can wrap it. */
static uint64_t header_len_of(const struct stream_head *head)
{
    // The header's parts are added in the order the header holds them: fixed part, optional
    // manifest, block table, one digest per chunk, optional signature. For example, 2 blocks and 3
    // chunks with no flags give 48 + 2·sizeof(block_desc) + 96.
    uint64_t len = STREAM_HEAD_LEN + (uint64_t)head->block_count * sizeof(struct block_desc) +
                   (uint64_t)head->chunk_count * STREAM_DIGEST_LEN;

    if (head->flags & STREAM_FLAG_MANIFEST)
        len += IMAGE_MANIFEST_LEN;
    if (head->flags & STREAM_FLAG_SIGNED)
        len += STREAM_SIGNATURE_LEN;
    return len;
}

// Once the state is FAILED, later stream_next_chunk calls return -1 without reading. The -1 result
// lets callers write return fail(r).
static int fail(struct stream_reader *r)
{
    r->state = STREAM_FAILED;
    return -1;
}

/*
 * Reads len bytes from the stream, whatever pieces the pipe hands out and
 * whatever signals arrive. 0 when all came; otherwise -1 with *got the bytes
 * that did and errno 0 at the end of the stream, or the read's errno.
 */
static int read_bytes(struct stream_reader *r, void *buf, size_t len, size_t *got)
{
    uint8_t *to = (uint8_t *)buf;

    *got = 0;
    while (*got < len) {
        ssize_t n = read(r->fd, to + *got, len - *got);
        if (n > 0) {
            *got += (size_t)n;
            // position counts every byte taken from the descriptor, so error lines can name the
            // byte offset where reading stopped.
            r->position += (uint64_t)n;
            continue;
        }
        // A read of 0 is the end of the stream. errno is cleared so that report_short and finish
        // can tell a clean end from a read error.
        if (n == 0) {
            errno = 0;
            return -1;
        }
        if (errno == EINTR)
            continue;
        // poll waits with no timeout. If poll itself fails with anything other than EINTR, the
        // loop falls through to return -1 with poll's errno.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            /* a descriptor left non-blocking: wait for the next piece */
            struct pollfd wait = {r->fd, POLLIN, 0};
            if (poll(&wait, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        return -1;
    }
    return 0;
}

/* The line for a read that stopped short: a failed read, or the end of the
 * stream where what names the piece that was cut. */
static int report_short(struct stream_reader *r, const char *what)
{
    // errno must still be the one read_bytes left, because 0 here means the stream ended and
    // anything else means the read failed.
    if (errno != 0)
        printf("error of image: stream cannot be read at byte %llu: %s \n", (unsigned long long)r->position,
               strerror(errno));
    else
        printf("error of image: stream ends at byte %llu, %s \n", (unsigned long long)r->position, what);
    return fail(r);
}

// For a power of two, size & (size - 1) clears its only set bit and gives 0. For example, 65536 &
// 65535 = 0, but 49152 & 49151 = 32768, so 49152 is refused.
static int chunk_size_valid(uint32_t size)
{
    return size >= STREAM_CHUNK_MIN && size <= STREAM_CHUNK_MAX && (size & (size - 1)) == 0;
}

/* The fixed part's own checks, before anything else is read. */
static int check_head(struct stream_reader *r)
{
    const struct stream_head *head = &r->head;
    uint64_t chunks_needed, header_len;

    // The magic is checked first, so input that is not a stream at all is reported as such before
    // any other field is interpreted.
    if (memcmp(head->magic, STREAM_MAGIC, STREAM_MAGIC_LEN) != 0) {
        printf("error of image: not a stream: its first 8 bytes are not \"%s\" \n", STREAM_MAGIC);
        return fail(r);
    }
    if (head->format != STREAM_FORMAT) {
        printf("error of image: stream format %u; this updater reads format %u \n", head->format, STREAM_FORMAT);
        return fail(r);
    }
    if (head->digest_type != STREAM_DIGEST_SHA256) {
        printf("error of image: stream digest type %u; this updater knows %u (SHA-256) \n", head->digest_type,
               STREAM_DIGEST_SHA256);
        return fail(r);
    }
    if (head->flags & ~STREAM_FLAGS_KNOWN) {
        printf("error of image: stream header flags 0x%x: unknown flags 0x%x \n", head->flags,
               head->flags & ~STREAM_FLAGS_KNOWN);
        return fail(r);
    }
    // All reserved bytes must be zero. They are numbered from byte 40 in the message, matching the
    // fixed layout.
    for (size_t k = 0; k < sizeof head->reserved; k++) {
        if (head->reserved[k] != 0) {
            printf("error of image: stream header byte %u is 0x%02x, not 0 \n", (unsigned)(40 + k), head->reserved[k]);
            return fail(r);
        }
    }
    if (!chunk_size_valid(head->chunk_size)) {
        printf("error of image: stream chunk size %u: not a power of two from %u to %u \n", head->chunk_size,
               STREAM_CHUNK_MIN, STREAM_CHUNK_MAX);
        return fail(r);
    }
    if (head->block_count > STREAM_BLOCKS_MAX) {
        printf("error of image: stream of %u blocks, more than %u \n", head->block_count, STREAM_BLOCKS_MAX);
        return fail(r);
    }
    // This is a ceiling division in 64 bits so that data_len + chunk_size - 1 cannot wrap. 10000
    // bytes in 4096-byte chunks give (10000 + 4095) / 4096 = 3 chunks, and data_len 0 gives 0
    // chunks.
    chunks_needed = ((uint64_t)head->data_len + head->chunk_size - 1) / head->chunk_size;
    if (head->chunk_count != chunks_needed) {
        printf("error of image: stream of %u chunks, but 0x%x bytes of data make %u chunks of %u bytes \n",
               head->chunk_count, head->data_len, (unsigned)chunks_needed, head->chunk_size);
        return fail(r);
    }
    // The length is computed in 64 bits and bounded before it is compared with the 32-bit
    // header_len field or allocated. A huge block_count or chunk_count is refused here rather than
    // wrapping.
    header_len = header_len_of(head);
    if (header_len > STREAM_HEADER_MAX) {
        printf("error of image: stream header of %llu bytes, more than %u \n", (unsigned long long)header_len,
               STREAM_HEADER_MAX);
        return fail(r);
    }
    // The stored length must equal the computed one. The buffer stream_read_header allocates then
    // exactly covers the manifest, block table, digest table and signature that its pointers are
    // set into.
    if (head->header_len != header_len) {
        printf("error of image: stream header length %u, but its counts and flags make %u \n", head->header_len,
               (unsigned)header_len);
        return fail(r);
    }
#ifndef UPDATER_ZSTD
    // A build without zstd refuses a stream that announces compressed chunks here, before the rest
    // of its header is read.
    if (head->flags & STREAM_FLAG_ZSTD) {
        printf("error of image: stream of zstd-compressed chunks, and this updater is built without zstd \n");
        return fail(r);
    }
#endif
    return 0;
}

#ifdef UPDATER_ZSTD
static int zstd_open(struct stream_reader *r)
{
    int window_log = 0;

    // Because chunk_size is a power of two, the loop stops when 2^window_log equals it. A chunk
    // size of 65536 gives a window_log of 16.
    while ((1u << window_log) < r->head.chunk_size)
        window_log++;
    r->zstd = ZSTD_createDCtx();
    if (!r->zstd) {
        printf("error of image: stream: no memory for zstd's decompression context \n");
        return fail(r);
    }
    /* a stream decoder would take no window above one chunk; the single-shot
     * decoder used here writes into the chunk's buffer alone, and every
     * frame's window is checked against the chunk size before it runs */
    if (ZSTD_isError(ZSTD_DCtx_setParameter(r->zstd, ZSTD_d_windowLogMax, window_log))) {
        printf("error of image: stream: zstd takes no window limit of 2^%d bytes \n", window_log);
        return fail(r);
    }
    return 0;
}
#endif

int stream_read_header(struct stream_reader *r, int fd)
{
    size_t got;
    uint32_t at;

    // Zeroing the reader first leaves header and zstd null, so stream_close works after a failure
    // at any step below.
    memset(r, 0, sizeof *r);
    r->fd = fd;
    r->state = STREAM_HEADER;
    if (read_bytes(r, &r->head, sizeof r->head, &got) != 0)
        return report_short(r, "inside the 48 bytes that begin a stream header");
    if (check_head(r) != 0)
        return -1;
    r->header = (uint8_t *)malloc(r->head.header_len);
    if (!r->header) {
        printf("error of image: stream: no memory for its header of %u bytes \n", r->head.header_len);
        return fail(r);
    }
    // The fixed part is copied to the front of the buffer because the signature covers the header
    // from its first byte, and the rest is read in after it.
    memcpy(r->header, &r->head, sizeof r->head);
    if (read_bytes(r, r->header + STREAM_HEAD_LEN, r->head.header_len - STREAM_HEAD_LEN, &got) != 0) {
        char what[64];
        snprintf(what, sizeof what, "inside its header of %u bytes", r->head.header_len);
        return report_short(r, what);
    }
    // The optional manifest follows the fixed part, then the block table, then the digest table;
    // the signature, when present, is last.
    at = STREAM_HEAD_LEN;
    if (r->head.flags & STREAM_FLAG_MANIFEST) {
        /* used from its copy */
        memcpy(&r->manifest, r->header + at, sizeof r->manifest);
        r->has_manifest = 1;
        at += IMAGE_MANIFEST_LEN;
    }
    // blocks and digests point into r->header and stay valid only until stream_close frees it. The
    // 4-byte alignment of each record start is kept by the static_assert above.
    r->blocks = (const struct block_desc *)(const void *)(r->header + at);
    // header_len is bounded by STREAM_HEADER_MAX and equals the sum of its parts, so this 32-bit
    // product cannot wrap.
    at += r->head.block_count * (uint32_t)sizeof(struct block_desc);
    r->digests = r->header + at;
#ifdef UPDATER_ZSTD
    // The decompression context is created only for streams flagged as zstd, so a raw stream never
    // allocates one.
    if ((r->head.flags & STREAM_FLAG_ZSTD) && zstd_open(r) != 0)
        return -1;
#endif
    // Chunks may be read from here on; stream_open still runs the device and block checks before
    // handing the reader out.
    r->state = STREAM_CHUNKS;
    return 0;
}

int stream_check_device(struct stream_reader *r, const struct stream_device *device)
{
#ifdef UPDATER_SIGNATURES
    struct device_keys keys;
    uint8_t message[STREAM_SIGNED_MESSAGE_LEN];
    uint32_t signed_len;
    const char *why;
    int32_t at;

    // With no keys installed, the stream is accepted here without checking its signature or
    // manifest. A refused key load fails with no line of its own from this function.
    switch (load_update_keys(device->key_path, &keys)) {
    case KEYS_LOADED:
        break;
    case KEYS_ABSENT:
        return 0;
    case KEYS_REFUSED:
        return fail(r);
    }
    if (!(r->head.flags & STREAM_FLAG_SIGNED)) {
        printf("error of image: unsigned: the stream header carries no signature \n");
        return fail(r);
    }
    /* a signed header is at least 48 + 64 bytes long (check_head) */
    signed_len = r->head.header_len - STREAM_SIGNATURE_LEN;
    stream_signed_message(r->header, signed_len, message);
    // A negative index means no loaded key verified the signature; the message differs only by the
    // key count.
    if (signature_key_index(r->header + signed_len, message, sizeof message, &keys) < 0) {
        if (keys.count == 1)
            printf("error of image: stream header signature does not verify against the device key \n");
        else
            printf("error of image: stream header signature does not verify against any of the %u device keys \n",
                   keys.count);
        return fail(r);
    }
    // key_installed is set only after the signature matched one of the device's keys.
    r->key_installed = 1;
    // The manifest is inspected only after the signature covering it has verified. A nonnegative
    // at names the offending byte of the compatible string.
    if (r->has_manifest && check_manifest_compatible(&r->manifest, &why, &at) != 0) {
        if (at >= 0)
            printf("error of image: stream manifest: compatible %s (byte %d is 0x%02x) \n", why, at,
                   (unsigned)(uint8_t)r->manifest.compatible[at]);
        else
            printf("error of image: stream manifest: compatible %s \n", why);
        return fail(r);
    }
    // A stream without a manifest passes null along with the text to report. raise_to and
    // has_version are filled from the accepted manifest.
    if (check_manifest_acceptance(r->has_manifest ? &r->manifest : NULL, "no manifest in the stream header",
                                  device->compatible_path, device->floor_path, &r->raise_to, &r->has_version) != 0)
        return fail(r);
#else
    (void)device;
    (void)r;
#endif
    return 0;
}

int stream_check_blocks(struct stream_reader *r)
{
    uint64_t at = 0;

    // Blocks must lie back to back in the data. Each image_offset equals the sum of the usedsize
    // values before it, and the total must equal data_len. For example, usedsizes 0x1000 and 0x800
    // need offsets 0 and 0x1000 and a data_len of 0x1800.
    for (uint32_t k = 0; k < r->head.block_count; k++) {
        struct block_desc desc;
        enum block_kind kind;

        // Each record is checked from a local copy, so the checks read a copy of the record rather
        // than the header buffer.
        memcpy(&desc, &r->blocks[k], sizeof desc);
        // The name must end inside its field before it is printed with %s in any later message.
        if (memchr(desc.name, 0, sizeof desc.name) == NULL) {
            printf("error of image: block %u: name has no terminating zero byte within %d bytes \n", k,
                   (int)sizeof desc.name);
            return fail(r);
        }
        if (desc.size == 0) {
            printf("error of image: block %u (%s): size 0; a stream's block table has no end marker \n", k, desc.name);
            return fail(r);
        }
        if (desc.image_offset != at) {
            printf("error of image: block %u (%s): data at 0x%x, not at 0x%llx where the data before it ends \n", k,
                   desc.name, desc.image_offset, (unsigned long long)at);
            return fail(r);
        }
        kind = block_kind_of(desc.type);
        // A file set's used bytes must at least hold its header, or its file count could not be
        // read.
        if (kind == BLOCK_KIND_FILE_SET && desc.usedsize < FILE_SET_HEADER_LEN) {
            printf("error of image: block %u (file set %s): usedsize 0x%x holds no file_cnt \n", k, desc.name,
                   desc.usedsize);
            return fail(r);
        }
        if (kind == BLOCK_KIND_SKIPPED && desc.usedsize != 0) {
            printf("error of image: block %u (skipped %s): usedsize 0x%x, not 0 \n", k, desc.name, desc.usedsize);
            return fail(r);
        }
        // at is 64 bits, so adding 32-bit usedsize values for every block cannot wrap before the
        // final comparison.
        at += desc.usedsize;
    }
    if (at != r->head.data_len) {
        printf("error of image: stream blocks hold 0x%llx bytes of data, its header 0x%x \n", (unsigned long long)at,
               r->head.data_len);
        return fail(r);
    }
    return 0;
}

int stream_open(struct stream_reader *r, int fd, const struct stream_device *device)
{
    // The stages run in this order and stop at the first failure. The reader is then closed,
    // freeing its header and any zstd context, so the caller has nothing to release.
    if (stream_read_header(r, fd) != 0 || stream_check_device(r, device) != 0 || stream_check_blocks(r) != 0) {
        stream_close(r);
        return -1;
    }
    return 0;
}

#ifdef UPDATER_ZSTD
/* Chunk k's verified frame, decompressed into data: exactly raw_len bytes. */
static int decode_chunk(struct stream_reader *r, uint32_t k, const uint8_t *src, uint32_t len, uint8_t *data,
                        uint32_t raw_len)
{
    ZSTD_frameHeader frame;
    size_t n = ZSTD_getFrameHeader(&frame, src, len);

    if (ZSTD_isError(n)) {
        printf("error of image: chunk %u: no zstd frame: %s \n", k, ZSTD_getErrorName(n));
        return fail(r);
    }
    // ZSTD_getFrameHeader returns 0 for a complete header, or the number of bytes still needed
    // when len ends inside it.
    if (n != 0) {
        printf("error of image: chunk %u: its %u bytes end inside a zstd frame header \n", k, len);
        return fail(r);
    }
    if (frame.frameType != ZSTD_frame) {
        printf("error of image: chunk %u: a skippable zstd frame, no compressed data \n", k);
        return fail(r);
    }
    // Bounding the window by the chunk size keeps the decoder within the limit set in zstd_open.
    if (frame.windowSize > r->head.chunk_size) {
        printf("error of image: chunk %u: zstd window of %llu bytes, above the chunk size %u \n", k, frame.windowSize,
               r->head.chunk_size);
        return fail(r);
    }
    if (frame.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && frame.frameContentSize != raw_len) {
        printf("error of image: chunk %u: zstd frame of %llu bytes, not the chunk's %u \n", k, frame.frameContentSize,
               raw_len);
        return fail(r);
    }
    // The frame must fill all len bytes exactly, so trailing bytes or a second frame are refused.
    n = ZSTD_findFrameCompressedSize(src, len);
    if (ZSTD_isError(n) || n != len) {
        printf("error of image: chunk %u: not exactly one zstd frame in its %u bytes%s%s \n", k, len,
               ZSTD_isError(n) ? ": " : "", ZSTD_isError(n) ? ZSTD_getErrorName(n) : "");
        return fail(r);
    }
    n = ZSTD_decompressDCtx(r->zstd, data, raw_len, src, len);
    if (ZSTD_isError(n)) {
        printf("error of image: chunk %u: zstd frame does not decompress: %s \n", k, ZSTD_getErrorName(n));
        return fail(r);
    }
    // This catches a frame without a stated content size that decompresses to fewer bytes than the
    // chunk needs.
    if (n != raw_len) {
        printf("error of image: chunk %u: zstd frame gives %u bytes, not the chunk's %u \n", k, (unsigned)n, raw_len);
        return fail(r);
    }
    return 0;
}
#endif

/* After the last chunk: the trailer, byte for byte, then the end. */
static int finish(struct stream_reader *r)
{
    struct image_tail expected, tail;
    uint8_t more;
    size_t got;

    stream_trailer(r->head.header_len, &expected);
    // got tells whether the stream ended right after the last chunk or partway through the
    // trailer.
    if (read_bytes(r, &tail, sizeof tail, &got) != 0)
        return report_short(r, got == 0 ? "before its 124-byte trailer" : "inside its 124-byte trailer");
    if (memcmp(&tail, &expected, sizeof tail) != 0) {
        printf("error of image: stream trailer at byte %llu is not the one its header gives \n",
               (unsigned long long)(r->position - sizeof tail));
        return fail(r);
    }
    // Reading one more byte must fail. A successful read means data follows the trailer; a failure
    // with errno 0 is the expected end.
    if (read_bytes(r, &more, 1, &got) == 0) {
        printf("error of image: stream goes on past its trailer, at byte %llu \n",
               (unsigned long long)(r->position - 1));
        return fail(r);
    }
    if (errno != 0)
        return report_short(r, "");
    r->state = STREAM_DONE;
    return 0;
}

// Returns 1 with chunk filled, 0 once the trailer has been verified (including on the call that
// verifies it), and -1 on failure. data needs room for a full chunk; stored is needed only for
// zstd chunks, up to chunk_size bytes.
int stream_next_chunk(struct stream_reader *r, uint8_t *data, uint8_t *stored, struct stream_chunk *chunk)
{
    struct stream_chunk_head head;
    uint8_t digest[STREAM_DIGEST_LEN];
    uint32_t k = r->next_chunk, raw_len;
    uint8_t *into;
    size_t got;

    if (r->state == STREAM_DONE)
        return 0;
    if (r->state != STREAM_CHUNKS)
        return -1;
    if (k == r->head.chunk_count)
        return finish(r);
    // Every chunk's raw length is fixed by the header, not by the chunk's own head.
    raw_len = stream_chunk_len(&r->head, k);
    if (read_bytes(r, &head, sizeof head, &got) != 0) {
        char what[64];
        snprintf(what, sizeof what, got == 0 ? "before chunk %u of %u" : "inside the head of chunk %u of %u", k,
                 r->head.chunk_count);
        return report_short(r, what);
    }
    // Chunks must arrive in order, and the index is also covered by the digest.
    if (head.index != k) {
        printf("error of image: chunk %u arrived where chunk %u was expected (out of order) \n", head.index, k);
        return fail(r);
    }
    if (head.encoding == STREAM_ENCODING_RAW) {
        // A raw chunk is read straight into data, so its stored length must be exactly its raw
        // length.
        if (head.stored_len != raw_len) {
            printf("error of image: chunk %u: %u bytes stored raw, not its %u \n", k, head.stored_len, raw_len);
            return fail(r);
        }
        into = data;
    } else if (head.encoding == STREAM_ENCODING_ZSTD) {
        if (!(r->head.flags & STREAM_FLAG_ZSTD)) {
            printf("error of image: chunk %u is zstd-compressed, and the stream header announces raw chunks only \n",
                   k);
            return fail(r);
        }
        if (!stored) {
            printf("error of image: chunk %u is zstd-compressed, and no buffer was given for its bytes \n", k);
            return fail(r);
        }
        // The compressed length is bounded before any bytes are read, so a stored buffer of
        // chunk_size bytes is enough.
        if (head.stored_len == 0 || head.stored_len > r->head.chunk_size) {
            printf("error of image: chunk %u: %u compressed bytes, not 1 to the chunk size %u \n", k, head.stored_len,
                   r->head.chunk_size);
            return fail(r);
        }
        into = stored;
    } else {
        printf("error of image: chunk %u: unknown encoding %u \n", k, head.encoding);
        return fail(r);
    }
    if (read_bytes(r, into, head.stored_len, &got) != 0) {
        char what[64];
        snprintf(what, sizeof what, "inside chunk %u (%u of its %u bytes)", k, (unsigned)got, head.stored_len);
        return report_short(r, what);
    }
    // The digest is checked over the stored bytes before any decompression, so zstd only ever sees
    // verified input.
    stream_chunk_digest(&head, into, digest);
    // Chunk k's digest is the k-th 32-byte entry of the digest table.
    if (memcmp(digest, r->digests + (size_t)k * STREAM_DIGEST_LEN, STREAM_DIGEST_LEN) != 0) {
        printf("error of image: chunk %u does not match its digest \n", k);
        return fail(r);
    }
#ifdef UPDATER_ZSTD
    if (head.encoding == STREAM_ENCODING_ZSTD && decode_chunk(r, k, stored, head.stored_len, data, raw_len) != 0)
        return -1;
#endif
    chunk->index = k;
    // k * chunk_size is below the 32-bit data_len for every chunk that exists, so the offset fits
    // in 32 bits.
    chunk->offset = k * r->head.chunk_size;
    chunk->len = raw_len;
    chunk->data = data;
    chunk->encoding = head.encoding;
    chunk->stored_len = head.stored_len;
    // The reader advances only after the chunk has fully passed, so a failed chunk is never
    // counted as read.
    r->next_chunk = k + 1;
    return 1;
}

void stream_close(struct stream_reader *r)
{
#ifdef UPDATER_ZSTD
    // ZSTD_freeDCtx accepts null, so this is correct for raw streams and for readers that failed
    // early.
    ZSTD_freeDCtx(r->zstd);
#endif
    r->zstd = NULL;
    free(r->header);
    r->header = NULL;
    r->blocks = NULL;
    r->digests = NULL;
    // DONE is kept so a caller can still tell, after closing, that the whole stream and its
    // trailer were read.
    if (r->state != STREAM_DONE)
        r->state = STREAM_CLOSED;
}
