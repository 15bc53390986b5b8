/*
 * image_signature: signed images.
 *
 * A device that holds a key file at DEVICE_KEY_PATH applies only images
 * whose one signature section verifies against one of its keys. A device
 * with nothing at all at that path (lstat: ENOENT) never looks at signature
 * sections; built with UPDATER_REQUIRE_KEY, the updater refuses every image
 * on such a device instead. Anything else at the path that does not lead to
 * a readable regular file refuses every image.
 *
 * The signature section's bytes: docs/image-format.md#the-signature-section.
 * Key files and the device's rules: docs/images-and-signing.md.
 */
#ifndef IMAGE_SIGNATURE_H
#define IMAGE_SIGNATURE_H

#include "image_extra.h"

#include <stddef.h>
#include <stdint.h>

#define SECTION_TYPE_SIGNATURE 0x2519u
#define IMAGE_SIGNATURE_LEN 64u
#define IMAGE_DIGEST_LEN 64u
#define DEVICE_KEY_LEN 32u
#define DEVICE_KEY_PATH "/etc/image_updater/ed25519.pub"
#define DEVICE_KEYS_MAX 16u
#define DEVICE_KEY_FILE_MAX 4096u

/* The keys of the device key file, in file order. */
struct device_keys {
    uint32_t count;
    uint8_t key[DEVICE_KEYS_MAX][DEVICE_KEY_LEN];
};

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
 * Parses the text of one key (a NAME.key or NAME.pub file of image_pack). 0
 * with key filled, -1 when the text is not 64 hexadecimal digits and at most
 * one line end.
 */
int parse_device_key(const char *text, size_t len, uint8_t key[DEVICE_KEY_LEN]);

/*
 * Parses the text of a device key file (one key per line,
 * docs/images-and-signing.md#key-files). 0 with
 * keys filled (at least one); -1 when it is malformed: *bad_line is then the
 * number (from 1) of the first line that is no key, comment or empty line,
 * or 0 when the file holds no key or more than DEVICE_KEYS_MAX.
 */
int parse_device_keys(const char *text, size_t len, struct device_keys *keys, uint32_t *bad_line);

/*
 * Reads a small device file (a key file, the device's family, the version
 * floor) into text, which holds max + 2 bytes: NUL-terminated, *len bytes
 * before the NUL, one byte more than max read to see a longer file. The file
 * is opened without blocking and must be a regular file. 1 read, 0 nothing
 * at path (lstat: ENOENT), -1 after one line "error of image: WHAT PATH
 * cannot be read: REASON". follow: a link at path is followed; otherwise a
 * link is no regular file.
 */
int read_device_file(const char *what, const char *path, int follow, char *text, size_t max, size_t *len);

/*
 * Reads the device key file at path. 1: keys loaded; 0: there is nothing at
 * path (lstat: ENOENT); -1: something is there but it is no readable regular
 * file (a link is followed; the file is opened without blocking, so a FIFO
 * never holds the run up), or the file is malformed ("error of image: " line
 * on standard output): the device then refuses every image.
 */
int load_device_keys(const char *path, struct device_keys *keys);

/*
 * Finds the one section of the given type (the signature, the manifest)
 * among the directory entries the updater reads of an image of image_len
 * bytes (at least the trailer's length), and checks that it is len bytes
 * long and lies in the payload area. Prints nothing.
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

/* SHA-512 of the image with the 64 signature bytes at sig_offset left out. */
void image_signature_digest(const uint8_t *image, uint32_t image_len, uint32_t sig_offset,
                            uint8_t digest[IMAGE_DIGEST_LEN]);

/*
 * The whole check of an image against the device's keys: 0 when it carries
 * one signature section that verifies against any of them, -1 otherwise,
 * after one "error of image: " line on standard output that says what is
 * wrong. Reads the image in place.
 */
int verify_image_signature(const uint8_t *image, uint32_t image_len, const struct device_keys *keys);

/*
 * The updater's step. 0: a key file is installed at key_path and the image
 * verifies against one of its keys; 1: there is no key file (nothing checked, not a word:
 * the image is accepted); -1: refused, after one "error of image: " line (a
 * key file that cannot be read or parsed, an image that does not verify, or,
 * built with UPDATER_REQUIRE_KEY, no key file at all).
 */
int check_image_signature(const struct image_head *handle, const char *key_path);

#endif
