/*
 * The test seam of image_extra: what the test build (compiled with
 * IMAGE_EXTRA_TEST_SEAM) makes reachable. The listed private functions get
 * external linkage so the unit tests can call them, main is renamed
 * image_updater_main so that a test program keeps its own, and the paths of
 * the version record, the console, the device key, sysfs and procfs can be
 * pointed elsewhere. image_extra.cpp includes this header in that build, so the
 * compiler checks every declaration here against its definition
 * (-Wmissing-declarations catches a private function whose definition drifts
 * away from its declaration). Only tests and image_extra.cpp include it; the
 * product's own interface is image_extra.h.
 */
#ifndef IMAGE_EXTRA_SEAM_H
#define IMAGE_EXTRA_SEAM_H

#include <stdio.h>

#include "image_extra.h"
#include "image_extra/flash_target.h"

#ifndef IMAGE_EXTRA_TEST_SEAM
#error "link against image_extra built with IMAGE_EXTRA_TEST_SEAM"
#endif

extern const char *version_record_path; /* the version record */
extern const char *console_path;        /* the console log's device */
extern const char *sysfs_root;          /* where sysfs is mounted: /sys */
extern const char *procfs_root;         /* where procfs is mounted: /proc */
#ifdef UPDATER_SIGNATURES
extern const char *device_key_path; /* the device key file */
#endif

int image_updater_main(int argc, char **argv);

/* Image handle */
int get_image_head(const char *path, struct image_head *handle);
void relesse_image_head(struct image_head *handle);
int apply_image(struct image_head *head, progress_callback callback);

/* Flash partition writer, block dispatcher */
void plan_progress(int32_t flash_index, int32_t blocks, int32_t progress_blocks, struct progress_span *span);
int update_block_cnt(const struct block_desc *block, uint32_t flash_offset, const uint8_t *src, uint32_t len,
                     struct progress_span *span);

/* Flash targets and UBI volumes */
enum flash_target_kind classify_flash_target(const char *device, struct flash_target *t);
long volume_user_elsewhere(int fd);

/* File-set installer */
int update_file(const uint8_t *block);
int check_and_mkdir(const char *path);
int read_last_dir_from_path(const char *path, char *dir);
int check_dir_exist(const char *dir);

/* Update run */
FILE *open_console(void);

#endif
