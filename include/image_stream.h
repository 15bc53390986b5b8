/*
 * image_stream: an update read from a stream (a pipe, standard input), with
 * nothing of it stored and no byte of it used before it was verified.
 *
 * A stream is a header, then its chunks, then a 124-byte trailer; every byte
 * is described in docs/image-format.md#streamed-images. The header holds the
 * manifest, the block table (the container's block_desc records, their
 * offsets given in the stream's data space), one SHA-256 digest per chunk and,
 * on a signed stream, an Ed25519 signature over all of that. Each chunk holds
 * up to chunk_size bytes of the data space, stored raw or as one zstd frame,
 * and is checked against its digest before any byte of it is decompressed or
 * handed out.
 *
 * How an engine uses it:
 *
 *   struct stream_reader r;
 *   if (stream_open(&r, 0, &device) != 0)         refused before anything is
 *       ...                                       written: one "error of image: " line
 *   r.blocks[0 .. r.head.block_count)             the block table, walked as an
 *                                                 image's; block k's data is the
 *                                                 data-space range [image_offset,
 *                                                 image_offset + usedsize)
 *   data = buffer of r.head.chunk_size bytes;    owned by the caller
 *   stored = another one, or NULL when !(r.head.flags & STREAM_FLAG_ZSTD)
 *   while ((got = stream_next_chunk(&r, data, stored, &chunk)) == 1)
 *       use chunk.data[0 .. chunk.len): data-space bytes
 *       [chunk.offset, chunk.offset + chunk.len), verified
 *   got == 0: every chunk delivered, the trailer and the end of the stream
 *   checked; got == -1: refused after one "error of image: " line, nothing
 *   of that chunk was delivered and no later chunk will be
 *   stream_close(&r);
 *
 * Chunks come in data-space order, one at a time; the data space is cut into
 * chunks of chunk_size bytes (the last one shorter), so chunk k covers
 * [k * chunk_size, k * chunk_size + chunk.len). Memory: the header (at most
 * STREAM_HEADER_MAX bytes) while the reader is open, zstd's decompression
 * context (about 96 KB) when the stream has compressed chunks, and the
 * caller's two buffers; nothing depends on the stream's length.
 *
 * On a device that holds a key (device->key_path), the header must be signed
 * with one of its keys and its manifest pass the device's acceptance rules
 * (docs/images-and-signing.md), exactly as an image file's; for a manifest
 * version above the floor, the floor's replacement is prepared
 * (prepare_image_floor) and r.has_version / r.raise_to say what
 * raise_image_floor raises it to after the update, abandon_image_floor drops
 * it after a failure. A device without a key checks no signature and no
 * manifest: the digests still guard every chunk.
 *
 * Built with UPDATER_SIGNATURES off, no signature or manifest is ever
 * checked; built with UPDATER_ZSTD off, a stream announcing zstd chunks is
 * refused at its header.
 */
#ifndef IMAGE_STREAM_H
#define IMAGE_STREAM_H

#include "image_acceptance.h"
#include "image_container.h"

#include <stddef.h>
#include <stdint.h>

#define STREAM_MAGIC "IUSTREAM"
#define STREAM_MAGIC_LEN 8u
#define STREAM_FORMAT 1u
#define STREAM_HEAD_LEN 48u

/* flags */
#define STREAM_FLAG_MANIFEST 0x1u /* the 72-byte manifest follows the fixed part */
#define STREAM_FLAG_SIGNED 0x2u   /* the header ends with a 64-byte signature */
#define STREAM_FLAG_ZSTD 0x4u     /* chunks may be zstd frames */
#define STREAM_FLAGS_KNOWN 0x7u

#define STREAM_DIGEST_SHA256 1u
#define STREAM_DIGEST_LEN 32u
#define STREAM_SIGNATURE_LEN 64u
/* The signed message: these 16 bytes, then the SHA-512 of the header
 * without its signature. No image signature (a 64-byte message) is ever one
 * of a stream header, nor the other way round. */
#define STREAM_SIGNATURE_CONTEXT "stream header v1"
#define STREAM_SIGNATURE_CONTEXT_LEN 16u
#define STREAM_SIGNED_MESSAGE_LEN 80u

/* Limits: a power of two between these; the header, digests included. */
#define STREAM_CHUNK_MIN 4096u
#define STREAM_CHUNK_MAX 1048576u
#define STREAM_CHUNK_DEFAULT 65536u
#define STREAM_BLOCKS_MAX 256u
#define STREAM_HEADER_MAX 131072u

