/*
 * image_extra: the update run and the image engine, one module and one
 * translation unit. This file holds the module's shared state and includes
 * its parts from src/image_extra/, each a concern of its own:
 *   image_handle.cpp     get_image_head (map, read lease), relesse_image_head,
 *                        the private copies every later step uses
 *   container_check.cpp  the block table through the trailer, every structure
 *                        bounded by the mapping (docs/image-format.md)
 *   path_walk.cpp        paths walked a directory at a time, root's links only
 *   file_set.cpp         apply_file_set: install_file, remove_path
 *   flash_writer.cpp     update_block_cnt: erase, write, read back, progress
 *   flash_nand.cpp       the same on NAND: bad blocks, whole pages
 *   flash_ubi.cpp        what a flash block's device is (sysfs), the checks of
 *                        every target before the first block, UBI volumes
 *   dispatcher.cpp       pf_image_update: the checks, then each block by kind
 *   stream_run.cpp       pf_stream_update: an update read from a stream, each
 *                        block from its verified chunks
 *   version_record.cpp   get_local_image_info, set_local_version, the backup
 *   run.cpp              main: the progress channel, the update lock, the page
 *                        cache, run_update, restart_phase
 * internal.h declares what one part uses of another. docs/architecture.md
 * maps the run step by step to the functions. Only main and pf_image_update
 * (and image_extra.h's version-record calls) are visible outside; the test
 * build (IMAGE_EXTRA_TEST_SEAM) reaches the PRIVATE functions through
 * image_extra_seam.h.
 */
#include "device_files.h"
#include "image_container.h"
#include "image_extra.h"
#include "image_slots.h"
#include "panel_reboot_.h"
#include "update_lock.h"
#ifdef UPDATER_SIGNATURES
#include "image_acceptance.h"
#include "image_signature.h"
#endif

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <iniparser.h>
#include <limits.h>
#include <setjmp.h>
#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/sysinfo.h>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(struct local_block_info) == 68, "local_block_info holds a 64-byte path");
static_assert(sizeof(struct mtd_info_user) == 32, "MEMGETINFO record");
static_assert(sizeof(struct erase_info_user) == 8, "MEMERASE record");
static_assert(sizeof(int64_t) == 8, "UBI_IOCVOLUP takes a 64-bit count");

#define VERSION_RECORD "/mnt/mtd/image_version.ini"
#define VERSION_BACKUP "/mnt/mtd/image_version.ini.bak"
#define VERSION_DIR "/mnt/mtd"
#define DROP_CACHES "/proc/sys/vm/drop_caches"
#define CONSOLE "/dev/console"
#define SYSFS_ROOT "/sys"
#define PROCFS_ROOT "/proc"

/* PRIVATE: static in the product; in the test build declared by the seam
 * header, which is checked here against the definitions. */
#ifdef IMAGE_EXTRA_TEST_SEAM
#include "image_extra_seam.h"
#define PRIVATE
const char *version_record_path = VERSION_RECORD;
const char *console_path = CONSOLE;
const char *sysfs_root = SYSFS_ROOT;
const char *procfs_root = PROCFS_ROOT;
#ifdef UPDATER_SIGNATURES
const char *device_key_path = DEVICE_KEY_PATH;
#endif
#else
#define PRIVATE static
static const char *const version_record_path = VERSION_RECORD;
static const char *const console_path = CONSOLE;
static const char *const sysfs_root = SYSFS_ROOT;
static const char *const procfs_root = PROCFS_ROOT;
#ifdef UPDATER_SIGNATURES
static const char *const device_key_path = DEVICE_KEY_PATH;
#endif
#endif
#ifdef UPDATER_SIGNATURES
static const char *const device_compatible_path = DEVICE_COMPATIBLE_PATH;
static const char *const image_floor_path = IMAGE_FLOOR_PATH;
#endif

#ifdef UPDATER_SIGNATURES
/* The version floor is raised to this after a successful update, when the
 * device holds a key and the image carried a manifest. */
static int floor_pending;
static uint64_t floor_target;
#endif

/* Descriptor of the progress FIFO; -1 while there is none. */
int progress_fd = -1;
/* Passes of panel reboot requests left in the restart phase. */
int cnt = 10;

/* The run's log: /dev/console, or stdout when the console cannot be opened. */
static FILE *console_log;

/*
 * A failed call's report: perror's line for the call on stderr, then the
 * line on stdout that says what it concerned (the path, the device). Every
 * such pair of lines goes through here.
 */
static void report_failed_call(const char *call, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void report_failed_call(const char *call, const char *format, ...)
{
    va_list args;

    perror(call);
    va_start(args, format);
    /* the analyzer reports args as uninitialized only when clang-tidy takes
     * this file's several build entries (product, test seam) in one run */
    vprintf(format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
}

#include "image_extra/internal.h"

/* The parts, each after those it uses (internal.h covers the rest): one
 * translation unit, so that their helpers stay static. */
// NOLINTBEGIN(bugprone-suspicious-include)
#include "image_extra/image_handle.cpp"
#include "image_extra/container_check.cpp"
#include "image_extra/path_walk.cpp"
#include "image_extra/file_set.cpp"
#include "image_extra/flash_writer.cpp"
#include "image_extra/flash_nand.cpp"
#include "image_extra/flash_ubi.cpp"
#include "image_extra/dispatcher.cpp"
#include "image_extra/stream_run.cpp"
#include "image_extra/version_record.cpp"
#include "image_extra/run.cpp"
// NOLINTEND(bugprone-suspicious-include)
