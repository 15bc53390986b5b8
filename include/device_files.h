/*
 * device_files: the device's own files, read without being fooled and
 * replaced without being torn.
 *
 * Reading: the small files that decide what the updater accepts (the key
 * file, the device's family, the version floor) are opened without blocking
 * and checked on the open descriptor, so a FIFO or a device node at the path
 * never holds a run up and is never taken for the file.
 *
 * Replacing: a file is replaced whole so that a power cut leaves the old one
 * or the new one. NAME.new is created fresh beside it (whatever was left
 * there is removed first, never followed), written and flushed by the
 * caller, then renamed over NAME, and the folder is flushed. Opening the
 * replacement and committing it are separate steps, so a caller can make
 * sure the new file can be written long before it takes its place.
 */
#ifndef DEVICE_FILES_H
#define DEVICE_FILES_H

#include <limits.h>
#include <stddef.h>
#include <sys/types.h>

/* What read_device_file found. */
enum device_file_state {
    DEVICE_FILE_READ = 1,
    DEVICE_FILE_ABSENT = 0,  /* nothing at all at the path (lstat: ENOENT) */
    DEVICE_FILE_REFUSED = -1 /* something there that cannot be used, after its one line */
};

/*
 * Reads a small device file into text, which holds max + 2 bytes:
 * NUL-terminated, *len bytes before the NUL, one byte more than max read to
 * see a longer file. The file must be a regular file. Refused: one line
 * "error of image: WHAT PATH cannot be read: REASON". follow: a link at path
 * is followed; otherwise a link is no regular file.
 */
enum device_file_state read_device_file(const char *what, const char *path, int follow, char *text, size_t max,
                                        size_t *len);

/* Flushes an open folder's entries: 0, or -1 with errno set. A file system
 * that cannot flush a folder (EINVAL) has nothing to flush. */
int sync_dir_fd(int fd);

/* The same for a folder by its path. */
int sync_dir(const char *dir);

/* Removes name from dir without following it: a file, a link or an empty
 * folder. 0, or -1 with errno set. */
int remove_entry(int dir, const char *name);

/* Opens the folder that holds path (O_DIRECTORY): a descriptor with *name
 * pointing at path's last component, or -1 with errno set. */
int open_parent_dir(const char *path, const char **name);

/* One file being replaced: NAME.new open for writing in the folder dir. */
struct file_replacement {
    int dir; /* the folder, not owned */
    int fd;  /* NAME.new, or -1 once closed */
    char name[NAME_MAX + 1];
    char temp[NAME_MAX + 6];
};

/*
 * Creates NAME.new in dir with the given mode (O_EXCL, never through a
 * link), after removing whatever is there (a file, a link, an empty
 * folder): 0 with r->fd open, or -1 with errno set and nothing left open.
 */
int replacement_open(struct file_replacement *r, int dir, const char *name, mode_t mode);

/* Writes all of data to r->fd: 0, or -1 with errno set (EIO for a write
 * that wrote nothing). */
int replacement_write(struct file_replacement *r, const void *data, size_t len);

/* Where replacement_commit stopped. */
enum replacement_step {
    REPLACEMENT_DONE = 0,
    REPLACEMENT_CLOSE = -1,  /* closing NAME.new failed; it is removed */
    REPLACEMENT_RENAME = -2, /* the rename failed; NAME.new is removed */
    REPLACEMENT_SYNC = -3    /* renamed, but the folder could not be flushed */
};

/*
 * Puts the written and flushed NAME.new in NAME's place: closes it (unless
 * the caller did and set r->fd to -1), renames it over NAME and flushes the
 * folder. errno tells why a step failed.
 */
enum replacement_step replacement_commit(struct file_replacement *r);

/* Gives the replacement up: NAME.new closed and removed. errno is kept. */
void replacement_discard(struct file_replacement *r);

#endif
