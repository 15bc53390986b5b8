/*
 * image_extra, the path walk: a path from an image is walked one directory at
 * a time, and a symbolic link is followed only when root owns it.
 * Part of the image_extra translation unit (included by src/image_extra.cpp).
 */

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
 * path (rest) is put behind the link's text in pending. The owner and the
 * text come from one inode, the link opened itself (O_PATH): a link swapped
 * in between a look at the owner and the read of the text is never taken
 * for root's. -1 with errno set (EACCES for a link root does not own, after
 * a line naming it; EAGAIN when name stopped being a link meanwhile).
 */
static int walk_follow(struct path_walk *w, const char *name, const char *rest, char *pending, size_t size)
{
    char text[PATH_MAX], joined[PATH_MAX];
    struct stat st;
    ssize_t n;
    int len, fd, err;

    fd = openat(walk_dir(w), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) {
        close(fd);
        errno = EAGAIN;
        return -1;
    }
    if (st.st_uid != 0) {
        close(fd);
        printf("symbolic link %s/%s is owned by uid %u, not root: not followed \n", w->shown, name,
               (unsigned)st.st_uid);
        w->refused = 1;
        errno = EACCES;
        return -1;
    }
    if (++w->links > WALK_MAX_LINKS) {
        close(fd);
        errno = ELOOP;
        return -1;
    }
    n = readlinkat(fd, "", text, sizeof text - 1);
    err = errno;
    close(fd);
    if (n < 0) {
        errno = err;
        return -1;
    }
    text[n] = 0;
    len = snprintf(joined, sizeof joined, "%s%s%s", text, *rest ? "/" : "", rest);
    if (len < 0 || (size_t)len >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(pending, joined, (size_t)len + 1);
    return text[0] == '/' ? walk_restart(w, 1) : 0;
}

/* The path component at p goes to name; rest points past it and its
 * slashes. 0, or -1 with errno set for a component longer than NAME_MAX. */
static int walk_next_name(const char *p, char *name, const char **rest)
{
    const char *end;
    size_t len;

    while (*p == '/')
        p++;
    end = strchr(p, '/');
    if (!end)
        end = p + strlen(p);
    *rest = end;
    while (**rest == '/')
        (*rest)++;
    len = (size_t)(end - p);
    if (len > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(name, p, len);
    name[len] = 0;
    return 0;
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
        const char *rest;
        struct stat st;

        if (walk_next_name(p, name, &rest) != 0)
            return -1;
        if (name[0] == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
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
            if (walk_follow(w, name, rest_copy, pending, sizeof pending) != 0)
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
