/*
 * image_mark_good: ends the trial of the slot that booted, on a device with
 * redundant slots (image_slots.h, slots_mark_good). The board's init runs it,
 * through image-update --mark-good, once its own health check passed.
 *
 * It never runs beside an update: it takes the update lock without waiting
 * and says so when an update holds it. The exit status is what it met
 * (enum mark_good_result); 64 for a usage error.
 */
#include "image_slots.h"
#include "update_lock.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *path;
    int fd;

    (void)argv;
    if (argc != 1) {
        fprintf(stderr, "usage: image_mark_good\n");
        return 64;
    }
    fd = update_lock_open(&path);
    if (fd < 0) {
        printf("mark-good: cannot create the update lock %s: %s; going on without it\n", path,
               update_lock_failure(errno));
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            printf("mark-good: an update is running: nothing confirmed; try again after it\n");
            return MARK_GOOD_UPDATE_RUNNING;
        }
        printf("mark-good: cannot take the update lock %s: %s; going on without it\n", path, strerror(errno));
    }
    return slots_mark_good(stdout);
}
