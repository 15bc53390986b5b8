/*
 * image_extra: what a flash block's device is, as the device itself says
 * (sysfs), never as the image says. classify_flash_target in
 * image_extra/flash_ubi.cpp fills it in; the flash writer hands the block on
 * by its kind. Included by image_extra/internal.h and by the test seam.
 */
#ifndef IMAGE_EXTRA_FLASH_TARGET_H
#define IMAGE_EXTRA_FLASH_TARGET_H

#include <stdint.h>

enum flash_target_kind {
    FLASH_TARGET_MTD,         /* a raw MTD partition, or a device sysfs does not know: MEMGETINFO decides */
    FLASH_TARGET_UBI_VOLUME,  /* a UBI volume, ubiX_Y */
    FLASH_TARGET_UBI_ATTACHED /* a raw MTD partition that UBI has attached: its erase blocks are UBI's */
};

struct flash_target {
    enum flash_target_kind kind;
    char node[32];  /* the device's name in sysfs: "ubi0_1", "mtd3"; empty when sysfs does not know it */
    unsigned ubi;   /* volume: X of ubiX_Y; attached: the UBI device's number */
    unsigned mtd;   /* an MTD partition's number, when known */
    int attributes; /* volume: 1 when the attributes below were read */
    char name[128]; /* volume: UBI's name for it */
    uint64_t reserved_ebs;
    uint32_t leb_size; /* volume: usable_eb_size, the bytes of one logical erase block */
    int is_static;
};

#endif
