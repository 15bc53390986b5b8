/*
 * image_extra, flash targets and UBI: what a flash block's device is, told by
 * the device itself through sysfs and never by the image
 * (classify_flash_target); the checks of every flash block's target before
 * the first block is written (check_flash_targets); and a UBI volume written
 * the way UBI expects (update_ubi_volume): UBI_IOCVOLUP with the block's
 * length, the data one logical erase block at a time, then the read-back.
 * docs/ubi.md says what a board maker sets up and what is refused.
 * Part of the image_extra translation unit (included by src/image_extra.cpp).
 */

/* ---- what the device is ---------------------------------------------------------- */

/* A decimal number at s: the position after it, or null. */
static const char *decimal_at(const char *s, unsigned *value)
{
    unsigned long v = 0;

    if (!isdigit((unsigned char)*s))
        return NULL;
    for (; isdigit((unsigned char)*s); s++) {
        v = v * 10 + (unsigned long)(*s - '0');
        if (v > 0x7fffffffUL)
            return NULL;
    }
    *value = (unsigned)v;
    return s;
}

/* "ubiX_Y", a volume's name: 1 with X in ubi. */
static int volume_node(const char *name, unsigned *ubi)
{
    unsigned vol;
    const char *p = strncmp(name, "ubi", 3) == 0 ? decimal_at(name + 3, ubi) : NULL;

    p = p && *p == '_' ? decimal_at(p + 1, &vol) : NULL;
    return p && *p == '\0';
}

/* "ubiX", a UBI device's name: 1 with X in ubi. */
static int ubi_device_node(const char *name, unsigned *ubi)
{
    const char *p = strncmp(name, "ubi", 3) == 0 ? decimal_at(name + 3, ubi) : NULL;

    return p && *p == '\0';
}

/* "mtdN" or its read-only twin "mtdNro": 1 with N in mtd. */
static int mtd_node(const char *name, unsigned *mtd)
{
    const char *p = strncmp(name, "mtd", 3) == 0 ? decimal_at(name + 3, mtd) : NULL;

    return p && (*p == '\0' || strcmp(p, "ro") == 0);
}

/* The last component of path into name: 0, or -1 when it does not fit. */
static int last_component(const char *path, char *name, size_t len)
{
    const char *slash = strrchr(path, '/');
    const char *last = slash ? slash + 1 : path;
    size_t n = strlen(last);

    if (n >= len)
        return -1;
    memcpy(name, last, n + 1);
    return 0;
}

/* A small sysfs attribute's text without its line end: 0, or -1. */
static int sysfs_read(const char *path, char *text, size_t len)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    ssize_t got;

    if (fd < 0)
        return -1;
    do
        got = read(fd, text, len - 1);
    while (got < 0 && errno == EINTR);
    close(fd);
    if (got < 0)
        return -1;
    text[got] = '\0';
    text[strcspn(text, "\n")] = '\0';
    return 0;
}

/* A decimal sysfs attribute: 0, or -1. */
static int sysfs_number(const char *path, uint64_t *value)
{
    char text[32], *end;
    unsigned long long v;

    if (sysfs_read(path, text, sizeof text) != 0 || !isdigit((unsigned char)text[0]))
        return -1;
    errno = 0;
    v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return -1;
    *value = v;
    return 0;
}

