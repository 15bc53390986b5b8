/*
 * image_extra's parts: what one part of the module offers another, beyond
 * the order in which src/image_extra.cpp includes them. Everything here is
 * private to the one translation unit (static, or PRIVATE for the test
 * seam); only image_extra.cpp includes this header.
 */
#ifndef IMAGE_EXTRA_INTERNAL_H
#define IMAGE_EXTRA_INTERNAL_H

#include "image_extra.h"
#include "image_stream.h"
#include "flash_target.h"

#include <sodium/crypto_hash_sha256.h>
#include <stdint.h>
#include <sys/types.h>

/* A stream's verified data, taken in the order of its data space
 * (stream_run.cpp). */
struct stream_feed {
    struct stream_reader *reader;
    uint8_t *data;   /* the current chunk, head.chunk_size bytes */
    uint8_t *stored; /* a compressed chunk as it came, or null */
    struct stream_chunk chunk;
    uint32_t used;     /* bytes of the current chunk taken */
    uint64_t position; /* data-space offset of the next byte */
};

/*
 * Where a block's data comes from: the mapped image file, each piece copied
 * out while the lease holds (copy_from_image), or a stream's chunks, each
 * verified before a byte of it is handed out (feed_take). image_handle.cpp.
 */
struct data_source {
    const uint8_t *mapped;            /* an image file: the next byte of the mapping */
    struct stream_feed *feed;         /* a stream */
    crypto_hash_sha256_state *digest; /* when set, every byte taken is hashed into it */
};

/* image_handle.cpp: the next len bytes into buffer; 0, or -1 after the report */
static int source_take(struct data_source *s, uint8_t *buffer, uint32_t len);

/* stream_run.cpp, for source_take and dispatcher.cpp */
static int feed_take(struct stream_feed *f, uint8_t *buffer, uint32_t len);
static int apply_stream_file_set(struct stream_feed *feed, int32_t index, const struct block_desc *desc);

/* An open MTD device as the flash writer uses it. */
struct flash_device {
    int fd;
    const char *name;
    uint32_t size;      /* bytes in the partition */
    uint32_t erasesize; /* bytes per erase block */
    uint32_t padsize;   /* NAND: a write is a whole number of these; else 1 */
    int nand;
    uint8_t *readback; /* erasesize bytes: what an erase block reads back */
    uint32_t bad_met;  /* NAND: bad blocks skipped or marked in this call */
};

/* flash_writer.cpp, for flash_nand.cpp */
static ssize_t read_back(const struct flash_device *dev, uint32_t position, uint32_t len);

/* flash_nand.cpp, for flash_writer.cpp */
static int nand_check_room(struct flash_device *dev, uint32_t position, uint32_t pieces);
static int program_nand_block(struct flash_device *dev, uint32_t *position, const uint8_t *data, uint32_t len,
                              uint32_t n, int last);

/* flash_ubi.cpp, for flash_writer.cpp and dispatcher.cpp */
PRIVATE enum flash_target_kind classify_flash_target(const char *device, struct flash_target *t);
static void report_ubi_attached(const char *device, const struct flash_target *t);
static int update_ubi_volume(const char *device, uint32_t flash_offset, struct data_source *src, uint32_t len,
                             struct progress_span *span, const struct flash_target *t);
static int check_flash_targets(const struct block_desc *table, int32_t blocks);
static void release_held_volumes(void);

#endif