#define STREAM_CHUNK_HEAD_LEN 12u
#define STREAM_ENCODING_RAW 0u
#define STREAM_ENCODING_ZSTD 1u

/* The fixed part of the header. */
struct stream_head {
    char magic[STREAM_MAGIC_LEN]; /* "IUSTREAM" */
    uint32_t format;              /* 1 */
    uint32_t header_len;          /* the whole header, signature included */
    uint32_t flags;
    uint32_t chunk_size;
    uint32_t chunk_count;
    uint32_t block_count;
    uint32_t data_len; /* bytes in the data space */
    uint32_t digest_type;
    uint8_t reserved[8]; /* zero */
};

/* What precedes each chunk's stored bytes; covered by the chunk's digest. */
struct stream_chunk_head {
    uint32_t index;
    uint32_t encoding;
    uint32_t stored_len;
};

/* The device's files the header is checked against. */
struct stream_device {
    const char *key_path;        /* DEVICE_KEY_PATH */
    const char *compatible_path; /* DEVICE_COMPATIBLE_PATH */
    const char *floor_path;      /* IMAGE_FLOOR_PATH */
};

struct ZSTD_DCtx_s;

/* One stream being read; the caller owns the record. */
struct stream_reader {
    int fd;
    uint64_t position; /* bytes read from the stream so far */
    struct stream_head head;
    uint8_t *header; /* the whole header, head.header_len bytes (malloc) */
    int has_manifest;
    struct image_manifest manifest;
    const struct block_desc *blocks; /* head.block_count descriptors inside header */
    const uint8_t *digests;          /* head.chunk_count digests inside header */
    uint32_t next_chunk;
    int state; /* internal */
    /* On a device with a key: the header verified against one of its keys;
     * has_version and raise_to as check_image_acceptance leaves them. */
    int key_installed;
    int has_version;
    uint64_t raise_to;
    struct ZSTD_DCtx_s *zstd;
};

/* One verified chunk: data-space bytes [offset, offset + len), in the
 * caller's data buffer. */
struct stream_chunk {
    uint32_t index;
    uint32_t offset;
    uint32_t len;
    const uint8_t *data;
    uint32_t encoding;   /* as it came: STREAM_ENCODING_RAW or _ZSTD */
    uint32_t stored_len; /* its bytes in the stream */
};

/*
 * Reads and checks the header from fd: its own bounds, then, on a device
 * with a key, its signature and the acceptance rules, then the block table.
 * 0, or -1 after one "error of image: " line (the reader is then closed).
 */
int stream_open(struct stream_reader *r, int fd, const struct stream_device *device);

/* The steps of stream_open, for a tool that shows a stream (image_pack
 * --inspect): the header read and bounded; the device's checks; the block
 * table. Each 0, or -1 after one "error of image: " line. */
int stream_read_header(struct stream_reader *r, int fd);
int stream_check_device(struct stream_reader *r, const struct stream_device *device);
int stream_check_blocks(struct stream_reader *r);

/*
 * The next chunk: read, checked against its digest, decompressed into data
 * (head.chunk_size bytes; stored, as large, holds a compressed chunk's bytes
 * and may be NULL for a stream without STREAM_FLAG_ZSTD). 1 with chunk
 * filled; 0 when every chunk was delivered and the trailer and the end of
 * the stream were checked; -1 after one "error of image: " line, and on
 * every call after that.
 */
int stream_next_chunk(struct stream_reader *r, uint8_t *data, uint8_t *stored, struct stream_chunk *chunk);

/* Frees what the reader holds; the file descriptor stays open. */
void stream_close(struct stream_reader *r);

/* The number of data-space bytes chunk index holds. */
uint32_t stream_chunk_len(const struct stream_head *head, uint32_t index);

/* The digest of a chunk: SHA-256 of its 12-byte head, then its stored bytes. */
void stream_chunk_digest(const struct stream_chunk_head *head, const uint8_t *stored,
                         uint8_t digest[STREAM_DIGEST_LEN]);

/* The 80-byte message the signature of a header of signed_len bytes (the
 * header without its signature) is made over. */
void stream_signed_message(const uint8_t *header, uint32_t signed_len, uint8_t message[STREAM_SIGNED_MESSAGE_LEN]);

/* The trailer that ends a stream whose header is header_len bytes. */
void stream_trailer(uint32_t header_len, struct image_tail *tail);

#endif
