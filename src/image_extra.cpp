/*
 * image_extra: the update run and the image engine.
 *
 * The run logs to the console, drops the page cache, opens the progress FIFO,
 * maps the image, applies its blocks (flash partitions and file sets), settles
 * the version-record backup, reports the outcome and restarts the device.
 * docs/architecture.md maps the run step by step to the functions below.
 *
 * Sections, in file order:
 *   Progress channel            call_back_fun, send_outcome
 *   Image handle                get_image_head (map, read lease), relesse_image_head
 *   Image check                 check_image: every structure bounded by the mapping
 *   Flash partition writer      update_block_cnt: NOR and NAND, read-back, progress
 *   File-set installer          apply_file_set: path walk, install_file, remove_path
 *   Block dispatcher            pf_image_update: signature, acceptance, the blocks
 *   Version record              get_local_image_info, set_local_version
 *   Update run                  main: lock, page cache, run_update, restart_phase
 * The test build (IMAGE_EXTRA_TEST_SEAM) reaches the PRIVATE functions through
 * image_extra_seam.h.
 */
#include "image_extra.h"
#include "image_slots.h"
#include "panel_reboot_.h"
#ifdef UPDATER_SIGNATURES
#include "image_acceptance.h"
#include "image_signature.h"
#endif

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <iniparser.h>
#include <limits.h>
#include <setjmp.h>
#include <mtd/mtd-user.h>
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
#include <sys/sysinfo.h>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(struct section_entry) == 12, "section_entry is 12 bytes on disk");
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
static_assert(sizeof(struct local_block_info) == 68, "local_block_info holds a 64-byte path");
static_assert(sizeof(struct mtd_info_user) == 32, "MEMGETINFO record");
static_assert(sizeof(struct erase_info_user) == 8, "MEMERASE record");

#define VERSION_RECORD "/mnt/mtd/image_version.ini"
#define VERSION_BACKUP "/mnt/mtd/image_version.ini.bak"
#define VERSION_DIR "/mnt/mtd"
#define DROP_CACHES "/proc/sys/vm/drop_caches"
#define CONSOLE "/dev/console"
/* One update at a time. /run is root's own tmpfs, writable when the root
 * file system is read-only and out of other users' reach; boards without
 * /run use /dev, which every board has (devtmpfs or a tmpfs) and where only
 * root creates entries. */
#define UPDATE_LOCK_DIR "/run"
#define UPDATE_LOCK "/run/image_updater.lock"
#define UPDATE_LOCK_FALLBACK_DIR "/dev"
#define UPDATE_LOCK_FALLBACK "/dev/image_updater.lock"
#define FILE_SET_HEADER_LEN 4

/* PRIVATE: static in the product; in the test build declared by the seam
 * header, which is checked here against the definitions. */
#ifdef IMAGE_EXTRA_TEST_SEAM
#include "image_extra_seam.h"
#define PRIVATE
const char *version_record_path = VERSION_RECORD;
const char *console_path = CONSOLE;
#ifdef UPDATER_SIGNATURES
const char *device_key_path = DEVICE_KEY_PATH;
#endif
#else
#define PRIVATE static
static const char *const version_record_path = VERSION_RECORD;
static const char *const console_path = CONSOLE;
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

PRIVATE int update_block_cnt(const struct block_desc *block, uint32_t flash_offset, const uint8_t *src, uint32_t len,
                             struct progress_span *span);
static int check_image(const struct image_head *handle, const struct block_desc *table, int blocks);

/* ------------------------------------------------------------------------ */
/* Progress channel                                                          */

static int call_back_fun(int progress)
{
    int32_t value = progress;
    ssize_t ret;

    if (progress_fd < 0) {
        printf("error of %s \n", "call_back_fun");
        return -1;
    }
    printf("send progress = %d \n", progress);
    ret = write(progress_fd, &value, sizeof value);
    if (ret != (ssize_t)sizeof value) {
        printf("ret = %d send = %d \n", (int)ret, (int)sizeof value);
        perror(" write error ");
        return -1;
    }
    return 0;
}

/* Writes the outcome (-1 success, -2 failure) and closes the channel. */
static void send_outcome(int32_t outcome)
{
    ssize_t ignored = write(progress_fd, &outcome, sizeof outcome);
    (void)ignored;
    close(progress_fd);
    progress_fd = -1;
}

/* ------------------------------------------------------------------------ */
/* Image handle                                                              */

/*
 * The image file is held unchanged while it is applied by a read lease on its
 * descriptor: the kernel refuses the lease while anyone has the file open for
 * writing, and once it is granted, another process's open for writing or
 * truncation first signals the holder and is held back for the system's
 * lease-break time (45 s by default) before it goes through. The signal sets
 * image_lease_broken for good. Every piece of the image that is written
 * (an erase block, a stretch of a file's contents, an entry, a descriptor)
 * is copied out of the mapping first and used only if the flag is still
 * clear after the copy: then no writer had been let through before the copy
 * ended, however long the run lasts.
 */
enum image_lease_state {
    LEASE_NO_FILE, /* a handle that get_image_head did not fill */
    LEASE_HELD,
    LEASE_WRITER,      /* refused: the file is open for writing */
    LEASE_UNSUPPORTED, /* refused by the file system (image_lease_errno) */
};
static enum image_lease_state image_lease = LEASE_NO_FILE;
static int image_lease_errno;
static int image_lease_fd = -1;
static volatile sig_atomic_t image_lease_broken;
static int image_change_reported;

static void on_lease_break(int sig)
{
    (void)sig;
    image_lease_broken = 1;
}

/* Takes a read lease on the open image; the descriptor is kept while held. */
static void drop_image_lease(void);

static void take_image_lease(int fd)
{
    struct sigaction act;

    drop_image_lease(); /* one image is held at a time */

    memset(&act, 0, sizeof act);
    act.sa_handler = on_lease_break;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    sigaction(SIGIO, &act, NULL);
    image_lease_broken = 0;
    image_change_reported = 0;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        image_lease = LEASE_HELD;
        image_lease_fd = fd;
        return;
    }
    image_lease_errno = errno;
    image_lease = errno == EAGAIN ? LEASE_WRITER : LEASE_UNSUPPORTED;
}

static void drop_image_lease(void)
{
    if (image_lease_fd >= 0) {
        fcntl(image_lease_fd, F_SETLEASE, F_UNLCK);
        close(image_lease_fd);
    }
    image_lease_fd = -1;
    image_lease = LEASE_NO_FILE;
}

/*
 * Whether the image changed under the run: 1 once another process opened
 * it for writing or truncated it (reported once), else 0. Read after a
 * piece was copied out of the mapping and before it is used.
 */
static int image_changed(void)
{
    if (image_lease != LEASE_HELD || !image_lease_broken)
        return 0;
    if (!image_change_reported)
        printf("error of image: the image file was opened for writing by another process during the update: "
               "nothing more is written \n");
    image_change_reported = 1;
    return 1;
}

