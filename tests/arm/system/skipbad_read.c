/*
 * skipbad_read DEV: the MTD device's good erase blocks, in order, on standard
 * output, as a reader that skips bad blocks finds them (a bootloader loading
 * a partition, nanddump --bb=skipbad); one line "bad 0xOFFSET" on standard
 * error for each bad block passed over. Exit status 0, or 1 after a message.
 */
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int fail(const char *what, const char *dev)
{
    fprintf(stderr, "skipbad_read: %s %s: %s\n", what, dev, strerror(errno));
    return 1;
}

int main(int argc, char **argv)
{
    struct mtd_info_user info;
    unsigned char *block;
    int fd;

    if (argc != 2) {
        fprintf(stderr, "usage: skipbad_read DEV\n");
        return 2;
    }
    fd = open(argv[1], O_RDONLY);
    if (fd < 0)
        return fail("open", argv[1]);
    if (ioctl(fd, MEMGETINFO, &info) != 0)
        return fail("MEMGETINFO", argv[1]);
    block = malloc(info.erasesize);
    if (!block)
        return fail("malloc for", argv[1]);
    for (unsigned int at = 0; at < info.size; at += info.erasesize) {
        long long offset = at;
        int bad = ioctl(fd, MEMGETBADBLOCK, &offset);
        unsigned int done = 0;

        if (bad < 0)
            return fail("MEMGETBADBLOCK", argv[1]);
        if (bad) {
            fprintf(stderr, "bad 0x%x\n", at);
            continue;
        }
        while (done < info.erasesize) {
            ssize_t got = pread(fd, block + done, info.erasesize - done, (off_t)at + (off_t)done);
            if (got <= 0)
                return fail("read", argv[1]);
            done += (unsigned int)got;
        }
        if (fwrite(block, 1, info.erasesize, stdout) != info.erasesize)
            return fail("write the data of", argv[1]);
    }
    free(block);
    close(fd);
    return fflush(stdout) == 0 ? 0 : 1;
}
