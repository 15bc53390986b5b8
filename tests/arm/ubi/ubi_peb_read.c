/*
 * ubi_peb_read DEV: what UBI keeps in the headers of each erase block (PEB)
 * of the raw MTD device DEV, one line per PEB on standard output:
 *   N bad                     a bad block (MEMGETBADBLOCK)
 *   N empty                   no EC header: the first 64 bytes erased
 *   N ec EC free              an EC header, no volume header (a free PEB)
 *   N ec EC vol ID leb L      an EC header and a volume header
 *   N broken WHAT             a header with a wrong magic or checksum
 * EC is the erase counter, ID the volume (2147479551 is UBI's layout volume),
 * L the logical erase block it holds. Exit status 0, or 1 after a message on
 * standard error. Read-only: DEV may be attached to UBI meanwhile.
 */
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define EC_MAGIC 0x55424923u  /* "UBI#" */
#define VID_MAGIC 0x55424921u /* "UBI!" */
#define HDR_LEN 64
#define HDR_CRC_LEN 60

static uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint64_t be64(const unsigned char *p)
{
    return (uint64_t)be32(p) << 32 | be32(p + 4);
}

/* UBI's checksum: CRC-32 (reflected, 0xEDB88320) from 0xFFFFFFFF, not inverted at the end. */
static uint32_t ubi_crc(const unsigned char *p, size_t len)
{
    uint32_t crc = 0xFFFFFFFFu;

    while (len--) {
        crc ^= *p++;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

static int erased(const unsigned char *p, size_t len)
{
    while (len--)
        if (*p++ != 0xFF)
            return 0;
    return 1;
}

static int read_at(int fd, unsigned char *buf, size_t len, off_t at)
{
    size_t done = 0;

    while (done < len) {
        ssize_t got = pread(fd, buf + done, len - done, at + (off_t)done);
        if (got <= 0)
            return -1;
        done += (size_t)got;
    }
    return 0;
}

static int fail(const char *what, const char *dev)
{
    fprintf(stderr, "ubi_peb_read: %s %s: %s\n", what, dev, strerror(errno));
    return 1;
}

int main(int argc, char **argv)
{
    struct mtd_info_user info;
    unsigned char ec[HDR_LEN], vid[HDR_LEN];
    int fd;

    if (argc != 2) {
        fprintf(stderr, "usage: ubi_peb_read DEV\n");
        return 2;
    }
    fd = open(argv[1], O_RDONLY);
    if (fd < 0)
        return fail("open", argv[1]);
    if (ioctl(fd, MEMGETINFO, &info) != 0)
        return fail("MEMGETINFO", argv[1]);
    for (unsigned int peb = 0; peb < info.size / info.erasesize; peb++) {
        off_t at = (off_t)peb * info.erasesize;
        long long offset = at;
        int bad = ioctl(fd, MEMGETBADBLOCK, &offset);
        uint32_t vid_offset;

        if (bad < 0 && errno != EOPNOTSUPP)
            return fail("MEMGETBADBLOCK", argv[1]);
        if (bad > 0) {
            printf("%u bad\n", peb);
            continue;
        }
        if (read_at(fd, ec, sizeof ec, at) != 0)
            return fail("read", argv[1]);
        if (erased(ec, sizeof ec)) {
            printf("%u empty\n", peb);
            continue;
        }
        if (be32(ec) != EC_MAGIC || ubi_crc(ec, HDR_CRC_LEN) != be32(ec + HDR_CRC_LEN)) {
            printf("%u broken ec-header\n", peb);
            continue;
        }
        vid_offset = be32(ec + 16);
        if (vid_offset == 0 || vid_offset > info.erasesize - HDR_LEN ||
            read_at(fd, vid, sizeof vid, at + vid_offset) != 0) {
            printf("%u broken vid-offset %u\n", peb, vid_offset);
            continue;
        }
        printf("%u ec %llu", peb, (unsigned long long)be64(ec + 8));
        if (erased(vid, sizeof vid))
            printf(" free\n");
        else if (be32(vid) != VID_MAGIC || ubi_crc(vid, HDR_CRC_LEN) != be32(vid + HDR_CRC_LEN))
            printf(" broken vid-header\n");
        else
            printf(" vol %u leb %u\n", be32(vid + 8), be32(vid + 12));
    }
    close(fd);
    return fflush(stdout) == 0 ? 0 : 1;
}