PRIVATE int get_image_head(const char *path, struct image_head *handle)
{
    struct stat st;
    void *map = MAP_FAILED;
    int fd;

    printf("input image name is %s \n", path);
    fd = open(path, O_RDONLY);
    /* held before its length is taken: the length cannot change after */
    if (fd >= 0)
        take_image_lease(fd);
    /* a failing status query reads as a failed open */
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror("open pf_image_update_read_image ");
    } else if (st.st_size > IMAGE_MAX_LEN) {
        /* compared as the full 64-bit size, before narrowing */
        puts("error max len ");
    } else {
        printf("file len = %d\n", (int)st.st_size);
        if (st.st_size < IMAGE_TAIL_LEN)
            printf("error of image %s: %d bytes, shorter than the %d-byte trailer \n", path, (int)st.st_size,
                   IMAGE_TAIL_LEN);
        else {
            /* MAP_POPULATE: the pages are mapped here in one call; the run
             * reads all of them, and taking them one fault at a time while
             * each erase block is copied cost more than the copy itself */
            map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
            if (map == MAP_FAILED)
                perror("mmap pf_image_update_read_image ");
        }
    }
    /* the mapping does not need the descriptor; a held lease does */
    if (fd >= 0 && (map == MAP_FAILED || image_lease_fd != fd)) {
        if (image_lease_fd == fd)
            image_lease_fd = -1;
        close(fd);
    }

    if (map != MAP_FAILED) {
        printf("file_data = 0x%lx\n", (unsigned long)map);
        handle->data = (const uint8_t *)map;
        handle->len = (int32_t)st.st_size;
        handle->tail = (const struct image_tail *)(const void *)(handle->data + handle->len - IMAGE_TAIL_LEN);
        return 0;
    }
    image_lease = LEASE_NO_FILE;
    if (handle->data) {
        munmap((void *)handle->data, (size_t)handle->len);
        handle->data = NULL;
    }
    return -1;
}

PRIVATE void relesse_image_head(struct image_head *handle)
{
    if (handle->data) {
        munmap((void *)handle->data, (size_t)handle->len);
        handle->data = NULL;
    }
    drop_image_lease();
}

/*
 * Whether the image may be applied as the lease stands: one held, or, on a
 * file system that grants none, no device key (key_installed 0). -1 after
 * the report.
 */