/* Whether sysfs holds the folder class/CLASS/NODE. */
static int sysfs_has(const char *cls, const char *node)
{
    char path[PATH_MAX];
    struct stat st;

    snprintf(path, sizeof path, "%s/class/%s/%s", sysfs_root, cls, node);
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/*
 * A character device's name and class from /sys/dev/char/MAJ:MIN (a link
 * to the device's folder, whose subsystem link names the class): 0, or -1
 * when sysfs does not know the device.
 */
static int char_device_node(const struct stat *st, char *node, size_t node_len, char *cls, size_t cls_len)
{
    char link[PATH_MAX], target[PATH_MAX];
    ssize_t n;

    snprintf(link, sizeof link, "%s/dev/char/%u:%u", sysfs_root, (unsigned)major(st->st_rdev),
             (unsigned)minor(st->st_rdev));
    if (!realpath(link, target) || last_component(target, node, node_len) != 0)
        return -1;
    snprintf(link + strlen(link), sizeof link - strlen(link), "/subsystem");
    n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return -1;
    target[n] = '\0';
    return last_component(target, cls, cls_len);
}

/* The UBI device attached to MTD device mtd (ubiN/mtd_num): 1 with its number. */
static int ubi_attached_to(unsigned mtd, unsigned *ubi)
{
    char path[PATH_MAX];
    struct dirent *e;
    DIR *dir;
    int found = 0;

    snprintf(path, sizeof path, "%s/class/ubi", sysfs_root);
    dir = opendir(path);
    if (!dir)
        return 0;
    while (!found && (e = readdir(dir)) != NULL) {
        uint64_t mtd_num;
        unsigned n;

        if (!ubi_device_node(e->d_name, &n))
            continue;
        snprintf(path, sizeof path, "%s/class/ubi/%s/mtd_num", sysfs_root, e->d_name);
        if (sysfs_number(path, &mtd_num) == 0 && mtd_num == mtd) {
            *ubi = n;
            found = 1;
        }
    }
    closedir(dir);
    return found;
}

/* A volume's name, size and type from /sys/class/ubi/ubiX_Y. */
static void read_volume_attributes(struct flash_target *t)
{
    char path[PATH_MAX], type[16];
    uint64_t leb = 0;
    size_t at;

    snprintf(path, sizeof path, "%s/class/ubi/%s/", sysfs_root, t->node);
    at = strlen(path);
    snprintf(path + at, sizeof path - at, "name");
    if (sysfs_read(path, t->name, sizeof t->name) != 0)
        return;
    snprintf(path + at, sizeof path - at, "reserved_ebs");
    if (sysfs_number(path, &t->reserved_ebs) != 0)
        return;
    snprintf(path + at, sizeof path - at, "usable_eb_size");
    if (sysfs_number(path, &leb) != 0 || leb == 0 || leb > 0x7fffffffu)
        return;
    snprintf(path + at, sizeof path - at, "type");
    if (sysfs_read(path, type, sizeof type) != 0)
        return;
    t->leb_size = (uint32_t)leb;
    t->is_static = strcmp(type, "static") == 0;
    t->attributes = 1;
}

/*
 * What the device at path is. A character device is looked up by its
 * number (/sys/dev/char/MAJ:MIN gives its name and class); anything else (a
 * simulator's file) by its name once links are resolved (/dev/ubi0_1 is
 * ubi0_1, /dev/mtd3 is MTD device 3), under /sys/class/ubi. A volume is a
 * ubiX_Y of the ubi class; an MTD device whose number is the mtd_num of a
 * /sys/class/ubi/ubiN is attached to UBI. Anything sysfs does not know
 * (no /sys at all, too) is a raw MTD partition, as MEMGETINFO decides.
 */
PRIVATE enum flash_target_kind classify_flash_target(const char *device, struct flash_target *t)
{
    char cls[32] = "", resolved[PATH_MAX];
    struct stat st;

    memset(t, 0, sizeof *t);
    t->kind = FLASH_TARGET_MTD;
    if (stat(device, &st) != 0)
        return t->kind;
    if (S_ISCHR(st.st_mode)) {
        if (char_device_node(&st, t->node, sizeof t->node, cls, sizeof cls) != 0) {
            t->node[0] = '\0';
            return t->kind;
        }
    } else {
        if (!realpath(device, resolved) || last_component(resolved, t->node, sizeof t->node) != 0) {
            t->node[0] = '\0';
            return t->kind;
        }
    }
    if ((cls[0] == '\0' || strcmp(cls, "ubi") == 0) && volume_node(t->node, &t->ubi) && sysfs_has("ubi", t->node)) {
        t->kind = FLASH_TARGET_UBI_VOLUME;
        read_volume_attributes(t);
    } else if ((cls[0] == '\0' || strcmp(cls, "mtd") == 0) && mtd_node(t->node, &t->mtd) &&
               ubi_attached_to(t->mtd, &t->ubi)) {
        t->kind = FLASH_TARGET_UBI_ATTACHED;
    }
    return t->kind;
}

/* ---- refusals ---------------------------------------------------------------------- */

static void report_ubi_attached(const char *device, const struct flash_target *t)
{
    printf("error of flash: %s is MTD device %u, attached to UBI as ubi%u: its erase blocks are UBI's, an image "
           "writes its volumes (/dev/ubi%u_N) \n",
           device, t->mtd, t->ubi, t->ubi);
}

/* "error of flash: DEVICE is UBI volume ubiX_Y "NAME"" and the rest. */
static void volume_refusal(const char *device, const struct flash_target *t, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static void volume_refusal(const char *device, const struct flash_target *t, const char *format, ...)
{
    va_list args;

    printf("error of flash: %s is UBI volume %s \"%s\"", device, t->node, t->name);
    va_start(args, format);
    vprintf(format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    printf(" \n");
}

/* A flash block for volume t: written whole from offset 0, and it fits. 0, or -1 after the report. */
static int check_volume_block(const char *device, uint32_t flash_offset, uint32_t len, const struct flash_target *t)
{
    uint64_t size = t->reserved_ebs * t->leb_size;

    if (!t->attributes) {
        printf("error of flash: %s is UBI volume %s, whose size cannot be read from %s/class/ubi/%s \n", device,
               t->node, sysfs_root, t->node);
        return -1;
    }
    if (flash_offset != 0) {
        volume_refusal(device, t, ": a volume is written whole, from offset 0, not from flash_offset 0x%x",
                       flash_offset);
        return -1;
    }
    if ((uint64_t)len > size) {
        volume_refusal(device, t, " of 0x%llx bytes (%llu logical erase blocks of 0x%x): 0x%x bytes of data do not fit",
                       (unsigned long long)size, (unsigned long long)t->reserved_ebs, t->leb_size, len);
        return -1;
    }
    return 0;
}

/* ---- the volumes a run holds --------------------------------------------------------- */

/*
 * The volumes an image writes are opened for writing when they are checked,
 * before the first block, and held until every block was handled: UBI lets
 * one writer at a time open a volume, so nothing can mount it or open it for
 * writing in between. A volume named twice (by two paths, or by two blocks)
 * is held once.
 */
#define HELD_VOLUMES_MAX 64
static struct {
    int fd;
    struct stat st;
} held_volumes[HELD_VOLUMES_MAX];
static int held_count;

static int same_file(const struct stat *a, const struct stat *b)
{
    if (S_ISCHR(a->st_mode) || S_ISCHR(b->st_mode))
        return S_ISCHR(a->st_mode) && S_ISCHR(b->st_mode) && a->st_rdev == b->st_rdev;
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/* The descriptor held for the volume at device, or -1. */
static int held_volume(const char *device)
{
    struct stat st;

    if (held_count == 0 || stat(device, &st) != 0)
        return -1;
    for (int k = 0; k < held_count; k++)
        if (same_file(&st, &held_volumes[k].st))
            return held_volumes[k].fd;
    return -1;
}

static void release_held_volumes(void)
{
    for (int k = 0; k < held_count; k++)
        close(held_volumes[k].fd);
    held_count = 0;
}

/*
 * The process other than this one that has the file open through fd's
 * file: its process number, or 0. Every process's open files, as
 * /proc/PID/fd shows them (what fuser reads).
 */
PRIVATE long volume_user_elsewhere(int fd)
{
    char path[PATH_MAX], self_name[32];
    struct stat own;
    struct dirent *p;
    DIR *procs;
    long self = (long)getpid(), found = 0;
    unsigned own_number;
    ssize_t n;

    if (fstat(fd, &own) != 0)
        return 0;
    /* this process as procfs numbers it: procfs may belong to an outer PID
     * namespace, whose numbers differ from getpid's */
    snprintf(path, sizeof path, "%s/self", procfs_root);
    n = readlink(path, self_name, sizeof self_name - 1);
    if (n > 0) {
        const char *end;

        self_name[n] = '\0';
        end = decimal_at(self_name, &own_number);
        if (end && *end == '\0')
            self = (long)own_number;
    }
    procs = opendir(procfs_root);
    if (!procs)
        return 0;
    while (found == 0 && (p = readdir(procs)) != NULL) {
        const char *end;
        unsigned pid;
        struct dirent *f;
        DIR *fds;
        size_t at;

        end = decimal_at(p->d_name, &pid);
        if (!end || *end != '\0' || (long)pid == self)
            continue;
        snprintf(path, sizeof path, "%s/%s/fd/", procfs_root, p->d_name);
        at = strlen(path);
        fds = opendir(path);
        if (!fds)
            continue;
        while ((f = readdir(fds)) != NULL) {
            struct stat st;

            if (f->d_name[0] == '.')
                continue;
            snprintf(path + at, sizeof path - at, "%s", f->d_name);
            if (stat(path, &st) == 0 && same_file(&st, &own)) {
                found = (long)pid;
                break;
            }
            path[at] = '\0';
        }
        closedir(fds);
    }
    closedir(procs);
    return found;
}

/*
 * Opens the volume of block k for writing and holds it, unless held already:
 * refused when UBI answers EBUSY (a mounted UBIFS, another writer) or
 * another process has it open. 0, or -1 after the report.
 */
static int hold_volume(const char *device, const struct flash_target *t)
{
    long user;
    int fd;

    if (held_volume(device) >= 0)
        return 0;
    if (held_count == HELD_VOLUMES_MAX) {
        volume_refusal(device, t, ": an image writes at most %d UBI volumes", HELD_VOLUMES_MAX);
        return -1;
    }
    fd = open(device, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY)
            volume_refusal(device, t, " is in use: mounted, or open for writing elsewhere");
        else
            volume_refusal(device, t, " cannot be opened for writing: %s", strerror(errno));
        return -1;
    }
    user = volume_user_elsewhere(fd);
    if (user != 0 || fstat(fd, &held_volumes[held_count].st) != 0) {
        if (user != 0)
            volume_refusal(device, t, " is open in process %ld", user);
        else
            volume_refusal(device, t, " cannot be read: %s", strerror(errno));
        close(fd);
        return -1;
    }
    held_volumes[held_count++].fd = fd;
    return 0;
}

/*
 * Before the first block is written: every flash block's device (the slot's
 * member it is written to) as the device itself says what it is. A raw
 * partition that UBI has attached is refused; a volume must take the whole
 * block from offset 0, and be free: it is then held (hold_volume). One line
 * for each refused block; 0, or -1 with nothing held.
 */
static int check_flash_targets(const struct block_desc *table, int32_t blocks)
{
    int refused = 0;

    for (int32_t k = 0; k < blocks; k++) {
        struct flash_target t;
        struct block_desc desc;
        const char *device;

        memcpy(&desc, &table[k], sizeof desc);
        if (block_kind_of(desc.type) != BLOCK_KIND_FLASH)
            continue;
        device = slots_target(desc.name);
        switch (classify_flash_target(device, &t)) {
        case FLASH_TARGET_MTD:
            break;
        case FLASH_TARGET_UBI_ATTACHED:
            report_ubi_attached(device, &t);
            refused++;
            break;
        case FLASH_TARGET_UBI_VOLUME:
            if (check_volume_block(device, desc.flash_offset, desc.usedsize, &t) != 0 || hold_volume(device, &t) != 0)
                refused++;
            break;
        }
    }
    if (refused == 0)
        return 0;
    release_held_volumes();
    return -1;
}

/* ---- writing a volume ---------------------------------------------------------------- */

/* All of len bytes to the volume update: 0, or -1 after the report. */
static int write_volume_piece(const struct flash_device *dev, const uint8_t *data, uint32_t len, uint32_t n, int last)
{
    uint32_t done = 0;

    while (done < len) {
        ssize_t put = write(dev->fd, data + done, len - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;
            perror(last ? "write 1 update_rom " : "write update_rom ");
            printf("cnt = %d \n", (int)n);
            return -1;
        }
        done += (uint32_t)put;
    }
    return 0;
}

/*
 * After the update completed (UBI refuses reads while it runs): the volume
 * read back piece by piece, against fresh private copies of the image's data
 * (src, an image file), or, for a stream, whose data is gone once written,
 * against the SHA-256 of what was written (written). 0, or -1 after the
 * report.
 */
static int verify_volume(const struct flash_device *dev, uint8_t *buffer, const uint8_t *src, uint32_t len,
                         crypto_hash_sha256_state *written)
{
    crypto_hash_sha256_state read;
    uint8_t wrote_digest[crypto_hash_sha256_BYTES], read_digest[crypto_hash_sha256_BYTES];

    crypto_hash_sha256_init(&read);
    for (uint32_t at = 0; at < len;) {
        uint32_t piece = len - at < dev->erasesize ? len - at : dev->erasesize;
        ssize_t got;

        if (!written && copy_from_image(buffer, src + at, piece) != 0)
            return -1;
        got = read_back(dev, at, piece);
        if (got < 0) {
            report_failed_call("read back update_rom ", "verify error at 0x%llx on %s: 0x0 of 0x%x bytes read back \n",
                               (unsigned long long)at, dev->name, piece);
            return -1;
        }
        if (got != (ssize_t)piece) {
            printf("verify error at 0x%llx on %s: 0x%x of 0x%x bytes read back \n", (unsigned long long)at, dev->name,
                   (unsigned)got, piece);
            return -1;
        }
        if (written) {
            crypto_hash_sha256_update(&read, dev->readback, piece);
        } else if (memcmp(dev->readback, buffer, piece) != 0) {
            printf("verify error at 0x%llx on %s: 0x%x bytes read back differ from the image \n",
                   (unsigned long long)at, dev->name, piece);
            return -1;
        }
        at += piece;
    }
    if (!written)
        return 0;
    crypto_hash_sha256_final(written, wrote_digest);
    crypto_hash_sha256_final(&read, read_digest);
    if (memcmp(wrote_digest, read_digest, sizeof read_digest) != 0) {
        printf("verify error on %s: the 0x%x bytes read back differ from the stream's \n", dev->name, len);
        return -1;
    }
    return 0;
}

/*
 * A flash block for a UBI volume: the whole volume replaced. UBI_IOCVOLUP
 * with the block's length sets the volume's update marker and unmaps its
 * logical erase blocks; the data follows one logical erase block at a time,
 * each from a private copy; UBI clears the marker with the last byte, so an
 * update cut short leaves the volume marked (damaged) until one completes.
 * Then the read-back. Progress steps after each whole logical erase block,
 * as on raw flash with the erase block. 0, or -1 after the reports.
 */
static int update_ubi_volume(const char *device, uint32_t flash_offset, struct data_source *src, uint32_t len,
                             struct progress_span *span, const struct flash_target *t)
{
    enum progress_stepping stepping;
    struct flash_device dev;
    crypto_hash_sha256_state written;
    const uint8_t *start = src->mapped; /* an image file's data, copied again for the read-back */
    int64_t bytes = len;
    int32_t step;
    uint32_t n, r;
    uint8_t *buffer = NULL;
    int owned = 0, result = -1;

    if (check_volume_block(device, flash_offset, len, t) != 0)
        return -1;
    memset(&dev, 0, sizeof dev);
    dev.name = device;
    dev.erasesize = t->leb_size;
    dev.fd = held_volume(device);
    if (dev.fd < 0) {
        dev.fd = open(device, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (dev.fd < 0 && errno == EBUSY) {
            volume_refusal(device, t, " is in use: mounted, or open for writing elsewhere");
            return -1;
        }
        if (dev.fd < 0) {
            report_failed_call("open update_rom", "%s\n", device);
            return -1;
        }
        owned = 1;
    }
    printf("%s  offset %x len %x  erasesize %x...................................\n", device, flash_offset, len,
           t->leb_size);
    printf("UBI volume %s \"%s\" (%s, %llu logical erase blocks of 0x%x): replaced by 0x%x bytes \n", t->node, t->name,
           t->is_static ? "static" : "dynamic", (unsigned long long)t->reserved_ebs, t->leb_size, len);
    n = len / t->leb_size;
    r = len % t->leb_size;
    stepping = plan_stepping(span, n, &step);
    printf("all **********cnt =%d******* \n", (int)n);

    buffer = piece_buffer(t->leb_size);
    dev.readback = piece_buffer(t->leb_size);
    if (!buffer || !dev.readback) {
        printf("error of memory: no buffer of 0x%x bytes for %s \n", t->leb_size, device);
        goto out;
    }
    if (ioctl(dev.fd, UBI_IOCVOLUP, &bytes) != 0) {
        if (errno == EBUSY)
            volume_refusal(device, t, " is in use: UBI refused the update (%s), nothing of it was written",
                           strerror(errno));
        else
            report_failed_call("UBI_IOCVOLUP", "error of flash: the update of UBI volume %s (%s) did not start \n",
                               t->node, device);
        goto out;
    }
    if (src->feed) {
        crypto_hash_sha256_init(&written);
        src->digest = &written;
    }
    for (uint32_t k = 0; k < n; k++) {
        if (source_take(src, buffer, t->leb_size) != 0 || write_volume_piece(&dev, buffer, t->leb_size, n, 0) != 0)
            goto out;
        report_step(span, stepping, step, k);
    }
    if (r > 0 && (source_take(src, buffer, r) != 0 || write_volume_piece(&dev, buffer, r, n, 1) != 0))
        goto out;
    src->digest = NULL;
    fsync(dev.fd); /* UBI flushes its device's write cache */
    if (verify_volume(&dev, buffer, start, len, src->feed ? &written : NULL) != 0)
        goto out;
    if (span->callback)
        span->callback(span->end);
    result = 0;
out:
    src->digest = NULL;
    free(dev.readback);
    free(buffer);
    if (owned)
        close(dev.fd);
    return result;
}
