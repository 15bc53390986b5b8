/*
 * fifo_stamp: the reading end of a progress FIFO that notes when each value
 * arrived, for timing a writer on a board with nothing but busybox.
 *
 *   fifo_stamp FIFO
 *
 * Opens FIFO for reading (waiting for the writer), reads 4-byte
 * little-endian values until end of file and, for each, prints one line on
 * standard output: "stamp VALUE NS", NS being CLOCK_MONOTONIC in nanoseconds
 * when the value was read. The lines are printed after end of file, so that
 * printing costs nothing while the writer runs. At most 4096 values are kept.
 *
 * Exit status 0 at end of file, 1 on an error (named on standard error),
 * 2 on a usage error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_VALUES 4096

static int32_t values[MAX_VALUES];
static int64_t stamps[MAX_VALUES];

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* Reads exactly len bytes; returns len, 0 at end of file, -1 on an error. */
static ssize_t read_full(int fd, uint8_t *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

int main(int argc, char **argv)
{
    uint8_t buf[4];
    size_t count = 0, k;
    ssize_t n;
    int fd;

    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("usage: fifo_stamp FIFO\n"
               "Reads 4-byte progress values from FIFO until end of file, then prints\n"
               "\"stamp VALUE NS\" for each (CLOCK_MONOTONIC when it was read).\n");
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: fifo_stamp FIFO\n");
        return 2;
    }
    fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "fifo_stamp: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    while ((n = read_full(fd, buf, sizeof buf)) == (ssize_t)sizeof buf) {
        if (count == MAX_VALUES) {
            fprintf(stderr, "fifo_stamp: %s: more than %d values\n", argv[1], MAX_VALUES);
            return 1;
        }
        stamps[count] = now_ns();
        values[count] =
            (int32_t)((uint32_t)buf[0] | (uint32_t)buf[1] << 8 | (uint32_t)buf[2] << 16 | (uint32_t)buf[3] << 24);
        count++;
    }
    if (n < 0) {
        fprintf(stderr, "fifo_stamp: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    if (n > 0)
        fprintf(stderr, "fifo_stamp: %s: %d stray bytes at the end\n", argv[1], (int)n);
    close(fd);
    for (k = 0; k < count; k++)
        printf("stamp %d %lld\n", (int)values[k], (long long)stamps[k]);
    return n > 0 ? 1 : 0;
}
