/*
 * image_extra's parts: what one part of the module offers another, beyond
 * the order in which src/image_extra.cpp includes them. Everything here is
 * private to the one translation unit (static, or PRIVATE for the test
 * seam); only image_extra.cpp includes this header.
 */
#ifndef IMAGE_EXTRA_INTERNAL_H
#define IMAGE_EXTRA_INTERNAL_H

#include "image_extra.h"
#include "flash_target.h"

#include <stdint.h>
#include <sys/types.h>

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
static int update_ubi_volume(const char *device, uint32_t flash_offset, const uint8_t *src, uint32_t len,
                             struct progress_span *span, const struct flash_target *t);
static int check_flash_targets(const struct block_desc *table, int32_t blocks);
static void release_held_volumes(void);

#endif
