/*
 * flash_loop: the plainest flash writer, the yardstick for the updater's.
 *
 *   flash_loop [--verify] IMAGE FIFO DEVICE OFFSET LEN
 *
 * Maps IMAGE read-only and shared (as the updater maps its image), opens
 * FIFO for writing and DEVICE (an MTD partition) for reading and writing,
 * asks MEMGETINFO for the erase size, then writes LEN bytes of IMAGE from
 * OFFSET to the partition from its start, erase block by erase block:
 * MEMERASE, one write(2) straight from the mapping, fsync. After each erase
 * block it prints the updater's line "send progress = N" and writes the
 * same 4-byte little-endian progress value to FIFO as the updater does for
 * a flash block that spans the whole 10..100 range; a tail shorter than an
 * erase block is erased, written and flushed, then 100 is sent, then the
 * outcome -1. Nothing else: no image checks, no verification, no bad blocks.
 *
 * --verify: each erase block (and the tail) is read back after its write
 * into a page-aligned buffer and compared with the image, as the updater
 * reads back what it wrote; a difference fails the run.
 *
 * Exit status 0 when everything was written, 1 on an error (named on
 * standard error), 2 on a usage error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int fifo_fd = -1;

static void send_value(int32_t value)
{
    if (write(fifo_fd, &value, sizeof value) != (ssize_t)sizeof value)
        fprintf(stderr, "flash_loop: write to the FIFO: %s\n", strerror(errno));
}

static void progress(int32_t value)
{
    printf("send progress = %d \n", (int)value);
    send_value(value);
}

static int fail(const char *what, const char *name)
{
    fprintf(stderr, "flash_loop: %s %s: %s\n", what, name, strerror(errno));
    return 1;
}

/* Reads len bytes at position back and compares them with data: 0, or 1. */
static int verify(int dev, uint8_t *buffer, uint32_t position, const uint8_t *data, uint32_t len, const char *name)
{
    uint32_t done = 0;

    while (done < len) {
        ssize_t got = pread(dev, buffer + done, len - done, (off_t)position + (off_t)done);
        if (got <= 0)
            return fail("read back", name);
        done += (uint32_t)got;
    }
    if (memcmp(buffer, data, len) != 0) {
        fprintf(stderr, "flash_loop: %s: 0x%x bytes at 0x%x read back differ\n", name, len, position);
        return 1;
    }
    return 0;
}

static int parse_u32(const char *text, uint32_t *out)
{
    char *end = NULL;
    unsigned long long v;

    errno = 0;
    v = strtoull(text, &end, 0);
    if (errno || !end || *end || end == text || v > 0xffffffffull)
        return -1;
    *out = (uint32_t)v;
    return 0;
}

int main(int argc, char **argv)
{
    struct mtd_info_user info;
    struct erase_info_user erase;
    struct stat st;
    const uint8_t *map, *data;
    uint32_t offset, len, erasesize, blocks, rest, step = 0, k;
    int32_t cur = 10, end = 100, d;
    int per_block = 0, fd, dev, check = 0;
    uint8_t *buffer = NULL;

    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("usage: flash_loop [--verify] IMAGE FIFO DEVICE OFFSET LEN\n"
               "Writes LEN bytes of IMAGE from OFFSET to the MTD partition DEVICE, erase block by erase\n"
               "block (MEMERASE, write, fsync), with the updater's progress lines and FIFO values.\n"
               "--verify: each erase block is read back and compared after its write.\n");
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--verify") == 0) {
        check = 1;
        argc--;
        argv++;
    }
    if (argc != 6 || parse_u32(argv[4], &offset) != 0 || parse_u32(argv[5], &len) != 0) {
        fprintf(stderr, "usage: flash_loop IMAGE FIFO DEVICE OFFSET LEN\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    fd = open(argv[1], O_RDONLY);
    if (fd < 0)
        return fail("open", argv[1]);
    if (fstat(fd, &st) != 0)
        return fail("stat", argv[1]);
    if ((uint64_t)offset + len > (uint64_t)st.st_size || len == 0) {
        fprintf(stderr, "flash_loop: %s: 0x%x+0x%x is outside the file (%lld bytes)\n", argv[1], offset, len,
                (long long)st.st_size);
        return 1;
    }
    map = (const uint8_t *)mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return fail("mmap", argv[1]);
    close(fd);

    fifo_fd = open(argv[2], O_WRONLY);
    if (fifo_fd < 0)
        return fail("open", argv[2]);
    dev = open(argv[3], O_RDWR);
    if (dev < 0)
        return fail("open", argv[3]);
    memset(&info, 0, sizeof info);
    if (ioctl(dev, MEMGETINFO, &info) != 0)
        return fail("MEMGETINFO on", argv[3]);
    erasesize = info.erasesize;
    if (erasesize == 0) {
        fprintf(stderr, "flash_loop: %s: erase size 0\n", argv[3]);
        return 1;
    }
    if (check && posix_memalign((void **)&buffer, 4096, erasesize) != 0)
        return fail("a read-back buffer for", argv[3]);

    /* the updater's stepping for one flash block spanning 10..100 */
    blocks = len / erasesize;
    rest = len % erasesize;
    d = end - cur;
    if (blocks >= 1) {
        if ((uint32_t)d / blocks >= 1) {
            per_block = 1;
            step = (uint32_t)d / blocks;
        } else {
            step = blocks / (uint32_t)d;
        }
    }

    data = map + offset;
    erase.length = erasesize;
    for (k = 0; k < blocks; k++) {
        erase.start = k * erasesize;
        if (ioctl(dev, MEMERASE, &erase) != 0)
            return fail("MEMERASE on", argv[3]);
        if (write(dev, data, erasesize) != (ssize_t)erasesize)
            return fail("write", argv[3]);
        if (check && verify(dev, buffer, erase.start, data, erasesize, argv[3]) != 0)
            return 1;
        fsync(dev); /* a real MTD device answers EINVAL */
        data += erasesize;
        if (per_block) {
            cur += (int32_t)step;
        } else if (k % step == 0) {
            cur += 1;
            if (cur >= end)
                cur -= 1;
        }
        progress(cur);
    }
    if (rest > 0) {
        erase.start = blocks * erasesize;
        if (ioctl(dev, MEMERASE, &erase) != 0)
            return fail("MEMERASE on", argv[3]);
        if (write(dev, data, rest) != (ssize_t)rest)
            return fail("write", argv[3]);
        if (check && verify(dev, buffer, erase.start, data, rest, argv[3]) != 0)
            return 1;
        fsync(dev);
    }
    progress(end);
    free(buffer);
    close(dev);
    send_value(-1);
    close(fifo_fd);
    return 0;
}
