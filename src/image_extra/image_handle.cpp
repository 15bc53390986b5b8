/*
 * image_extra, the image handle: get_image_head maps the image and holds it
 * unchanged with a read lease; image_changed and copy_from_image give every
 * later step a private copy that is used only while the lease stands.
 * Part of the image_extra translation unit (included by src/image_extra.cpp).
 */

/*
 * The image file is held unchanged while it is applied by a read lease on its
 * descriptor: the kernel refuses the lease while anyone has the file open for
 * writing, and once it is granted, another process's open for writing or
 * truncation first signals the holder and is held back for the system's
 * lease-break time (45 s by default) before it goes through. The signal sets
 * image_lease_broken for good. Every piece of the image that is written
 * (an erase block, a stretch of a file's contents, an entry, a descriptor)
 * is copied out of the mapping first and used only if the flag is still
 * clear after the copy: then no writer had been let through before the copy
 * ended, however long the run lasts.
 */
enum image_lease_state {
    LEASE_NO_FILE, /* a handle that get_image_head did not fill */
    LEASE_HELD,
    LEASE_WRITER,      /* refused: the file is open for writing */
    LEASE_UNSUPPORTED, /* refused by the file system (image_lease_errno) */
};
static enum image_lease_state image_lease = LEASE_NO_FILE;
static unsigned long image_fs_type; /* statfs's f_type of the image's file system */
static int image_lease_errno;
static int image_lease_fd = -1;
static volatile sig_atomic_t image_lease_broken;
static int image_change_reported;

static void on_lease_break(int sig)
{
    (void)sig;
    image_lease_broken = 1;
}

/* Takes a read lease on the open image; the descriptor is kept while held. */
static void drop_image_lease(void);

static void take_image_lease(int fd)
{
    struct sigaction act;
    sigset_t io;

    drop_image_lease(); /* one image is held at a time */

    memset(&act, 0, sizeof act);
    act.sa_handler = on_lease_break;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    sigaction(SIGIO, &act, NULL);
    /* a mask inherited from whoever started the updater survives exec: a
     * blocked SIGIO would let a writer through unnoticed once the lease-break
     * time is over */
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_UNBLOCK, &io, NULL);
    image_lease_broken = 0;
    image_change_reported = 0;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0 && fcntl(fd, F_GETLEASE) == F_RDLCK) {
        image_lease = LEASE_HELD;
        image_lease_fd = fd;
        return;
    }
    image_lease_errno = errno;
    image_lease = errno == EAGAIN ? LEASE_WRITER : LEASE_UNSUPPORTED;
}

static void drop_image_lease(void)
{
    if (image_lease_fd >= 0) {
        fcntl(image_lease_fd, F_SETLEASE, F_UNLCK);
        close(image_lease_fd);
    }
    image_lease_fd = -1;
    image_lease = LEASE_NO_FILE;
}

/*
 * Whether the image changed under the run: 1 once another process opened
 * it for writing or truncated it (reported once), else 0. Read after a
 * piece was copied out of the mapping and before it is used.
 */
static int image_changed(void)
{
    if (image_lease != LEASE_HELD || !image_lease_broken)
        return 0;
    if (!image_change_reported)
        printf("error of image: the image file was opened for writing by another process during the update: "
               "nothing more is written \n");
    image_change_reported = 1;
    return 1;
}

/*
 * File systems whose files change only through their own inodes, so that a
 * read lease sees every writer. Not on the list: overlay (the mapping shows
 * the lower file, which a writer can change past the upper inode's lease),
 * FUSE and network file systems (their contents are whatever a server or a
 * daemon says), and anything unknown.
 */
static const struct {
    unsigned long type;
    const char *name;
} image_file_systems[] = {
    {0x01021994ul, "tmpfs"}, {0x858458f6ul, "ramfs"}, {0xef53ul, "ext2/ext3/ext4"}, {0x24051905ul, "ubifs"},
    {0x72b6ul, "jffs2"},     {0x4d44ul, "vfat"},      {0x2011bab0ul, "exfat"},      {0xf2f52010ul, "f2fs"},
    {0x9123683eul, "btrfs"}, {0x58465342ul, "xfs"},
};

/* Names of file systems met in the field that are not on the list. */
static const struct {
    unsigned long type;
    const char *name;
} other_file_systems[] = {
    {0x794c7630ul, "overlay"}, {0x65735546ul, "fuse"}, {0x6969ul, "nfs"},          {0x01021997ul, "9p"},
    {0xff534d42ul, "cifs"},    {0xfe534d42ul, "smb2"}, {0x73717368ul, "squashfs"}, {0x9fa0ul, "proc"},
};

/* The image's file system by name: 1 when it is on the list, else 0. */
static int image_fs_trusted(const char **name)
{
    static char unknown[32];

    for (size_t k = 0; k < sizeof image_file_systems / sizeof image_file_systems[0]; k++)
        if (image_file_systems[k].type == image_fs_type) {
            *name = image_file_systems[k].name;
            return 1;
        }
    for (size_t k = 0; k < sizeof other_file_systems / sizeof other_file_systems[0]; k++)
        if (other_file_systems[k].type == image_fs_type) {
            *name = other_file_systems[k].name;
            return 0;
        }
    snprintf(unknown, sizeof unknown, "0x%lx", image_fs_type);
    *name = unknown;
    return 0;
}

