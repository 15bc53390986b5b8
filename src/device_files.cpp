/*
 * device_files: reading the device's small files and replacing files whole
 * (see device_files.h).
 */
#include "device_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The one line of a device file that is there but cannot be used. */
static enum device_file_state device_file_unreadable(const char *what, const char *path, const char *reason)
{
    // Every failure of a file that does exist is reported in one line naming what and path, and
    // becomes DEVICE_FILE_REFUSED, so a caller stops instead of treating the file as missing.
    printf("error of image: %s %s cannot be read: %s \n", what, path, reason);
    return DEVICE_FILE_REFUSED;
}

// Reads a whole small file into text, which must hold max + 2 bytes: up to max + 1 bytes are read,
// so a caller seeing len > max knows the file was longer than allowed, and one more byte takes the
// NUL. Only a path that does not exist gives DEVICE_FILE_ABSENT; every other trouble gives
// REFUSED.
enum device_file_state read_device_file(const char *what, const char *path, int follow, char *text, size_t max,
                                        size_t *len)
{
    struct stat st;
    size_t got = 0;
    int fd, err = 0;

    *len = 0;
    // lstat looks at a symlink itself, so without follow a link is refused below, while with
    // follow it passes on to open.
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? DEVICE_FILE_ABSENT : device_file_unreadable(what, path, strerror(errno));
    if (S_ISDIR(st.st_mode))
        return device_file_unreadable(what, path, strerror(EISDIR));
    if (!S_ISREG(st.st_mode) && !(follow && S_ISLNK(st.st_mode)))
        return device_file_unreadable(what, path, "not a regular file");
    // O_NONBLOCK keeps open from waiting on a FIFO with no writer; the type is checked again on
    // the descriptor because the path can change between lstat and open.
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return device_file_unreadable(what, path, strerror(errno));
    if (fstat(fd, &st) != 0) {
        err = errno;
        close(fd);
        return device_file_unreadable(what, path, strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return device_file_unreadable(what, path, S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
    }
    // Example: with max 80 at most 81 bytes are read, so a 200-byte file stops at got 81 and the
    // caller refuses it as too long.
    while (got < max + 1) {
        ssize_t n = read(fd, text + got, max + 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (err != 0)
        return device_file_unreadable(what, path, strerror(err));
    // got never exceeds max + 1, so the NUL lands at text[max + 1] at the furthest.
    text[got] = '\0';
    *len = got;
    return DEVICE_FILE_READ;
}

int sync_dir_fd(int fd)
{
    // An fsync failing with EINVAL, meaning the descriptor cannot be synced, counts as success;
    // any other failure returns -1 with errno left from fsync.
    return fsync(fd) != 0 && errno != EINVAL ? -1 : 0;
}

int sync_dir(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = 0;

    if (fd < 0)
        return -1;
    if (sync_dir_fd(fd) != 0)
        err = errno;
    close(fd);
    // errno is set again after close, so the caller sees the sync error, or 0 on success, rather
    // than whatever close left.
    errno = err;
    return err ? -1 : 0;
}

// Opens the directory holding path and points name into path at its last component: "/etc/floor"
// opens "/etc" with name "floor", "/floor" opens "/", and a bare "floor" opens ".".
int open_parent_dir(const char *path, const char **name)
{
    char dir[PATH_MAX];
    const char *slash = strrchr(path, '/');
    size_t len;

    *name = path;
    if (!slash)
        return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    len = slash == path ? 1 : (size_t)(slash - path);
    if (len >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(dir, path, len);
    dir[len] = '\0';
    *name = slash + 1;
    return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Removes a plain entry first; only when unlink fails with EISDIR or EPERM, the errors unlink
// gives for a directory, is the name removed as an empty directory.
int remove_entry(int dir, const char *name)
{
    if (unlinkat(dir, name, 0) == 0)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return -1;
    return unlinkat(dir, name, AT_REMOVEDIR);
}

int replacement_open(struct file_replacement *r, int dir, const char *name, mode_t mode)
{
    size_t len = strlen(name);

    r->dir = dir;
    r->fd = -1;
    // sizeof ".new" is 5, the four suffix bytes and the NUL, so the temp name always fits r->temp
    // whole.
    if (len == 0 || len >= sizeof r->name || len + sizeof ".new" > sizeof r->temp) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(r->name, name, len + 1);
    snprintf(r->temp, sizeof r->temp, "%s.new", name);
    /* whatever an earlier cut or anyone else left there, never followed */
    if (remove_entry(dir, r->temp) != 0 && errno != ENOENT)
        return -1;
    // O_EXCL with O_NOFOLLOW makes creation fail, rather than write through, if anything has
    // reappeared at the temp name since it was removed.
    r->fd = openat(dir, r->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    return r->fd < 0 ? -1 : 0;
}

int replacement_write(struct file_replacement *r, const void *data, size_t len)
{
    const char *p = (const char *)data;
    size_t done = 0;

    // write may take fewer bytes than asked, so the loop continues from done; a return of 0 is
    // turned into EIO so the loop cannot spin forever.
    while (done < len) {
        ssize_t n = write(r->fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

// A failing close can mean written data was lost, so the temp file is removed instead of renamed.
// renameat replaces name in one step, and the directory sync makes that rename durable;
// REPLACEMENT_SYNC means the new file is already in place but may not yet be on disk.
enum replacement_step replacement_commit(struct file_replacement *r)
{
    if (r->fd >= 0) {
        int failed = close(r->fd) != 0;
        r->fd = -1;
        if (failed) {
            replacement_discard(r);
            return REPLACEMENT_CLOSE;
        }
    }
    if (renameat(r->dir, r->temp, r->dir, r->name) != 0) {
        replacement_discard(r);
        return REPLACEMENT_RENAME;
    }
    return sync_dir_fd(r->dir) != 0 ? REPLACEMENT_SYNC : REPLACEMENT_DONE;
}

void replacement_discard(struct file_replacement *r)
{
    // errno is kept so the caller reports the error that led to the discard, not an ENOENT from
    // unlinkat when the temp file is already gone.
    int err = errno;

    if (r->fd >= 0)
        close(r->fd);
    r->fd = -1;
    unlinkat(r->dir, r->temp, 0);
    errno = err;
}
