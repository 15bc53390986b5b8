/*
 * image_acceptance: which signed images a device that holds a key accepts.
 *
 * After the signature check, the image's manifest is checked against the
 * device's family (DEVICE_COMPATIBLE_PATH) and version floor
 * (IMAGE_FLOOR_PATH); the floor is raised after a successful update. A file
 * counts as absent only when nothing at all is at its path (lstat: ENOENT).
 *
 * The manifest section's bytes: docs/image-format.md#the-manifest-section.
 * The device's files and the rules:
 * docs/images-and-signing.md#which-images-a-device-accepts.
 */
#ifndef IMAGE_ACCEPTANCE_H
#define IMAGE_ACCEPTANCE_H

#include "device_files.h"
#include "image_container.h"
#include "image_extra.h"

#include <stddef.h>
#include <stdint.h>

#define IMAGE_MANIFEST_LEN 72u
#define MANIFEST_COMPATIBLE_LEN 64u
#define DEVICE_COMPATIBLE_PATH "/etc/image_updater/compatible"
#define IMAGE_FLOOR_PATH "/mnt/mtd/image_floor"

/* The manifest as it lies in the image. */
struct image_manifest {
    char compatible[MANIFEST_COMPATIBLE_LEN];
    uint64_t version;
};

/*
 * Checks the compatible field of a manifest copy. 0 when it is well formed;
 * otherwise -1 with why pointing at a constant phrase and at set to the
 * offending byte's position within the field (or -1).
 */
int check_manifest_compatible(const struct image_manifest *manifest, const char **why, int32_t *at);

/*
 * Copies the manifest out of the image into *manifest and checks the copy.
 * 1: found and well formed; 0: the image has no manifest; -1: malformed,
 * after one "error of image: " line on standard output.
 */
int read_image_manifest(const uint8_t *image, uint32_t image_len, struct image_manifest *manifest);

/*
 * The device's family from the text of a compatible file: 0 with name
 * filled (NUL-terminated), -1 when the text is not 1 to 63 printable ASCII
 * bytes and at most one line end.
 */
int parse_device_compatible(const char *text, size_t len, char name[MANIFEST_COMPATIBLE_LEN]);

/* The version floor from the text of a floor file: 0 with *floor set, or -1. */
int parse_image_floor(const char *text, size_t len, uint64_t *floor);

/*
 * Reads the device's compatible file. A file that cannot be read or is
 * malformed is refused after one "error of image: " line.
 */
enum device_file_state load_device_compatible(const char *path, char name[MANIFEST_COMPATIBLE_LEN]);

/* Reads the version floor, refused as the compatible file is. */
enum device_file_state load_image_floor(const char *path, uint64_t *floor);

/*
 * The acceptance rules on a device that holds a key, after the signature
 * verified, for an image file and for a stream alike: a manifest copy that is
 * well formed (check_manifest_compatible), or NULL when the update carries
 * none, against the device's compatible file and floor. absent names the
 * missing manifest in the refusal "error of image: ABSENT, and this device
 * has PATH". 0: accepted; with a manifest, *raise_to is its version and
 * *has_version 1 (prepare_floor_before_blocks follows once every other check
 * of the update passed). -1: refused, after one "error of image: " line.
 * Nothing is written either way.
 */
int check_manifest_acceptance(const struct image_manifest *manifest, const char *absent, const char *compatible_path,
                              const char *floor_path, uint64_t *raise_to, int *has_version);

/*
 * The acceptance step of an image file: its manifest section, if any, read
 * and checked (read_image_manifest), then check_manifest_acceptance. 0:
 * accepted; *raise_to is set to the manifest's version and *has_version to 1
 * when the image carries a manifest (0 without one). -1: refused, after one
 * "error of image: " line; nothing is left behind.
 */
int check_image_acceptance(const struct image_head *handle, const char *compatible_path, const char *floor_path,
                           uint64_t *raise_to, int *has_version);

/*
 * Makes sure the floor at path can take version before anything of the image
 * is written: "<version>\n" goes to path.new (a leftover of any kind is
 * removed first, without being followed) and is flushed; raise_image_floor
 * renames it into place after the update. 0, or -1 after one line "error of
 * image: version floor PATH cannot be raised to N: REASON; nothing written"
 * (the update is then refused).
 */
int prepare_image_floor(const char *path, uint64_t version);

/*
 * Right before the first block of an accepted update carrying a manifest
 * version, after every other check: prepare_image_floor when the floor at
 * path is absent or below version; nothing when it already holds at least
 * that. 0, or -1 after its line (the update is then refused).
 */
int prepare_floor_before_blocks(const char *path, uint64_t version);

/* A failed update: the prepared replacement is removed. */
void abandon_image_floor(void);

/*
 * Raises the floor at path to version: unless the floor already holds at
 * least that, puts the replacement prepare_image_floor left in place (or, if
 * none is there any more, writes one now the same way), renames it over path
 * and flushes the folder. A power cut leaves the old floor or the new one. 1
 * written, 0 nothing to do, -1 after one line on standard output (the floor
 * keeps its old value).
 */
int raise_image_floor(const char *path, uint64_t version);

#endif
