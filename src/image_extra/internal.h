/*
 * image_extra's parts: what one part of the module offers another, beyond
 * the order in which src/image_extra.cpp includes them. Everything here is
 * private to the one translation unit (static, or PRIVATE for the test
 * seam); only image_extra.cpp includes this header.
 */
#ifndef IMAGE_EXTRA_INTERNAL_H
#define IMAGE_EXTRA_INTERNAL_H

#include "image_extra.h"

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

#endif
