/*
 * image_extra: the update run and the image engine.
 *
 * The records below lie in the image file as declared; every field, limit
 * and check of the container is described in docs/image-format.md.
 */
#ifndef IMAGE_EXTRA_H
#define IMAGE_EXTRA_H

#include <stdint.h>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the image container is read in place and is little-endian"
#endif

#define IMAGE_MAX_LEN 31457280 /* 30 MiB */
#define IMAGE_TAIL_LEN 124
#define IMAGE_TAIL_MAX_SECTIONS 6
#define SECTION_TYPE_BLOCK_TABLE 0x1111u
#define BLOCK_TYPE_FILE_SET 1u
#define BLOCK_TYPE_SKIPPED 0x1112u

struct section_entry {
    uint32_t type;
    uint32_t offset; /* from the start of the image file */
    uint32_t len;
};

struct image_tail {
    uint8_t reserved0[32];
    int32_t count; /* entries in the section directory */
    uint8_t reserved1[12];
    struct section_entry sections[IMAGE_TAIL_MAX_SECTIONS];
    uint8_t reserved2[4];
};

struct block_desc {
    char name[64]; /* flash block: the MTD device path */
    uint32_t size; /* 0 ends the table */
    uint32_t type;
    uint32_t block_version;
    uint32_t usedsize;     /* flash block: bytes written */
    uint32_t image_offset; /* the block's data, from the start of the image */
    uint32_t flash_offset; /* flash block: device position of the first byte */
};

/* The image handle: the caller owns the record, the handle owns the mapping. */
struct image_head {
    char path[256];
    const uint8_t *data; /* read-only mapping of the whole file, or null */
    int32_t len;
    const struct image_tail *tail; /* data + len - 124; may be unaligned */
};

/* A file set's entries (docs/image-format.md#the-file-set-payload). */
#define FILE_ENTRY_REMOVE 0
#define FILE_ENTRY_WRITE 1
#define FILE_ENTRY_NOTHING 2

struct file_entry {
    char path[128];
    uint32_t data_offset; /* from the start of the file-set block */
    int32_t type;
    uint32_t len;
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