static int check_image_lease(int key_installed)
{
    switch (image_lease) {
    case LEASE_WRITER:
        printf("error of image: the image file is open for writing by another process, so it cannot be held "
               "unchanged \n");
        return -1;
    case LEASE_UNSUPPORTED:
        if (key_installed) {
            printf("error of image: the image file cannot be held unchanged (no read lease: %s): a device that "
                   "holds a key applies only images it can hold \n",
                   strerror(image_lease_errno));
            return -1;
        }
        printf("image file without a read lease (%s): changes made to it during the update are not seen \n",
               strerror(image_lease_errno));
        return 0;
    case LEASE_HELD:
    case LEASE_NO_FILE:
        break;
    }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Image check: every structure an image carries is bounded by the mapping  */
/* before the first block is applied, and again, on its private copy, right */
/* before it is used.                                                        */

static int range_outside(const struct image_head *handle, uint64_t offset, uint64_t len)
{
    return offset + len > (uint64_t)(uint32_t)handle->len;
}

/* file_cnt of the file set at block_offset and its entries lie inside the image. */
static int check_file_count(const struct image_head *handle, int index, uint32_t block_offset, int32_t *file_cnt)
{
    if (range_outside(handle, block_offset, FILE_SET_HEADER_LEN)) {
        printf("error of image: block %d (file set) at 0x%x: file_cnt reaches past the end of the image "
               "(0x%x bytes) \n",
               index, block_offset, (unsigned)handle->len);
        return -1;
    }
    memcpy(file_cnt, handle->data + block_offset, sizeof *file_cnt);
    if (*file_cnt > 0 &&
        range_outside(handle, block_offset, FILE_SET_HEADER_LEN + (uint64_t)*file_cnt * sizeof(struct file_entry))) {
        printf("error of image: block %d (file set) at 0x%x: %d entries reach past the end of the image "
               "(0x%x bytes) \n",
               index, block_offset, *file_cnt, (unsigned)handle->len);
        return -1;
    }
    return 0;
}

/* Entry k of the file set at block_offset, as copied into entry. */
static int check_file_entry(const struct image_head *handle, int index, uint32_t block_offset, int32_t k,
                            const struct file_entry *entry)
{
    if (memchr(entry->path, 0, sizeof entry->path) == NULL) {
        printf("error of image: block %d (file set) entry %d: path has no terminating zero byte within "
               "%d bytes \n",
               index, k, (int)sizeof entry->path);
        return -1;
    }
    /* a relative path would depend on the working directory */
    if ((entry->type == FILE_ENTRY_WRITE || entry->type == FILE_ENTRY_REMOVE) && entry->path[0] != '/') {
        printf("error of image: block %d (file set) entry %d at 0x%llx: path \"%s\" does not begin with / \n", index, k,
               (unsigned long long)block_offset + FILE_SET_HEADER_LEN + (uint64_t)k * sizeof *entry, entry->path);
        return -1;
    }
    if (entry->type == FILE_ENTRY_WRITE &&
        range_outside(handle, (uint64_t)block_offset + entry->data_offset, entry->len)) {
        printf("error of image: block %d (file set) entry %d (%s): contents 0x%x+0x%x reach past the end of "
               "the image (0x%x bytes) \n",
               index, k, entry->path, block_offset + entry->data_offset, entry->len, (unsigned)handle->len);
        return -1;
    }
    return 0;
}

static int check_file_set(const struct image_head *handle, int index, uint32_t block_offset)
{
    const uint8_t *entries = handle->data + block_offset + FILE_SET_HEADER_LEN;
    int32_t file_cnt;

    if (check_file_count(handle, index, block_offset, &file_cnt) != 0)
        return -1;
    for (int32_t k = 0; k < file_cnt; k++) {
        struct file_entry entry;
        memcpy(&entry, entries + (size_t)k * sizeof entry, sizeof entry);
        if (check_file_entry(handle, index, block_offset, k, &entry) != 0)
            return -1;
    }
    return 0;
}

/* Descriptor k, as copied into desc: its name, and a flash block's data. */
static int check_block_desc(const struct image_head *handle, int k, const struct block_desc *desc)
{
    if (memchr(desc->name, 0, sizeof desc->name) == NULL) {
        printf("error of image: block %d: name has no terminating zero byte within %d bytes \n", k,
               (int)sizeof desc->name);
        return -1;
    }
    if (desc->type == BLOCK_TYPE_SKIPPED || desc->type == BLOCK_TYPE_FILE_SET)
        return 0;
    if (range_outside(handle, desc->image_offset, desc->usedsize)) {
        printf("error of image: block %d (flash %s): data 0x%x+0x%x reaches past the end of the image "
               "(0x%x bytes) \n",
               k, desc->name, desc->image_offset, desc->usedsize, (unsigned)handle->len);
        return -1;
    }
    return 0;
}

static int check_image(const struct image_head *handle, const struct block_desc *table, int blocks)
{
    for (int k = 0; k < blocks; k++) {
        struct block_desc desc;
        memcpy(&desc, &table[k], sizeof desc);
        if (check_block_desc(handle, k, &desc) != 0)
            return -1;
        if (desc.type == BLOCK_TYPE_FILE_SET && check_file_set(handle, k, desc.image_offset) != 0)
            return -1;
    }
    return 0;
}

/*
 * Copies len bytes of the image into buffer, then tells whether they may be
 * used: 0, or -1 when the image changed under the run (reported).
 */
static int copy_from_image(uint8_t *buffer, const uint8_t *src, uint32_t len)
{
    memcpy(buffer, src, len);
    return image_changed() ? -1 : 0;
}

/* A page-aligned buffer of len bytes (at least one), or null. */
static uint8_t *piece_buffer(size_t len)
{
    void *buffer = NULL;

    if (posix_memalign(&buffer, 4096, len ? len : 1) != 0)
        return NULL;
    return (uint8_t *)buffer;
}

/* ------------------------------------------------------------------------ */
/* Flash partition writer                                                    */

enum progress_stepping { STEP_NONE, STEP_PERCENT_PER_BLOCK, STEP_BLOCKS_PER_PERCENT };

/* An open MTD device as the writer uses it. */
struct flash_device {
    int fd;
    const char *name;
    uint32_t size;      /* bytes in the partition */
    uint32_t erasesize; /* bytes per erase block */
    uint32_t padsize;   /* NAND: a write is a whole number of these; else 1 */
    int nand;
    uint8_t *readback; /* erasesize bytes: what an erase block reads back */
    uint32_t bad_met;  /* NAND: bad blocks skipped or marked in this call */
};

/* The geometry of an open MTD device: 0, or -1 after the reports. */
static int read_erasesize(struct flash_device *dev)
{
    struct mtd_info_user info;

    memset(&info, 0, sizeof info);
    if (ioctl(dev->fd, MEMGETINFO, &info) != 0) {
        report_failed_call("MEMGETINFO", "error of MEMGETINFO on %s: no erase size \n", dev->name);
        return -1;
    }
    if (info.erasesize == 0) {
        printf("error of erasesize 0 on %s \n", dev->name);
        return -1;
    }
    dev->size = info.size;
    dev->erasesize = info.erasesize;
    dev->nand = info.type == MTD_NANDFLASH || info.type == MTD_MLCNANDFLASH;
    /* the NAND layer takes whole pages only; a page size that does not
     * divide the erase block is no page size a writer can use */
    dev->padsize = dev->nand && info.writesize > 0 && info.erasesize % info.writesize == 0 ? info.writesize : 1;
    return 0;
}

/*
 * Reads len bytes at position into the device's read-back buffer: the
 * number of bytes read, or -1 with errno set.
 */
static ssize_t read_back(const struct flash_device *dev, uint32_t position, uint32_t len)
{
    uint32_t done = 0;

    while (done < len) {
        ssize_t got = pread(dev->fd, dev->readback + done, len - done, (off_t)position + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += (uint32_t)got;
    }
    return (ssize_t)done;
}

/* How the span's percentages advance over n whole erase blocks. */
static enum progress_stepping plan_stepping(const struct progress_span *span, uint32_t n, int32_t *step)
{
    int32_t d = span->end - span->cur;
    int32_t blocks = (int32_t)n;

    *step = 0;
    if (n < 1)
        return STEP_NONE;
    if (d == 0) {
        puts("error of progress cnt ");
        return STEP_NONE;
    }
    if (d / blocks >= 1) {
        *step = d / blocks;
        return STEP_PERCENT_PER_BLOCK;
    }
    if (d / blocks == 0) {
        *step = blocks / d;
        return STEP_BLOCKS_PER_PERCENT;
    }
    return STEP_NONE;
}

/* Reports progress after whole erase block k. */
static void report_step(struct progress_span *span, enum progress_stepping stepping, int32_t step, uint32_t k)
{
    if (!span->callback)
        return;
    if (stepping == STEP_PERCENT_PER_BLOCK) {
        span->cur += step;
    } else if (stepping == STEP_BLOCKS_PER_PERCENT && (int32_t)k % step == 0) {
        span->cur += 1;
        if (span->cur >= span->end)
            span->cur -= 1;
    }
    span->callback(span->cur);
}

/*
 * NOR: one erase block erased, len bytes of data written at the file position
 * (which is position), read back and flushed. A failed erase is reported and
 * the write goes on: flash that was not blank then fails the read-back.
 * last: the piece after the whole erase blocks, with its own messages.
 * 0, or -1 after the reports.
 */
static int program_nor_block(struct flash_device *dev, uint32_t position, const uint8_t *data, uint32_t len, uint32_t n,
                             int last)
{
    struct erase_info_user erase;
    int erase_failed = 0;

    erase.start = position;
    erase.length = dev->erasesize;
    if (ioctl(dev->fd, MEMERASE, &erase) != 0) {
        printf("%serase error at 0x%llx on %s", last ? "22" : "", (unsigned long long)position, dev->name);
        erase_failed = 1;
    }
    if (write(dev->fd, data, len) != (ssize_t)len) {
        perror(last ? "write 1 update_rom " : "write update_rom ");
        printf("cnt = %d \n", (int)n);
        return -1;
    }
    if (read_back(dev, position, len) != (ssize_t)len || memcmp(dev->readback, data, len) != 0) {
        if (erase_failed)
            printf("verify error at 0x%llx+0x%x on %s: flash differs from the image after a failed erase \n",
                   (unsigned long long)position, len, dev->name);
        else
            printf("verify error at 0x%llx on %s: 0x%x bytes read back differ from the image \n",
                   (unsigned long long)position, dev->name, len);
        return -1;
    }
    fsync(dev->fd); /* a real MTD device answers EINVAL */
    return 0;
}

/* NAND: the erase block at position is bad (1), good (0), or unknown (-1). */
static int nand_block_bad(const struct flash_device *dev, uint32_t position)
{
    long long offset = position;
    int bad = ioctl(dev->fd, MEMGETBADBLOCK, &offset);

    if (bad < 0) {
        report_failed_call("MEMGETBADBLOCK", "error of flash: cannot tell whether the block at 0x%llx on %s is bad \n",
                           (unsigned long long)position, dev->name);
    }
    return bad < 0 ? -1 : bad > 0;
}

static void nand_mark_bad(struct flash_device *dev, uint32_t position)
{
    long long offset = position;

    printf("marking bad block at 0x%llx on %s \n", (unsigned long long)position, dev->name);
    if (ioctl(dev->fd, MEMSETBADBLOCK, &offset) != 0)
        perror("MEMSETBADBLOCK");
    dev->bad_met++;
}

static void nand_out_of_blocks(const struct flash_device *dev, uint32_t position)
{
    printf("error of flash: too few good erase blocks on %s from 0x%llx for the rest of the data: %u bad blocks "
           "met \n",
           dev->name, (unsigned long long)position, dev->bad_met);
}

/*
 * NAND, before anything is written: do pieces good erase blocks lie between
 * position and the partition's end? 0, or -1 after the report.
 */
static int nand_check_room(struct flash_device *dev, uint32_t position, uint32_t pieces)
{
    uint32_t good = 0, bad = 0;

    for (uint32_t at = position; good < pieces && dev->size >= dev->erasesize && at <= dev->size - dev->erasesize;
         at += dev->erasesize) {
        int state = nand_block_bad(dev, at);
        if (state < 0)
            return -1;
        if (state)
            bad++;
        else
            good++;
        if (at > UINT32_MAX - dev->erasesize)
            break;
    }
    if (good >= pieces)
        return 0;
    dev->bad_met = bad;
    nand_out_of_blocks(dev, position);
    return -1;
}

/*
 * NAND, after a piece was written at position: 1 when it reads back as
 * written (a corrected read counts as good), 0 when the block must be given
 * up (uncorrectable or different), -1 after the report when it cannot be
 * read.
 */
static int nand_read_back(const struct flash_device *dev, uint32_t position, const uint8_t *data, uint32_t len)
{
    struct mtd_ecc_stats before, after;
    int have_stats = ioctl(dev->fd, ECCGETSTATS, &before) == 0;
    ssize_t got = read_back(dev, position, len);

    if (got < 0 && errno == EUCLEAN)
        return 1;
    if (got < 0 && errno == EBADMSG)
        return 0;
    if (got != (ssize_t)len) {
        report_failed_call("read back update_rom ", "verify error at 0x%llx on %s: 0x%x of 0x%x bytes read back \n",
                           (unsigned long long)position, dev->name, got < 0 ? 0u : (unsigned)got, len);
        return -1;
    }
    if (have_stats && ioctl(dev->fd, ECCGETSTATS, &after) == 0 && after.failed != before.failed)
        return 0;
    return memcmp(dev->readback, data, len) == 0;
}

/*
 * NAND: one piece of len bytes (padded to whole pages) goes into the first
 * good erase block at or after *position, which is then past it. Bad blocks
 * are skipped; a block whose erase or write fails with EIO, or that reads
 * back wrong, is marked bad and the piece goes into the next one. 0, or -1
 * after the reports.
 */
static int program_nand_block(struct flash_device *dev, uint32_t *position, const uint8_t *data, uint32_t len,
                              uint32_t n, int last)
{
    for (;; *position += dev->erasesize) {
        struct erase_info_user erase;
        int state;

        if (dev->size < dev->erasesize || *position > dev->size - dev->erasesize) {
            nand_out_of_blocks(dev, *position);
            return -1;
        }
        state = nand_block_bad(dev, *position);
        if (state < 0)
            return -1;
        if (state) {
            printf("skipping bad block at 0x%llx on %s \n", (unsigned long long)*position, dev->name);
            dev->bad_met++;
            continue;
        }
        erase.start = *position;
        erase.length = dev->erasesize;
        if (ioctl(dev->fd, MEMERASE, &erase) != 0) {
            if (errno == EIO) {
                nand_mark_bad(dev, *position);
                continue;
            }
            printf("%serase error at 0x%llx on %s: %s \n", last ? "22" : "", (unsigned long long)*position, dev->name,
                   strerror(errno));
            return -1;
        }
        if (lseek(dev->fd, (off_t)*position, SEEK_SET) < 0) {
            perror("flash_fd lseek");
            return -1;
        }
        if (write(dev->fd, data, len) != (ssize_t)len) {
            if (errno == EIO) {
                nand_mark_bad(dev, *position);
                continue;
            }
            perror(last ? "write 1 update_rom " : "write update_rom ");
            printf("cnt = %d \n", (int)n);
            return -1;
        }
        state = nand_read_back(dev, *position, data, len);
        if (state < 0)
            return -1;
        if (state == 0) {
            nand_mark_bad(dev, *position);
            continue;
        }
        fsync(dev->fd);
        *position += dev->erasesize;
        return 0;
    }
}

/*
 * One piece of the flash block: erase block k of n whole ones, or the last,
 * shorter piece (last). It goes to position on NOR, and to the first good
 * erase block from there on NAND, padded with 0xFF to whole pages (the buffer
 * holds a whole erase block). position is then past it.
 */
static int program_piece(struct flash_device *dev, uint32_t *position, uint8_t *buffer, uint32_t len, uint32_t n,
                         int last)
{
    if (dev->nand) {
        uint32_t padded = (len + dev->padsize - 1) / dev->padsize * dev->padsize;
        memset(buffer + len, 0xFF, padded - len);
        return program_nand_block(dev, position, buffer, padded, n, last);
    }
    if (program_nor_block(dev, *position, buffer, len, n, last) != 0)
        return -1;
    *position += dev->erasesize;
    return 0;
}

PRIVATE int update_block_cnt(const struct block_desc *block, uint32_t flash_offset, const uint8_t *src, uint32_t len,
                             struct progress_span *span)
{
    enum progress_stepping stepping;
    struct flash_device dev;
    int32_t step;
    uint32_t n, r, position;
    const uint8_t *data = src;
    uint8_t *buffer = NULL;
    int result = -1;

    memset(&dev, 0, sizeof dev);
    dev.name = block->name;
    /* O_NONBLOCK: an image naming its own file as the device fails here at
     * once instead of waiting out the lease it holds on itself (MTD devices
     * ignore the flag) */
    dev.fd = open(block->name, O_RDWR | O_NONBLOCK);
    if (dev.fd < 0) {
        report_failed_call("open update_rom", "%s\n", block->name);
        return -1;
    }
    if (read_erasesize(&dev) != 0)
        goto out;
    printf("%s  offset %x len %x  erasesize %x...................................\n", block->name, flash_offset, len,
           dev.erasesize);
    if (lseek(dev.fd, (off_t)flash_offset, SEEK_SET) < 0) {
        perror("flash_fd lseek");
        goto out;
    }

    n = len / dev.erasesize;
    r = len % dev.erasesize;
    stepping = plan_stepping(span, n, &step);
    printf("all **********cnt =%d******* \n", (int)n);

    /* each erase block is written from a private copy (see image_changed)
     * and read back into a second buffer */
    buffer = piece_buffer(dev.erasesize);
    dev.readback = piece_buffer(dev.erasesize);
    if (!buffer || !dev.readback) {
        printf("error of memory: no buffer of 0x%x bytes for %s \n", dev.erasesize, block->name);
        goto out;
    }
    position = flash_offset;
    if (dev.nand && (n > 0 || r > 0) && nand_check_room(&dev, position, n + (r > 0)) != 0)
        goto out;
    for (uint32_t k = 0; k < n; k++) {
        if (copy_from_image(buffer, data, dev.erasesize) != 0 ||
            program_piece(&dev, &position, buffer, dev.erasesize, n, 0) != 0)
            goto out;
        data += dev.erasesize;
        report_step(span, stepping, step, k);
    }
    if (r > 0 && (copy_from_image(buffer, data, r) != 0 || program_piece(&dev, &position, buffer, r, n, 1) != 0))
        goto out;
    if (span->callback)
        span->callback(span->end);
    result = 0;
out:
    free(dev.readback);
    free(buffer);
    close(dev.fd);
    return result;
}

/* ------------------------------------------------------------------------ */
/* File-set installer                                                        */

PRIVATE int read_last_dir_from_path(const char *path, char *dir)
{
    const char *slash;

    if (!path)
        return -1;
    slash = strrchr(path, '/');
    if (!slash) {
        printf("error of input path %s \n", path);
        return -1;
    }
    if (slash == path) {
        puts("error  no file will be creat at / ");
        return -1;
    }
    memcpy(dir, path, (size_t)(slash - path));
    return 1;
}

/*
 * Path walk. A path from an image is walked one component at a time, each
 * directory opened relative to the one before it (openat), and a symbolic
 * link on the way (at a directory of the path, or at the target where the
 * caller follows it) is followed only when root owns it: any other link may
 * have been planted by a local user to send root's writes elsewhere, the
 * case the kernel's protected_symlinks rule guards against in sticky
 * directories. ".." goes back to the directory the walk came from.
 */
#define WALK_MAX_DEPTH 64
#define WALK_MAX_LINKS 40

struct path_walk {
    int dirs[WALK_MAX_DEPTH]; /* dirs[depth - 1]: the directory reached */
    int depth;
    int links;            /* symbolic links followed so far */
    int refused;          /* the walk met a link root does not own */
    char shown[PATH_MAX]; /* the directories walked, for messages */
    char last[NAME_MAX + 1];
};

static void walk_close(struct path_walk *w)
{
    while (w->depth > 0)
        close(w->dirs[--w->depth]);
}

static int walk_dir(const struct path_walk *w)
{
    return w->dirs[w->depth - 1];
}

/* Back to the top: "/" for an absolute path, else the working directory. */
static int walk_restart(struct path_walk *w, int absolute)
{
    walk_close(w);
    w->dirs[0] = open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (w->dirs[0] < 0)
        return -1;
    w->depth = 1;
    snprintf(w->shown, sizeof w->shown, "%s", absolute ? "" : ".");
    return 0;
}

static int walk_enter(struct path_walk *w, const char *name)
{
    int fd;

    if (w->depth >= WALK_MAX_DEPTH) {
        errno = ENAMETOOLONG;
        return -1;
    }
    fd = openat(walk_dir(w), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    w->dirs[w->depth++] = fd;
    size_t used = strlen(w->shown);
    snprintf(w->shown + used, sizeof w->shown - used, "/%s", name);
    return 0;
}

static void walk_leave(struct path_walk *w)
{
    char *slash = strrchr(w->shown, '/');

    if (w->depth > 1) {
        close(w->dirs[--w->depth]);
        if (slash)
            *slash = 0;
    }
}

/*
 * The link name in the current directory is followed: what remains of the
 * path (rest) is put behind the link's text in pending. -1 with errno set
 * (EACCES for a link root does not own, after a line naming it).
 */
static int walk_follow(struct path_walk *w, const char *name, const struct stat *st, const char *rest, char *pending,
                       size_t size)
{
    char text[PATH_MAX], joined[PATH_MAX];
    ssize_t n;
    int len;

    if (st->st_uid != 0) {
        printf("symbolic link %s/%s is owned by uid %u, not root: not followed \n", w->shown, name,
               (unsigned)st->st_uid);
        w->refused = 1;
        errno = EACCES;
        return -1;
    }
    if (++w->links > WALK_MAX_LINKS) {
        errno = ELOOP;
        return -1;
    }
    n = readlinkat(walk_dir(w), name, text, sizeof text - 1);
    if (n < 0)
        return -1;
    text[n] = 0;
    len = snprintf(joined, sizeof joined, "%s%s%s", text, *rest ? "/" : "", rest);
    if (len < 0 || (size_t)len >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(pending, joined, (size_t)len + 1);
    return text[0] == '/' ? walk_restart(w, 1) : 0;
}

/*
 * Walks path to the directory that holds its final component, which goes to
 * w->last ("." when the path ends in a directory). follow_last: a link at the
 * final component is followed too (under the same rule), so that the walk
 * ends at what it names. 0, or -1 with errno set; walk_close in either case.
 */
static int walk_path(struct path_walk *w, const char *path, int follow_last)
{
    char pending[PATH_MAX];
    const char *p = pending;

    memset(w, 0, sizeof *w);
    if (strlen(path) >= sizeof pending) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(pending, path);
    if (walk_restart(w, path[0] == '/') != 0)
        return -1;
    for (;;) {
        char name[NAME_MAX + 1];
        const char *end, *rest;
        struct stat st;
        size_t len;

        while (*p == '/')
            p++;
        end = strchr(p, '/');
        if (!end)
            end = p + strlen(p);
        rest = end;
        while (*rest == '/')
            rest++;
        len = (size_t)(end - p);
        if (len > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(name, p, len);
        name[len] = 0;
        if (len == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            if (strcmp(name, "..") == 0)
                walk_leave(w);
            if (*rest == 0) {
                strcpy(w->last, ".");
                return 0;
            }
            p = rest;
            continue;
        }
        if (*rest == 0 && !follow_last) {
            strcpy(w->last, name);
            return 0;
        }
        if (fstatat(walk_dir(w), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (*rest == 0 && errno == ENOENT) {
                strcpy(w->last, name);
                return 0;
            }
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            /* rest lies in pending: walk_follow rebuilds it before writing */
            char rest_copy[PATH_MAX];
            strcpy(rest_copy, rest);
            if (walk_follow(w, name, &st, rest_copy, pending, sizeof pending) != 0)
                return -1;
            p = pending;
            continue;
        }
        if (*rest == 0) {
            strcpy(w->last, name);
            return 0;
        }
        if (walk_enter(w, name) != 0)
            return -1;
        p = rest;
    }
}

PRIVATE int check_dir_exist(const char *dir)
{
    struct path_walk w;
    int fd = -1, err;

    if (walk_path(&w, dir, 1) == 0)
        fd = openat(walk_dir(&w), w.last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    err = errno;
    walk_close(&w);
    if (fd >= 0) {
        close(fd);
        return 1;
    }
    errno = err;
    perror("check_dir_exist\n");
    if (err == ENOENT) {
        printf("no dir %d\n", err);
        return 0;
    }
    return -1;
}

/* Flushes an open directory's entries to storage: 0, or -1 with errno set.
 * A file system that cannot flush a directory (EINVAL) has nothing to flush. */
static int sync_dir_fd(int fd)
{
    return fsync(fd) != 0 && errno != EINVAL ? -1 : 0;
}

/* Flushes a directory's entries to storage: 0, or -1 with errno set. */
static int sync_dir(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = 0;

    if (fd < 0)
        return -1;
    if (sync_dir_fd(fd) != 0)
        err = errno;
    close(fd);
    errno = err;
    return err ? -1 : 0;
}

/* Flushes the directory that holds path. */
static int sync_parent(const char *path)
{
    char dir[PATH_MAX];
    const char *slash = strrchr(path, '/');
    size_t len;

    if (!slash)
        return sync_dir(".");
    len = slash == path ? 1 : (size_t)(slash - path);
    if (len >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(dir, path, len);
    dir[len] = 0;
    return sync_dir(dir);
}

/* After a change to a directory's entries: flushed, or reported. */
static void sync_parent_or_report(const char *path)
{
    if (sync_parent(path) != 0) {
        report_failed_call("fsync ", "%s \n", path);
    }
}

/* Creates the last level of dir: 0, or -1 with errno set (w->refused told). */
static int make_dir(struct path_walk *w, const char *dir)
{
    int result = -1;

    if (walk_path(w, dir, 0) == 0 && mkdirat(walk_dir(w), w->last, 0777) == 0) {
        result = 0;
        /* the new directory's entry in its parent */
        if (sync_dir_fd(walk_dir(w)) != 0) {
            report_failed_call("fsync ", "%s \n", dir);
        }
    }
    int err = errno;
    walk_close(w);
    errno = err;
    return result;
}

PRIVATE int check_and_mkdir(const char *path)
{
    /* as large as a file entry's path field, so every path it holds fits */
    char dir[sizeof(((struct file_entry *)0)->path)];
    struct path_walk w;
    int exists, err;

    memset(dir, 0, sizeof dir);
    if (path && strnlen(path, sizeof dir) >= sizeof dir) {
        printf("error of path too long %.*s... \n", (int)sizeof dir - 1, path);
        return -1;
    }
    if (read_last_dir_from_path(path, dir) < 0)
        return -1;
    exists = check_dir_exist(dir);
    if (exists == 1)
        return 1;
    if (exists < 0)
        return -1;
    if (make_dir(&w, dir) == 0)
        return 1;
    err = errno;
    if (err != EEXIST)
        report_failed_call("mkdir ---", "mkdir %s \n", dir);
    else
        perror("mkdir ---");
    /* nothing is created through a link a local user could have planted */
    return w.refused ? -1 : 1;
}

/* Removes name from dir without following it: a file, a link or an empty
 * directory. 0, or -1 with errno set. */
static int remove_at(int dir, const char *name)
{
    if (unlinkat(dir, name, 0) == 0)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return -1;
    return unlinkat(dir, name, AT_REMOVEDIR);
}

/*
 * A remove entry: 1 removed, 0 failed (reported; the set goes on), -1 the
 * path runs through a link root does not own (reported; the entry fails).
 */
static int remove_path(const char *path)
{
    struct path_walk w;
    int result;

    if (walk_path(&w, path, 0) == 0 && remove_at(walk_dir(&w), w.last) == 0) {
        printf("remove %s \n", path);
        if (sync_dir_fd(walk_dir(&w)) != 0) {
            report_failed_call("fsync ", "%s \n", path);
        }
        result = 1;
    } else {
        report_failed_call("remove", "%s \n", path);
        result = w.refused ? -1 : 0;
    }
    walk_close(&w);
    return result;
}

/* Stretches of a file's contents written at a time: each is copied out of
 * the image first (see image_changed). */
#define FILE_PIECE_MAX (64u * 1024u)

/* Writes the contents to fd, stretch by stretch, then flushes them. */
static int write_contents(int fd, const char *path, const uint8_t *contents, uint32_t len)
{
    uint32_t piece = len < FILE_PIECE_MAX ? len : FILE_PIECE_MAX;
    uint8_t *buffer = piece_buffer(piece);
    uint32_t done = 0;
    int result = -1;

    if (!buffer) {
        printf("error of memory: no buffer of 0x%x bytes for %s \n", piece, path);
        return -1;
    }
    do {
        uint32_t chunk = len - done < piece ? len - done : piece;
        if (copy_from_image(buffer, contents + done, chunk) != 0)
            goto out;
        if (write(fd, buffer, chunk) != (ssize_t)chunk) {
            report_failed_call("fwrite ", "write file %s \n", path);
            goto out;
        }
        done += chunk;
    } while (done < len);
    if (fsync(fd) != 0) {
        report_failed_call("fsync ", "write file %s \n", path);
        goto out;
    }
    result = 0;
out:
    free(buffer);
    return result;
}

/* Mode exactly 0777, set on the descriptor so the file-creation mask does
 * not apply. */
static void set_mode_0777(int fd, const char *path)
{
    if (fchmod(fd, 0777) != 0) {
        report_failed_call("---", "%s \n", path);
    }
}

/* Truncates and rewrites the regular file name (seen as st) in place: every
 * name of it sees the change. */
static int install_in_place(int dir, const char *name, const struct stat *st, const char *path, const uint8_t *contents,
                            uint32_t len)
{
    int fd = openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat now;
    int result;

    if (fd < 0) {
        perror("open ");
        return -1;
    }
    if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != st->st_ino || now.st_dev != st->st_dev) {
        printf("error of %s: not the regular file it was a moment ago \n", path);
        close(fd);
        return -1;
    }
    if (ftruncate(fd, 0) != 0) {
        perror("open ");
        close(fd);
        return -1;
    }
    set_mode_0777(fd, path);
    result = write_contents(fd, path, contents, len);
    close(fd);
    return result;
}

/*
 * Replaces name in dir so that a power cut leaves the old file or the new
 * one, never a torn one: "<name>.new", created fresh (a leftover of any kind
 * is removed first, never followed), is written in full, flushed and renamed
 * over name, then the directory is flushed. old: the file replaced (its
 * owner and group are kept), or null.
 */
static int install_replacing(int dir, const char *name, const struct stat *old, const char *path,
                             const uint8_t *contents, uint32_t len)
{
    char temp[NAME_MAX + sizeof ".new"];
    int fd;

    snprintf(temp, sizeof temp, "%s.new", name);
    if (remove_at(dir, temp) != 0 && errno != ENOENT) {
        perror("open ");
        return -1;
    }
    fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0777);
    if (fd < 0) {
        perror("open ");
        return -1;
    }
    set_mode_0777(fd, path);
    if (old && fchown(fd, old->st_uid, old->st_gid) != 0) {
        report_failed_call("fchown ", "%s \n", path);
    }
    if (write_contents(fd, path, contents, len) != 0) {
        close(fd);
        unlinkat(dir, temp, 0);
        return -1;
    }
    close(fd);
    if (renameat(dir, temp, dir, name) != 0) {
        report_failed_call("rename ", "write file %s \n", path);
        unlinkat(dir, temp, 0);
        return -1;
    }
    if (sync_dir_fd(dir) != 0) {
        report_failed_call("fsync ", "write file %s \n", path);
        return -1;
    }
    return 0;
}

/*
 * Installs the contents of a write entry at path, or at the file its chain
 * of root's links ends at (the links stay links). A regular file is
 * replaced whole; one with other hard links is rewritten in place, since
 * every name must see the new contents. A directory refuses the open as
 * before; anything else there (a FIFO, a device node, a socket) fails the
 * entry without being opened.
 */
static int install_file(const char *path, const uint8_t *contents, uint32_t len)
{
    struct path_walk w;
    struct stat st;
    int exists, result = -1;

    if (walk_path(&w, path, 1) != 0) {
        perror("open ");
        goto out;
    }
    exists = fstatat(walk_dir(&w), w.last, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
        perror("open ");
    } else if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        perror("open ");
    } else if (exists && !S_ISREG(st.st_mode)) {
        printf("error of %s: not a regular file \n", path);
    } else if (exists && st.st_nlink > 1) {
        result = install_in_place(walk_dir(&w), w.last, &st, path, contents, len);
    } else {
        result = install_replacing(walk_dir(&w), w.last, exists ? &st : NULL, path, contents, len);
    }
out:
    walk_close(&w);
    return result;
}

/*
 * The entries of the file set at block, in order. handle: the image the set
 * lies in; the count and every entry are then checked again on their
 * private copies before use (null for a set held elsewhere).
 */
static int apply_file_set(const struct image_head *handle, int index, const uint8_t *block)
{
    uint32_t block_offset = handle ? (uint32_t)(block - handle->data) : 0;
    int32_t file_cnt;

    if (handle) {
        if (check_file_count(handle, index, block_offset, &file_cnt) != 0)
            return -1;
    } else {
        memcpy(&file_cnt, block, sizeof file_cnt);
    }
    if (image_changed())
        return -1;
    printf("file cnt = %d \n", file_cnt);
    for (int32_t k = 0; k < file_cnt; k++) {
        struct file_entry entry;

        memcpy(&entry, block + FILE_SET_HEADER_LEN + (size_t)k * sizeof entry, sizeof entry);
        if (image_changed() || (handle && check_file_entry(handle, index, block_offset, k, &entry) != 0))
            return -1;
        printf("want to %s type = %d \n", entry.path, entry.type);
        switch (entry.type) {
        case FILE_ENTRY_WRITE:
            if (check_and_mkdir(entry.path) < 0) {
                printf("error of %s \n", entry.path);
                return -1;
            }
            if (install_file(entry.path, block + entry.data_offset, entry.len) != 0)
                return -1;
            break;
        case FILE_ENTRY_REMOVE:
            if (remove_path(entry.path) < 0)
                return -1;
            break;
        case FILE_ENTRY_NOTHING:
            puts("==4==");
            break;
        default:
            printf("error of type %d  \n", entry.type);
            break;
        }
    }
    return 1;
}

/* A file set on its own, outside any image (the dispatcher applies an
 * image's sets through apply_file_set). */
__attribute__((unused)) PRIVATE int update_file(const uint8_t *block)
{
    return apply_file_set(NULL, 0, block);
}

/* ------------------------------------------------------------------------ */
/* Block dispatcher                                                          */

/*
 * The share of the 10..100 range that flash block number flash_index (counted
 * among flash blocks) reports. Skipped blocks count in progress_blocks and so
 * take a share they never report; file sets take none.
 */
PRIVATE void plan_progress(int32_t flash_index, int32_t blocks, int32_t progress_blocks, struct progress_span *span)
{
    /* progress_blocks counts the flash block being planned: never 0 here */
    // NOLINTNEXTLINE(clang-analyzer-core.DivideZero)
    span->cur = 10 + (90 * flash_index) / progress_blocks;
    span->end = flash_index + 1 >= blocks ? 100 : 10 + (90 * (flash_index + 1)) / progress_blocks;
}

/*
 * Finds the block table through the trailer's section directory (the first
 * entry of type 0x1111 among those inside the trailer) and bounds it by the
 * image. The table, or null after the report.
 */
static const struct block_desc *find_block_table(const struct image_head *handle, progress_callback callback,
                                                 int32_t *max_block)
{
    struct image_tail tail;
    struct section_entry table_section;
    int32_t sections;
    int found = -1;

    memcpy(&tail, handle->tail, sizeof tail);
    /* entries past the sixth would lie outside the trailer: never read */
    sections = tail.count > IMAGE_TAIL_MAX_SECTIONS ? IMAGE_TAIL_MAX_SECTIONS : tail.count;
    for (int32_t k = 0; k < sections; k++) {
        const struct section_entry *entry = &tail.sections[k];
        printf("type = %x offset= %x len = %x\n", entry->type, entry->offset, entry->len);
        if (entry->type == SECTION_TYPE_BLOCK_TABLE) {
            puts("find block app");
            found = k;
            break;
        }
    }
    if (found < 0) {
        puts("error of find block head");
        return NULL;
    }
    table_section = tail.sections[found];

    *max_block = (int32_t)(table_section.len / sizeof(struct block_desc));
    printf("-----------------1111---------------max_block =%d--baseaddr = %lx---%p \n", *max_block,
           (unsigned long)handle->data, (void *)callback);
    if (table_section.len % sizeof(struct block_desc) != 0) {
        printf("error or block cnt = %d %d  \n", (int)table_section.len, (int)sizeof(struct block_desc));
        return NULL;
    }
    if (range_outside(handle, table_section.offset, table_section.len)) {
        printf("error of image: block table 0x%x+0x%x reaches past the end of the image (0x%x bytes) \n",
               table_section.offset, table_section.len, (unsigned)handle->len);
        return NULL;
    }
    return (const struct block_desc *)(const void *)(handle->data + table_section.offset);
}

/*
 * Counts the descriptors before the end marker (size 0): blocks, and among
 * them progress_blocks, those that take a share of the progress range (all
 * but file sets).
 */
static void count_blocks(const struct block_desc *table, int32_t max_block, int32_t *blocks, int32_t *progress_blocks)
{
    *blocks = 0;
    *progress_blocks = 0;
    for (int32_t k = 0; k < max_block; k++) {
        struct block_desc desc;
        memcpy(&desc, &table[k], sizeof desc);
        if (desc.size == 0)
            break;
        if (desc.type != BLOCK_TYPE_FILE_SET)
            (*progress_blocks)++;
        (*blocks)++;
    }
    printf("block cnt = %d  progress 1cnt = %d \n", *blocks, *progress_blocks);
}

int pf_image_update(struct image_head *handle, progress_callback callback)
{
    struct progress_span span;
    const struct block_desc *table;
    int32_t max_block = 0, blocks, progress_blocks, flash_index = 0;
    int key_installed = 0;

    memset(&span, 0, sizeof span);
    if (!handle->data) {
        puts("error image_update11");
        return -1;
    }
#ifdef UPDATER_SIGNATURES
    /* a device holding a key authenticates the image before reading any of it */
    key_installed = check_image_signature(handle, device_key_path);
    if (key_installed < 0)
        return -1;
    key_installed = key_installed == 0;
#endif
    if (check_image_lease(key_installed) != 0)
        return -1;
#ifdef UPDATER_SIGNATURES
    /* then which signed images it accepts: its family, its version floor;
     * the manifest is used from its private copy */
    if (key_installed &&
        (check_image_acceptance(handle, device_compatible_path, image_floor_path, &floor_target, &floor_pending) != 0 ||
         image_changed())) {
        floor_pending = 0;
        return -1;
    }
#endif
    table = find_block_table(handle, callback, &max_block);
    if (!table)
        return -1;
    count_blocks(table, max_block, &blocks, &progress_blocks);
    if (check_image(handle, table, blocks) != 0)
        return -1;

    for (int32_t k = 0; k < blocks; k++) {
        struct block_desc desc;
        const uint8_t *data;

        /* used from its private copy, checked again */
        memcpy(&desc, &table[k], sizeof desc);
        if (image_changed() || check_block_desc(handle, k, &desc) != 0)
            return -1;
        if (desc.type != BLOCK_TYPE_FILE_SET && desc.type != BLOCK_TYPE_SKIPPED)
            slots_redirect(desc.name, sizeof desc.name);
        printf("%s type =0x%x,flash_offset = 0x%x,size = 0x%x,usedsize = 0x%x,image_offset = 0x%x  block_version = "
               "0x%x\n",
               desc.name, desc.type, desc.flash_offset, desc.size, desc.usedsize, desc.image_offset,
               desc.block_version);
        printf("witer image offset 0x%x to %s offset = 0x%x len = 0x%x\n", desc.image_offset, desc.name,
               desc.flash_offset, desc.usedsize);
        if (desc.type == BLOCK_TYPE_SKIPPED) {
            printf("app block so continue;\n ");
            continue;
        }
        data = handle->data + desc.image_offset;
        if (desc.type == BLOCK_TYPE_FILE_SET) {
            puts("update -------files");
            if (apply_file_set(handle, k, data) < 0) {
                puts("error of update_file");
                return -1;
            }
            sleep(1);
            sleep(1);
        } else {
            if (callback) {
                plan_progress(flash_index, blocks, progress_blocks, &span);
                span.callback = callback;
                printf("===========%d ~ %d \n", span.cur, span.end);
            }
            if (update_block_cnt(&desc, desc.flash_offset, data, desc.usedsize, &span) != 0) {
                puts("error of update_block_cnt");
                return -1;
            }
            flash_index++;
            sleep(1);
        }
    }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Version record                                                            */

int get_local_image_info(struct local_block_info *info, int32_t *count)
{
    dictionary *ini;

    *count = 0;
    ini = iniparser_load(version_record_path);
    if (!ini) {
        printf("cannot parse file: %s\n", version_record_path);
        return -1;
    }
    iniparser_dump(ini, stderr);
    for (int n = 0; n < VERSION_RECORD_MAX_BLOCKS; n++) {
        /* "block_-2147483648_attribute" is 27 characters */
        char section[32], version_name[64], path_name[64];
        const char *path;
        int version;

        snprintf(section, sizeof section, "block_%d_attribute", n);
        snprintf(version_name, sizeof version_name, "%s:block_%d_version", section, n);
        snprintf(path_name, sizeof path_name, "%s:block_%d_path", section, n);
        version = iniparser_getint(ini, version_name, -1);
        if (version == -1) {
            puts("get_local_image_info get version error");
            break;
        }
        info[n].version = version;
        path = iniparser_getstring(ini, path_name, NULL);
        if (!path) {
            puts("get_local_image_info get path error");
            break;
        }
        /* a longer path is cut to what the entry holds */
        snprintf(info[n].path, sizeof info[n].path, "%s", path);
        (*count)++;
    }
    iniparser_freedict(ini);
    return 0;
}

/*
 * Puts a rewritten record, open as record at temp, in place of the version
 * record: flushed, with the record's mode and owner, renamed over it, and the
 * directory flushed. A record that cannot be written in full is dropped and
 * the old one stays. 0, or -1 after a report.
 */
static int replace_version_record(FILE *record, const char *temp)
{
    struct stat st;
    int failed = fflush(record) != 0 || fsync(fileno(record)) != 0;

    if (!failed && stat(version_record_path, &st) == 0) {
        if (fchmod(fileno(record), st.st_mode & 07777) != 0 || fchown(fileno(record), st.st_uid, st.st_gid) != 0)
            perror("fchmod config_path_name :");
    }
    if (fclose(record) != 0)
        failed = 1;
    if (!failed && rename(temp, version_record_path) != 0)
        failed = 1;
    if (failed) {
        perror("fsync config_path_name :");
        remove(temp);
        return -1;
    }
    sync_parent_or_report(version_record_path);
    return 0;
}

int set_local_version(int32_t block, int32_t version)
{
    char section[32], version_name[64], value[16], temp[PATH_MAX];
    dictionary *ini;
    FILE *record;
    int result;

    ini = iniparser_load(version_record_path);
    if (!ini) {
        printf("cannot parse file: %s\n", version_record_path);
        return -1;
    }
    snprintf(section, sizeof section, "block_%d_attribute", (int)block);
    snprintf(version_name, sizeof version_name, "%s:block_%d_version", section, (int)block);
    snprintf(value, sizeof value, "%d", (int)version);
    iniparser_set(ini, version_name, value);
    /* written beside the record and renamed over it: a power cut leaves the
     * old record or the new one */
    snprintf(temp, sizeof temp, "%s.new", version_record_path);
    record = fopen(temp, "w");
    if (!record) {
        perror("fopen config_path_name :");
        iniparser_freedict(ini);
        return -1;
    }
    iniparser_dump_ini(ini, record);
    result = replace_version_record(record, temp);
    iniparser_freedict(ini);
    return result;
}

/* ------------------------------------------------------------------------ */
/* Update run                                                                */

static int free_used_vm(void)
{
    int fd = open(DROP_CACHES, O_WRONLY | O_CREAT | O_TRUNC, 0666);

    if (fd < 0) {
        perror("free_used_vm");
        return -1;
    }
    if (write(fd, "3", 1) != 1) {
        perror("---");
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

/* One memory line; each figure is divided in the width of its field. */
static void log_memory(const char *when)
{
    struct sysinfo info;
    unsigned long long unit;

    memset(&info, 0, sizeof info);
    sysinfo(&info);
    unit = info.mem_unit ? info.mem_unit : 1;
    fprintf(console_log, "v0.1:%s free: total %lld,free %lld ,used %lld ,shared %lld ,buffer %lld \n", when,
            (long long)((info.totalram * unit) / 1024), (long long)((info.freeram * unit) / 1024),
            (long long)(((unsigned long long)(info.totalram - info.freeram) * unit) / 1024),
            (long long)((info.sharedram * unit) / 1024), (long long)((info.bufferram * unit) / 1024));
}

static void settle_version_backup(void)
{
    if (access(VERSION_RECORD, F_OK) != 0)
        rename(VERSION_BACKUP, VERSION_RECORD);
    else
        remove(VERSION_BACKUP);
    sync_dir(VERSION_DIR);
}

/*
 * The console log's stream, or null. Opened without creating anything (a
 * /dev without the node must not get a regular file nobody reads) and
 * without taking the console as controlling terminal.
 */
PRIVATE FILE *open_console(void)
{
    int fd = open(console_path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    FILE *stream;

    if (fd < 0)
        return NULL;
    stream = fdopen(fd, "w");
    if (!stream)
        close(fd);
    return stream;
}

/*
 * Opens the lock file in the first of /run and /dev that is a directory only
 * root can write (not a link, owned by root, no write bit for group or
 * others), so no other user can create, replace or open it: a descriptor, or
 * -1 with errno set (ENOTDIR when neither directory qualifies, EPERM when the
 * file found there is not a regular file owned by root).
 */
static int open_update_lock(const char **path)
{
    static const char *const dirs[] = {UPDATE_LOCK_DIR, UPDATE_LOCK_FALLBACK_DIR};
    static const char *const paths[] = {UPDATE_LOCK, UPDATE_LOCK_FALLBACK};

    *path = paths[1];
    for (size_t k = 0; k < sizeof dirs / sizeof dirs[0]; k++) {
        struct stat st;
        int fd;

        if (lstat(dirs[k], &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
            continue;
        *path = paths[k];
        fd = open(paths[k], O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
            close(fd);
            errno = EPERM;
            return -1;
        }
        return fd;
    }
    errno = ENOTDIR;
    return -1;
}

/*
 * Waits until no other updater runs, then holds the lock for the rest of the
 * process's life: the kernel drops it when the process ends, so a second
 * updater goes on only if the first died without restarting the board. An
 * update is never refused for want of a lock.
 */
static void take_update_lock(void)
{
    const char *path;
    int fd = open_update_lock(&path);

    if (fd < 0) {
        const char *reason = errno == ENOTDIR ? "neither " UPDATE_LOCK_DIR " nor " UPDATE_LOCK_FALLBACK_DIR
                                                " is a directory only root can write"
                             : errno == EPERM ? "not a regular file owned by root"
                                              : strerror(errno);
        fprintf(console_log, "cannot create the update lock %s: %s; going on without it\n", path, reason);
        return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return;
    if (errno == EWOULDBLOCK) {
        fprintf(console_log, "waiting for the update already running\n");
        fflush(console_log);
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR)
            ;
        return;
    }
    fprintf(console_log, "cannot take the update lock %s: %s; going on without it\n", path, strerror(errno));
    close(fd);
}

/* Nothing printed may be lost to the restart. */
static void flush_logs(void)
{
    fflush(console_log);
    fflush(stdout);
    fflush(stderr);
}

static void restart_phase(void) __attribute__((noreturn));
static void restart_phase(void)
{
    fprintf(console_log, "do uart reboot after 15s ......\n");
    sleep(15);
    while (cnt-- != 0) {
        fprintf(console_log, "do uart reboot \n");
        sleep(1);
        if (do_uart_reboot(2) < 0)
            fprintf(console_log, "do uart 2 reboot error \n");
        if (do_uart_reboot(3) < 0)
            fprintf(console_log, "do uart 3 reboot error \n");
    }
    sleep(5);
    for (;;) {
        flush_logs();
        reboot(RB_AUTOBOOT);
        fprintf(console_log, "do uart reboot error \n");
        sleep(1);
    }
}

/* Where a read fault of the mapped image returns to. */
static sigjmp_buf image_fault;

static void on_image_fault(int sig)
{
    (void)sig;
    siglongjmp(image_fault, 1);
}

/*
 * pf_image_update with a read fault of the mapping (SIGBUS: the image file
 * shrank under the mapping, or the storage holding it failed a read) turned
 * into a failed update, so that the run still reports its outcome and
 * restarts the device. What the interrupted block had open stays open until
 * the restart.
 */
PRIVATE int apply_image(struct image_head *head, progress_callback callback)
{
    struct sigaction fault, previous;
    volatile int result = -1;

    memset(&fault, 0, sizeof fault);
    fault.sa_handler = on_image_fault;
    sigemptyset(&fault.sa_mask);
    sigaction(SIGBUS, &fault, &previous);
    if (sigsetjmp(image_fault, 1) == 0) {
        result = pf_image_update(head, callback);
    } else {
        result = -1;
        printf("error of image: reading the mapped image failed (bus error): the file shrank or its storage "
               "failed \n");
    }
    sigaction(SIGBUS, &previous, NULL);
    return result;
}

/* Opens the channel, maps and applies the image: 0 on success, -1 on failure. */
static int run_update(const char *program, const char *image_path, const char *channel_path, struct image_head *head)
{
    if (!channel_path) {
        fprintf(console_log, "usage: %s IMAGE FIFO\n", program);
        errno = EINVAL;
        perror("create fifo error");
        return -1;
    }
    /* blocks until the starter has opened the read end */
    progress_fd = open(channel_path, O_WRONLY);
    if (progress_fd < 0) {
        perror("create fifo error");
        return -1;
    }
    if (get_image_head(image_path, head) != 0) {
        fprintf(console_log, "error of get_imge_head \n");
        return -1;
    }
    fprintf(console_log, "open  ok !%s \n", "main");
    /* redundant slots (slots.conf): refused before anything is written */
    if (slots_prepare(console_log) != 0)
        return -1;
    if (apply_image(head, call_back_fun) == -1) {
        fprintf(console_log, "error of pf_image_updat \n");
        return -1;
    }
    /* and switched to only after every block succeeded */
    if (slots_switch() != 0)
        return -1;
    return 0;
}

#ifdef IMAGE_EXTRA_TEST_SEAM
int image_updater_main(int argc, char **argv)
#else
int main(int argc, char **argv)
#endif
{
    struct image_head head;
    const char *program = argc > 0 && argv[0] ? argv[0] : "image_updater";
    const char *image_path = argc > 1 ? argv[1] : NULL;
    const char *channel_path = argc > 2 ? argv[2] : NULL;

    signal(SIGPIPE, SIG_IGN);
    memset(&head, 0, sizeof head);

    console_log = open_console();
    if (!console_log)
        console_log = stdout;
    fprintf(console_log, "input argv ");
    for (int i = 0; i < argc; i++)
        fprintf(console_log, "%d %s\n", i, argv[i]);
    take_update_lock();
    sync();
    sleep(5);

    log_memory("Before");
    if (free_used_vm() < 0)
        fprintf(console_log, "error of free mem but continue\n");
    sleep(1);
    log_memory("After ");

    if (run_update(program, image_path, channel_path, &head) == 0) {
        settle_version_backup();
#ifdef UPDATER_SIGNATURES
        /* a floor that cannot be raised is reported and the run still
         * succeeds: the partitions and files hold the new image already, and
         * the floor left in place refuses whatever it refused before */
        if (floor_pending)
            raise_image_floor(image_floor_path, floor_target);
#endif
        relesse_image_head(&head);
        send_outcome(-1);
        sync();
        sleep(2);
    } else {
        relesse_image_head(&head);
        if (progress_fd >= 0)
            send_outcome(-2);
    }
    restart_phase();
}
