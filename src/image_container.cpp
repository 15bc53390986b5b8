/*
 * image_container: the container's record sizes and the section lookups (see image_container.h).
 */
#include "image_container.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* The records as docs/image-format.md lays them out. */
static_assert(sizeof(struct section_entry) == 12, "section_entry is 12 bytes on disk");
// Six 12-byte directory entries starting at offset 48 end at 120, where reserved2 begins, so no
// more than six entries can lie inside the trailer.
static_assert(sizeof(struct image_tail) == IMAGE_TAIL_LEN, "image_tail is 124 bytes on disk");
static_assert(offsetof(struct image_tail, count) == 32, "section count at trailer offset 32");
static_assert(offsetof(struct image_tail, sections) == 48, "section directory at trailer offset 48");
static_assert(sizeof(struct block_desc) == 88, "block_desc is 88 bytes on disk");
static_assert(offsetof(struct block_desc, size) == 64, "block_desc size at offset 64");
static_assert(offsetof(struct block_desc, flash_offset) == 84, "block_desc flash_offset at offset 84");
static_assert(sizeof(struct file_entry) == 140, "file_entry is 140 bytes on disk");
static_assert(offsetof(struct file_entry, data_offset) == 128, "file_entry data_offset at offset 128");
static_assert(offsetof(struct image_tail, reserved0) == 0 && offsetof(struct image_tail, reserved1) == 36 &&
                  offsetof(struct image_tail, reserved2) == 120,
              "image_tail's uninterpreted stretches");
static_assert(offsetof(struct section_entry, type) == 0 && offsetof(struct section_entry, offset) == 4 &&
                  offsetof(struct section_entry, len) == 8,
              "section_entry fields");
static_assert(offsetof(struct block_desc, name) == 0 && offsetof(struct block_desc, type) == 68 &&
                  offsetof(struct block_desc, block_version) == 72 && offsetof(struct block_desc, usedsize) == 76 &&
                  offsetof(struct block_desc, image_offset) == 80,
              "block_desc fields");
static_assert(offsetof(struct file_entry, path) == 0 && offsetof(struct file_entry, type) == 132 &&
                  offsetof(struct file_entry, len) == 136,
              "file_entry fields");

// Reads the entry count and clamps it to 0..IMAGE_TAIL_MAX_SECTIONS: a negative count gives 0 and
// a larger one gives the cap, so callers can loop over exactly this many entries.
int32_t directory_entries(const struct image_tail *tail)
{
    int32_t count;

    memcpy(&count, &tail->count, sizeof count);
    /* entries past the sixth would lie outside the trailer: never read */
    if (count > IMAGE_TAIL_MAX_SECTIONS)
        return IMAGE_TAIL_MAX_SECTIONS;
    return count > 0 ? count : 0;
}

// The trailer is taken from the last IMAGE_TAIL_LEN bytes, so image_len must be at least that. The
// first entry of the wanted type fills place, and a second match ends the search at once. Only a
// unique entry has its length and position checked.
enum section_lookup find_unique_section(const uint8_t *image, uint32_t image_len, uint32_t type, uint32_t len,
                                        struct section_place *place)
{
    struct image_tail tail;
    int32_t sections;

    memset(place, 0, sizeof *place);
    // -1 means no entry; report_section_fault tests other to tell a duplicate from the length and
    // position faults.
    place->index = -1;
    place->other = -1;
    // The directory is then read only from this local copy of the trailer.
    memcpy(&tail, image + image_len - IMAGE_TAIL_LEN, sizeof tail);
    /* the entries the block-table search reads, and no others */
    sections = directory_entries(&tail);
    for (int32_t k = 0; k < sections; k++) {
        if (tail.sections[k].type != type)
            continue;
        if (place->index >= 0) {
            place->other = k;
            // place keeps the first match's offset and len, and other holds the second match's
            // index.
            return SECTION_SEVERAL;
        }
        place->index = k;
        place->offset = tail.sections[k].offset;
        place->len = tail.sections[k].len;
    }
    if (place->index < 0)
        return SECTION_ABSENT;
    // The length must match exactly. For the position, an image_len of 0x1000 leaves a payload
    // area of 0xF84 bytes. An offset of 0xF00 with len 0x100 ends at 0x1000, past that area, so
    // the result is SECTION_BAD_POSITION. The 64-bit sum keeps an offset near 0xFFFFFFFF from
    // wrapping round to a small value.
    if (place->len != len)
        return SECTION_BAD_LENGTH;
    /* inside the payload area: a signature or a manifest never overlaps the
     * trailer (docs/image-format.md) */
    if ((uint64_t)place->offset + len > (uint64_t)image_len - IMAGE_TAIL_LEN)
        return SECTION_BAD_POSITION;
    return SECTION_FOUND;
}

// Chooses its message in the same order find_unique_section checks: a duplicate first, then the
// length, then the position. It reads only the fields that function filled.
void report_section_fault(const struct section_place *place, const char *name, uint32_t type, uint32_t len,
                          uint32_t image_len)
{
    if (place->other >= 0)
        printf("error of image: section entries %d and %d are both %s sections (type 0x%x) \n", place->index,
               place->other, name, type);
    else if (place->len != len)
        printf("error of image: %s section %d: length 0x%x, not 0x%x \n", name, place->index, place->len, len);
    else
        printf("error of image: %s section %d: 0x%x+0x%x reaches past the payload area (0x%x bytes) \n", name,
               place->index, place->offset, len, image_len - IMAGE_TAIL_LEN);
}