/*
 * The image is opened without blocking and without taking a terminal, and
 * must be a regular file before anything else is asked of it: a FIFO at the
 * path would hold the run (and the update lock) forever. A directory goes on
 * to fail its mapping. 0, or -1 after the report.
 */
static int open_image(const char *path, int *fd)
{
    struct stat st;
    struct statfs fs;

    *fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (*fd < 0)
        return 0;
    if (fstat(*fd, &st) != 0)
        return 0;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        printf("error of image %s: not a regular file \n", path);
        close(*fd);
        *fd = -1;
        return -1;
    }
    image_fs_type = fstatfs(*fd, &fs) == 0 ? (unsigned long)fs.f_type : 0;
    return 0;
}

PRIVATE int get_image_head(const char *path, struct image_head *handle)
{
    struct stat st;
    void *map = MAP_FAILED;
    int fd;

    printf("input image name is %s \n", path);
    if (open_image(path, &fd) != 0)
        goto failed;
    /* held before its length is taken: the length cannot change after */
    if (fd >= 0)
        take_image_lease(fd);
    /* a failing status query reads as a failed open */
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror("open pf_image_update_read_image ");
    } else if (st.st_size > IMAGE_MAX_LEN) {
        /* compared as the full 64-bit size, before narrowing */
        puts("error max len ");
    } else {
        printf("file len = %d\n", (int)st.st_size);
        if (st.st_size < IMAGE_TAIL_LEN)
            printf("error of image %s: %d bytes, shorter than the %d-byte trailer \n", path, (int)st.st_size,
                   IMAGE_TAIL_LEN);
        else {
            /* MAP_POPULATE: the pages are mapped here in one call; the run
             * reads all of them, and taking them one fault at a time while
             * each erase block is copied cost more than the copy itself */
            map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
            if (map == MAP_FAILED)
                perror("mmap pf_image_update_read_image ");
        }
    }
    /* the mapping does not need the descriptor; a held lease does */
    if (fd >= 0 && (map == MAP_FAILED || image_lease_fd != fd)) {
        if (image_lease_fd == fd)
            image_lease_fd = -1;
        close(fd);
    }

    if (map != MAP_FAILED) {
        printf("file_data = 0x%lx\n", (unsigned long)map);
        handle->data = (const uint8_t *)map;
        handle->len = (int32_t)st.st_size;
        handle->tail = (const struct image_tail *)(const void *)(handle->data + handle->len - IMAGE_TAIL_LEN);
        return 0;
    }
failed:
    image_lease = LEASE_NO_FILE;
    if (handle->data) {
        munmap((void *)handle->data, (size_t)handle->len);
        handle->data = NULL;
    }
    return -1;
}

PRIVATE void relesse_image_head(struct image_head *handle)
{
    if (handle->data) {
        munmap((void *)handle->data, (size_t)handle->len);
        handle->data = NULL;
    }
    drop_image_lease();
}

/*
 * Whether the image may be applied as the lease stands: one held, or, on a
 * file system that grants none, no device key (key_installed 0). -1 after
 * the report.
 */
static int check_image_lease(int key_installed)
{
    const char *fs_name;

    if (image_lease != LEASE_WRITER && image_lease != LEASE_NO_FILE && !image_fs_trusted(&fs_name)) {
        if (key_installed) {
            printf("error of image: the image file lies on %s, whose contents can change without the lease "
                   "seeing it: a device that holds a key applies only images on a local file system \n",
                   fs_name);
            return -1;
        }
        printf("image file on %s, whose contents can change without the lease seeing it: changes made to it during "
               "the update are not seen \n",
               fs_name);
        return 0;
    }
    switch (image_lease) {
    case LEASE_WRITER:
        printf("error of image: the image file is open for writing by another process, so it cannot be held "
               "unchanged \n");
        return -1;
    case LEASE_UNSUPPORTED:
        if (key_installed) {
            printf("error of image: the image file cannot be held unchanged (no read lease: %s): a device that "
                   "holds a key applies only images it can hold \n",
                   strerror(image_lease_errno));
            return -1;
        }
        printf("image file without a read lease (%s): changes made to it during the update are not seen \n",
               strerror(image_lease_errno));
        return 0;
    case LEASE_HELD:
    case LEASE_NO_FILE:
        break;
    }
    return 0;
}

/*
 * Copies len bytes of the image into buffer, then tells whether they may be
 * used: 0, or -1 when the image changed under the run (reported).
 */
static int copy_from_image(uint8_t *buffer, const uint8_t *src, uint32_t len)
{
    memcpy(buffer, src, len);
    return image_changed() ? -1 : 0;
}

static int source_take(struct data_source *s, uint8_t *buffer, uint32_t len)
{
    if (s->feed) {
        if (feed_take(s->feed, buffer, len) != 0)
            return -1;
    } else {
        if (copy_from_image(buffer, s->mapped, len) != 0)
            return -1;
        s->mapped += len;
    }
    if (s->digest)
        crypto_hash_sha256_update(s->digest, buffer, len);
    return 0;
}

/* A page-aligned buffer of len bytes (at least one), or null. */
static uint8_t *piece_buffer(size_t len)
{
    void *buffer = NULL;

    if (posix_memalign(&buffer, 4096, len ? len : 1) != 0)
        return NULL;
    return (uint8_t *)buffer;
}
