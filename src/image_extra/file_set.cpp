/*
 * image_extra, the file-set installer: apply_file_set creates, replaces and
 * removes the files of one file-set block, each file replaced whole.
 * Part of the image_extra translation unit (included by src/image_extra.cpp).
 */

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

/*
 * A remove entry: 1 removed, 0 failed (reported; the set goes on), -1 the
 * path runs through a link root does not own (reported; the entry fails).
 */
static int remove_path(const char *path)
{
    struct path_walk w;
    int result;

    if (walk_path(&w, path, 0) == 0 && remove_entry(walk_dir(&w), w.last) == 0) {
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

/* Stretches of a file's contents written at a time: each is taken from its
 * source first (a private copy of the image, or a verified chunk's bytes). */
#define FILE_PIECE_MAX (64u * 1024u)

/* Writes the contents to fd, stretch by stretch, then flushes them. */
static int write_contents(int fd, const char *path, struct data_source *contents, uint32_t len)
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
        if (source_take(contents, buffer, chunk) != 0)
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
static int install_in_place(int dir, const char *name, const struct stat *st, const char *path,
                            struct data_source *contents, uint32_t len)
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
                             struct data_source *contents, uint32_t len)
{
    struct file_replacement temp;

    if (replacement_open(&temp, dir, name, 0777) != 0) {
        perror("open ");
        return -1;
    }
    set_mode_0777(temp.fd, path);
    if (old && fchown(temp.fd, old->st_uid, old->st_gid) != 0) {
        report_failed_call("fchown ", "%s \n", path);
    }
    if (write_contents(temp.fd, path, contents, len) != 0) {
        replacement_discard(&temp);
        return -1;
    }
    switch (replacement_commit(&temp)) {
    case REPLACEMENT_DONE:
        return 0;
    case REPLACEMENT_CLOSE:
        report_failed_call("close ", "write file %s \n", path);
        return -1;
    case REPLACEMENT_RENAME:
        report_failed_call("rename ", "write file %s \n", path);
        return -1;
    case REPLACEMENT_SYNC:
        report_failed_call("fsync ", "write file %s \n", path);
        return -1;
    }
    return -1;
}

/*
 * Installs the contents of a write entry at path, or at the file its chain
 * of root's links ends at (the links stay links). A regular file is
 * replaced whole; one with other hard links is rewritten in place, since
 * every name must see the new contents. A directory refuses the open as
 * before; anything else there (a FIFO, a device node, a socket) fails the
 * entry without being opened.
 */
static int install_file(const char *path, struct data_source *contents, uint32_t len)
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
/*
 * One entry of a file set, from its private copy, in set order; a write
 * entry's contents come from contents. 0, or -1 when the entry fails the set
 * (after the reports).
 */
static int apply_file_entry(const struct file_entry *entry, struct data_source *contents)
{
    printf("want to %s type = %d \n", entry->path, entry->type);
    switch (entry->type) {
    case FILE_ENTRY_WRITE:
        if (check_and_mkdir(entry->path) < 0) {
            printf("error of %s \n", entry->path);
            return -1;
        }
        return install_file(entry->path, contents, entry->len) != 0 ? -1 : 0;
    case FILE_ENTRY_REMOVE:
        return remove_path(entry->path) < 0 ? -1 : 0;
    case FILE_ENTRY_NOTHING:
        puts("==4==");
        return 0;
    default:
        printf("error of type %d  \n", entry->type);
        return 0;
    }
}

static int apply_file_set(const struct image_head *handle, int index, const uint8_t *block)
{
    uint32_t block_offset = handle ? (uint32_t)(block - handle->data) : 0;
    struct data_source contents = {NULL, NULL, NULL};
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
        contents.mapped = block + entry.data_offset;
        if (apply_file_entry(&entry, &contents) != 0)
            return -1;
    }
    return 1;
}

/* A file set on its own, outside any image (the dispatcher applies an
 * image's sets through apply_file_set). */
__attribute__((unused)) PRIVATE int update_file(const uint8_t *block)
{
    return apply_file_set(NULL, 0, block);
}
