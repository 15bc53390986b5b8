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

#include "device_files.h"
#include "image_container.h"
#include "image_extra.h"

#include <stddef.h>
#include <stdint.h>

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

/* What load_device_keys found at the key path. */
enum key_file_state {
    KEYS_LOADED,  /* keys filled */
    KEYS_ABSENT,  /* nothing at the path (lstat: ENOENT) */
    KEYS_REFUSED, /* something there that is no readable regular file (a link
                   * is followed; the file is opened without blocking, so a
                   * FIFO never holds the run up), or a malformed file, after
                   * its "error of image: " line: the device refuses every
                   * image */
};

/* Reads the device key file at path. */
enum key_file_state load_device_keys(const char *path, struct device_keys *keys);

/*
 * The key step of every update, an image file or a stream: reads the key
 * file at key_path. KEYS_LOADED with keys filled; KEYS_ABSENT: no key file,
 * nothing is checked (built with UPDATER_REQUIRE_KEY: KEYS_REFUSED after its
 * line instead); KEYS_REFUSED after one "error of image: " line.
 */
enum key_file_state load_update_keys(const char *key_path, struct device_keys *keys);

/* The first of the keys the Ed25519 signature over message verifies
 * against (its index), or -1 when none does. */
int signature_key_index(const uint8_t signature[IMAGE_SIGNATURE_LEN], const uint8_t *message, size_t len,
                        const struct device_keys *keys);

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

/* The outcome of the updater's signature step. */
enum signature_check {
    SIGNATURE_VERIFIED, /* a key file is installed and the image verifies against one of its keys */
    SIGNATURE_NO_KEY,   /* no key file: nothing checked, not a word; the image is accepted */
    SIGNATURE_REFUSED,  /* after one "error of image: " line: a key file that cannot be read or
                         * parsed, an image that does not verify, or, built with
                         * UPDATER_REQUIRE_KEY, no key file at all */
};

/* The updater's step: the image against the key file at key_path. */
enum signature_check check_image_signature(const struct image_head *handle, const char *key_path);

#endif
