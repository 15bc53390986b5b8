/*
 * image_extra: the update run and the image engine. The container's records
 * are in image_container.h (docs/image-format.md).
 */
#ifndef IMAGE_EXTRA_H
#define IMAGE_EXTRA_H

#include <stdint.h>

#include "image_container.h"

/* The image handle: the caller owns the record, the handle owns the mapping. */
struct image_head {
    char path[256];
    const uint8_t *data; /* read-only mapping of the whole file, or null */
    int32_t len;
    const struct image_tail *tail; /* data + len - 124; may be unaligned */
};

typedef int (*progress_callback)(int progress);

/* The progress range lent to the flash writer for one block. */
struct progress_span {
    int32_t cur;
    int32_t end;
    progress_callback callback;
};

/* One block's entry of the version record. */
struct local_block_info {
    int32_t version;
    char path[64];
};

#define VERSION_RECORD_MAX_BLOCKS 10

/* Applies every block of a mapped image; -1 at the first failure, else 0. */
int pf_image_update(struct image_head *handle, progress_callback callback);

/* The version record /mnt/mtd/image_version.ini, read and rewritten through
 * iniparser. 0 on success, -1 when the record cannot be loaded or written. */
int get_local_image_info(struct local_block_info *info, int32_t *count);
int set_local_version(int32_t block, int32_t version);

#endif
