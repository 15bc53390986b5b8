/*
 * image_container: the image container's records, and the lookups that the
 * engine, the signature and acceptance checks and the host tools share.
 * docs/image-format.md describes every structure byte by byte.
 *
 * Every integer in the container is 32-bit little-endian, except the
 * manifest's 64-bit version; the records are read in place, so the host must
 * be little-endian too.
 */
#ifndef IMAGE_CONTAINER_H
#define IMAGE_CONTAINER_H

#include <stdint.h>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the image container is read in place and is little-endian"
#endif

#define IMAGE_MAX_LEN 31457280 /* 30 MiB */
#define IMAGE_TAIL_LEN 124
#define IMAGE_TAIL_MAX_SECTIONS 6

/* Section types; any other is not interpreted. */
#define SECTION_TYPE_BLOCK_TABLE 0x1111u
#define SECTION_TYPE_SIGNATURE 0x2519u
#define SECTION_TYPE_MANIFEST 0x2520u
/* The one entry of a stream's trailer (image_stream.h): no updater reads it
 * as an image. */
#define SECTION_TYPE_STREAM_HEADER 0x2530u

/* Block types; any other is a flash block (block_kind_of). */
#define BLOCK_TYPE_FILE_SET 1u
#define BLOCK_TYPE_SKIPPED 0x1112u

struct section_entry {
    uint32_t type;
    uint32_t offset; /* from the start of the image file */
    uint32_t len;
};

/* The last 124 bytes of the file. */
struct image_tail {
    uint8_t reserved0[32];
    int32_t count; /* entries in the section directory */
    uint8_t reserved1[12];
    struct section_entry sections[IMAGE_TAIL_MAX_SECTIONS];
    uint8_t reserved2[4];
};

/* One descriptor of the block table (the section of type 0x1111). */
struct block_desc {
    char name[64]; /* flash block: the device path */
    uint32_t size; /* 0 ends the table */
    uint32_t type;
    uint32_t block_version;
    uint32_t usedsize;     /* flash block: bytes written */
    uint32_t image_offset; /* the block's data, from the start of the image */
    uint32_t flash_offset; /* flash block: device position of the first byte */
};

/* File-set block payload: file_cnt (int32), then file_cnt entries, then
 * the contents the entries point at. */
#define FILE_SET_HEADER_LEN 4
#define FILE_ENTRY_REMOVE 0
#define FILE_ENTRY_WRITE 1
#define FILE_ENTRY_NOTHING 2

struct file_entry {
    char path[128];
    uint32_t data_offset; /* from the start of the file-set block */
    int32_t type;
    uint32_t len;
};

/* What a descriptor's type makes of a block. */
enum block_kind {
    BLOCK_KIND_FILE_SET, /* type 1 */
    BLOCK_KIND_SKIPPED,  /* type 0x1112: only logged */
    BLOCK_KIND_FLASH     /* any other type: data for the device the name gives */
};

/* The one classification of a descriptor's type, for the engine and the
 * tools alike: a new kind of block is added here. */
static inline enum block_kind block_kind_of(uint32_t type)
{
    switch (type) {
    case BLOCK_TYPE_FILE_SET:
        return BLOCK_KIND_FILE_SET;
    case BLOCK_TYPE_SKIPPED:
        return BLOCK_KIND_SKIPPED;
    default:
        return BLOCK_KIND_FLASH;
    }
}

/* The directory entries that lie inside the trailer and are read: the
 * first min(count, 6), none for a count of 0 or less. */
int32_t directory_entries(const struct image_tail *tail);

/* What the section directory says about a section that may appear once. */
enum section_lookup {
    SECTION_FOUND = 0,
    SECTION_ABSENT = -1,
    SECTION_SEVERAL = -2,
    SECTION_BAD_LENGTH = -3,
    SECTION_BAD_POSITION = -4
};

struct section_place {
    int32_t index;   /* directory entry of the section */
    int32_t other;   /* with SECTION_SEVERAL: the second such entry */
    uint32_t offset; /* the entry's offset and len, as the image gives them */
    uint32_t len;
};

/*
 * Finds the one section of the given type (the signature, the manifest)
 * among the directory entries of the trailer of an image of image_len bytes
 * (at least the trailer's length), and checks that it is len bytes long and
 * lies in the payload area. Prints nothing.
 */
enum section_lookup find_unique_section(const uint8_t *image, uint32_t image_len, uint32_t type, uint32_t len,
                                        struct section_place *place);

/*
 * The "error of image: " line for a section that find_unique_section found
 * more than once, of another length than len, or reaching past the payload
 * area; name: "signature", "manifest".
 */
void report_section_fault(const struct section_place *place, const char *name, uint32_t type, uint32_t len,
                          uint32_t image_len);

#endif
