/*
 * update_lock: the lock file of one update at a time (see update_lock.h).
 */
#include "update_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens the lock file in the first of two directories that is a real directory owned by root with
// no group or other write bit, creating it with mode 0600. On failure it returns -1 with errno
// set; *path names the file tried, or the fallback when neither directory qualifies.
int update_lock_open(const char **path)
{
    static const char *const dirs[] = {UPDATE_LOCK_DIR, UPDATE_LOCK_FALLBACK_DIR};
    static const char *const paths[] = {UPDATE_LOCK, UPDATE_LOCK_FALLBACK};

    *path = paths[1];
    for (size_t k = 0; k < sizeof dirs / sizeof dirs[0]; k++) {
        struct stat st;
        int fd;

        // lstat, not stat, so a symlink to a directory is skipped.
        if (lstat(dirs[k], &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
            continue;
        *path = paths[k];
        fd = open(paths[k], O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        // An existing file may still be a device, FIFO or another owner's file, so the opened file
        // itself is checked.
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

// Gives its own text for the two errno values update_lock_open sets itself; any other code gets
// strerror.
const char *update_lock_failure(int err)
{
    if (err == ENOTDIR)
        return "neither " UPDATE_LOCK_DIR " nor " UPDATE_LOCK_FALLBACK_DIR " is a directory only root can write";
    if (err == EPERM)
        return "not a regular file owned by root";
    return strerror(err);
}
