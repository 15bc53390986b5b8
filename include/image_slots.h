/*
 * image_slots: redundant slots, switched on by the device's own
 * /etc/image_updater/slots.conf.
 *
 * slots.conf (INI, read with iniparser):
 *   [bootloader]
 *   env_config = /etc/fw_env.config   ; libubootenv's configuration (default)
 *   [pair.NAME]                       ; any number of pairs
 *   a = /dev/mtd2
 *   b = /dev/mtd4
 *
 * The booted slot comes from the kernel command line (image_slot=a or b).
 * A flash block whose device is either member of a pair (by any path that
 * leads to it) is written to the member of the slot that is not booted; after every block succeeded, one write of the
 * bootloader environment (libubootenv) sets image_slot to that slot,
 * upgrade_available=1 and bootcount=0, and is read back.
 *
 * Without slots.conf none of this runs and nothing is printed.
 */
#ifndef IMAGE_SLOTS_H
#define IMAGE_SLOTS_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#define SLOTS_CONF "/etc/image_updater/slots.conf"
#define SLOTS_CMDLINE "/proc/cmdline"
#define SLOTS_ENV_CONFIG "/etc/fw_env.config"
#define SLOTS_MAX_PAIRS 16
#define SLOTS_DEVICE_MAX 64 /* a flash block's device name, with its NUL */
#define SLOTS_NAME_MAX 32
#define SLOTS_CONFIG_PATH_MAX 256

/* What a device is, whatever path names it: a device node by its device
 * number, anything else (a simulator's file) by its file system and inode. */
struct device_id {
    int node; /* 1: a character or block device, known by rdev */
    dev_t rdev;
    dev_t dev;
    ino_t ino;
};

struct slot_pair {
    char name[SLOTS_NAME_MAX];        /* NAME of [pair.NAME] */
    char member[2][SLOTS_DEVICE_MAX]; /* [0] slot a, [1] slot b */
    struct device_id id[2];           /* the members' identities */
};

struct slot_setup {
    int active;  /* 1 once slots.conf was read and checked */
    int written; /* 1 once a block went to the slot not booted */
    int booted;  /* 0 slot a, 1 slot b */
    int pairs;
    struct slot_pair pair[SLOTS_MAX_PAIRS];
    char env_config[SLOTS_CONFIG_PATH_MAX];
};

/*
 * Before the image touches anything: reads slots.conf, the booted slot and
 * the environment. 0 when there is no slots.conf or all of it is usable; -1
 * after a report on log when the update must be refused.
 */
int slots_prepare(FILE *log);

/*
 * A flash block's device (a NUL-terminated name in a buffer of len bytes):
 * rewritten in place to the other slot's member when it is a member of a
 * pair, by any path that leads to it (devices are compared as devices, not as
 * names). 1 when rewritten, 0 when left as it is.
 */
int slots_redirect(char *device, size_t len);

/*
 * The device a flash block naming device is written to, as slots_redirect
 * would rewrite it, without printing or recording anything: the other
 * slot's member for a member of a pair, else device itself. For the checks
 * made before the first block is written.
 */
const char *slots_target(const char *device);

/*
 * After every block succeeded: the one environment write and its read-back.
 * 0 when there are no slots or the environment reads back as written; -1
 * after a report.
 */
int slots_switch(void);

/* 1 once slots_prepare found slots.conf and everything it needs, else 0. */
int slots_active(void);

/* 1 when device (a NUL-terminated path) is a member of a pair, by any path
 * that leads to it; 0 otherwise or without slots. */
int slots_is_member(const char *device);

/* What image_mark_good met; its exit status. */
enum mark_good_result {
    MARK_GOOD_CONFIRMED = 0,      /* the booted slot was on trial: upgrade_available=0 bootcount=0 written, read back */
    MARK_GOOD_FAILED = 1,         /* slots.conf, the command line or the environment cannot be read or written */
    MARK_GOOD_UPDATE_RUNNING = 2, /* an update holds the update lock: nothing written (image_mark_good) */
    MARK_GOOD_NOT_BOOTED = 3,     /* the slot on trial is not the one that booted: nothing written */
    MARK_GOOD_NO_TRIAL = 4,       /* no slot on trial: nothing written */
    MARK_GOOD_NO_SLOTS = 5        /* no slots.conf: nothing to confirm */
};

/*
 * Ends the trial of the booted slot, once the board's own checks passed:
 * upgrade_available=0 and bootcount=0 in one write of the environment, read
 * back, but only while the environment's image_slot is the slot that booted
 * (image_slot= on the kernel command line). slots.conf is read exactly as
 * the updater reads it. One line on log says which case it met. The caller
 * holds the update lock.
 */
enum mark_good_result slots_mark_good(FILE *log);

#endif
