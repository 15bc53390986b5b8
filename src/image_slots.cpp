/*
 * image_slots: the other slot of each pair is written, then the bootloader
 * environment is switched to it in one write (see image_slots.h).
 */
#include "image_slots.h"

#include <errno.h>
#include <fcntl.h>
#include <iniparser.h>
#include <libuboot.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define CMDLINE_MAX 4096

static const char *const slots_conf_path = SLOTS_CONF;
static const char *const slots_cmdline_path = SLOTS_CMDLINE;
static struct slot_setup slots;

static FILE *slots_log;

static const char *const slot_names[2] = {"a", "b"};

/* Copies src into dst of len bytes: 0, or -1 when it does not fit or is empty. */
static int copy_bounded(char *dst, size_t len, const char *src)
{
    size_t n = src ? strlen(src) : 0;

    if (n == 0 || n >= len)
        return -1;
    memcpy(dst, src, n + 1);
    return 0;
}

static int find_pair(struct slot_setup *s, const char *name)
{
    for (int k = 0; k < s->pairs; k++)
        if (strcmp(s->pair[k].name, name) == 0)
            return k;
    if (s->pairs >= SLOTS_MAX_PAIRS || copy_bounded(s->pair[s->pairs].name, SLOTS_NAME_MAX, name) != 0)
        return -1;
    return s->pairs++;
}

/*
 * One entry of the dictionary, "section" or "section:key" (iniparser folds
 * both to lower case). 0, or -1 with the reason in why.
 */
static int take_entry(struct slot_setup *s, const char *key, const char *value, char *why, size_t why_len)
{
    const char *colon = strchr(key, ':');
    size_t section_len = colon ? (size_t)(colon - key) : strlen(key);
    char section[SLOTS_NAME_MAX + 8];
    int k;

    if (section_len >= sizeof section) {
        snprintf(why, why_len, "section name too long: %s", key);
        return -1;
    }
    memcpy(section, key, section_len);
    section[section_len] = '\0';
    if (strcmp(section, "bootloader") == 0) {
        if (!colon)
            return 0;
        if (strcmp(colon + 1, "env_config") != 0) {
            snprintf(why, why_len, "unknown key %s", key);
            return -1;
        }
        if (copy_bounded(s->env_config, sizeof s->env_config, value) != 0 || value[0] != '/') {
            snprintf(why, why_len, "env_config must be an absolute path shorter than %d bytes", SLOTS_CONFIG_PATH_MAX);
            return -1;
        }
        return 0;
    }
    if (strncmp(section, "pair.", 5) != 0 || section[5] == '\0') {
        snprintf(why, why_len, "unknown section [%s]", section);
        return -1;
    }
    k = find_pair(s, section + 5);
    if (k < 0) {
        snprintf(why, why_len, "more than %d pairs, or a pair name of %d bytes or more: [%s]", SLOTS_MAX_PAIRS,
                 SLOTS_NAME_MAX, section);
        return -1;
    }
    if (!colon)
        return 0;
    if (strcmp(colon + 1, "a") != 0 && strcmp(colon + 1, "b") != 0) {
        snprintf(why, why_len, "unknown key %s", key);
        return -1;
    }
    if (copy_bounded(s->pair[k].member[colon[1] == 'b'], SLOTS_DEVICE_MAX, value) != 0 || value[0] != '/') {
        snprintf(why, why_len, "%s must be an absolute path shorter than %d bytes", key, SLOTS_DEVICE_MAX);
        return -1;
    }
    return 0;
}

/* The identity of the device at path (links followed): 0, or -1 with errno. */
static int device_id_of(const char *path, struct device_id *id)
{
    struct stat st;

    memset(id, 0, sizeof *id);
    if (stat(path, &st) != 0)
        return -1;
    id->node = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    id->rdev = id->node ? st.st_rdev : 0;
    id->dev = id->node ? 0 : st.st_dev;
    id->ino = id->node ? 0 : st.st_ino;
    return 0;
}

static int same_device(const struct device_id *a, const struct device_id *b)
{
    if (a->node != b->node)
        return 0;
    return a->node ? a->rdev == b->rdev : a->dev == b->dev && a->ino == b->ino;
}

/* Every pair complete, its members distinct and in no other pair: by name,
 * and also as devices once by_device (their identities filled in). */
static int check_pairs(const struct slot_setup *s, int by_device, char *why, size_t why_len)
{
    if (s->pairs == 0) {
        snprintf(why, why_len, "no [pair.NAME] section");
        return -1;
    }
    for (int k = 0; k < s->pairs; k++) {
        const struct slot_pair *p = &s->pair[k];
        if (p->member[0][0] == '\0' || p->member[1][0] == '\0') {
            snprintf(why, why_len, "[pair.%s] needs both a and b", p->name);
            return -1;
        }
        for (int j = 0; j <= k; j++)
            for (int m = 0; m < 2; m++)
                for (int n = 0; n < 2; n++)
                    if ((j != k || m < n) && (strcmp(s->pair[j].member[m], p->member[n]) == 0 ||
                                              (by_device && same_device(&s->pair[j].id[m], &p->id[n])))) {
                        snprintf(why, why_len, "%s is named twice", p->member[n]);
                        return -1;
                    }
    }
    return 0;
}

/*
 * Reads and checks slots.conf at path into s. 0, or -1 with the reason in
 * why.
 */
static int slots_read_conf(const char *path, struct slot_setup *s, char *why, size_t why_len)
{
    struct stat st;
    dictionary *d;
    int result = 0;

    memset(s, 0, sizeof *s);
    memcpy(s->env_config, SLOTS_ENV_CONFIG, sizeof SLOTS_ENV_CONFIG);
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (access(path, R_OK) == 0)
        errno = 0;
    if (errno != 0) {
        snprintf(why, why_len, "cannot read %s: %s", path, strerror(errno));
        return -1;
    }
    d = iniparser_load(path);
    if (!d) {
        snprintf(why, why_len, "%s is not a readable INI file", path);
        return -1;
    }
    for (long k = 0; k < (long)d->size && result == 0; k++)
        if (d->key[k])
            result = take_entry(s, d->key[k], d->val[k] ? d->val[k] : "", why, why_len);
    iniparser_freedict(d);
    if (result == 0)
        result = check_pairs(s, 0, why, why_len);
    return result;
}

/*
 * The booted slot from a kernel command line: 0 (a), 1 (b), or -1 when no
 * image_slot= parameter says it, or two of them disagree.
 */
static int slots_booted_from_cmdline(const char *cmdline)
{
    int booted = -1;
    const char *p = cmdline;

    while (*p) {
        size_t n;

        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        n = strcspn(p, " \t\n");
        if (n > 11 && strncmp(p, "image_slot=", 11) == 0) {
            int slot = n == 12 && p[11] == 'a' ? 0 : n == 12 && p[11] == 'b' ? 1 : -2;
            if (slot == -2 || (booted >= 0 && booted != slot))
                return -1;
            booted = slot;
        } else if (n == 11 && strncmp(p, "image_slot=", 11) == 0) {
            return -1;
        }
        p += n;
    }
    return booted;
}

static int read_cmdline(char *text, size_t len)
{
    int fd = open(slots_cmdline_path, O_RDONLY | O_CLOEXEC);
    size_t got = 0;

    if (fd < 0)
        return -1;
    while (got + 1 < len) {
        ssize_t n = read(fd, text + got, len - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    text[got] = '\0';
    return 0;
}

/*
 * libubootenv takes a device under /dev/mtd for an MTD partition, but asks
 * the driver for its geometry only when it is a character device: anything
 * else there is written as nothing, and the write still reports success.
 * 0, or -1 with the reason in why.
 */
static int slots_check_env_devices(const char *env_config, char *why, size_t why_len)
{
    FILE *f = fopen(env_config, "re");
    char line[512];
    int result = 0;

    if (!f) {
        snprintf(why, why_len, "cannot read %s: %s", env_config, strerror(errno));
        return -1;
    }
    while (result == 0 && fgets(line, sizeof line, f)) {
        char device[SLOTS_CONFIG_PATH_MAX];
        size_t skip = strspn(line, " \t");
        size_t n = strcspn(line + skip, " \t\r\n");
        struct stat st;

        if (line[skip] == '#' || n == 0 || n >= sizeof device)
            continue;
        memcpy(device, line + skip, n);
        device[n] = '\0';
        if (strncmp(device, "/dev/mtd", 8) != 0 || strchr(device, ':'))
            continue;
        if (stat(device, &st) != 0 || !S_ISCHR(st.st_mode)) {
            snprintf(why, why_len, "%.128s in %.255s is not a character device", device, env_config);
            result = -1;
        }
    }
    fclose(f);
    return result;
}

/*
 * The bootloader environment is reached through libubootenv, whose open
 * creates /var/lock/fw_printenv.lock (following links, truncating) and waits
 * for flock on it. /var/lock is writable by every user on most systems, so a
 * user could hold that lock and hang every update, or plant a link there and
 * have root truncate any file. The environment is therefore read and written
 * by a child process with a mount namespace of its own, in which /var/lock
 * is an empty tmpfs: no file a user can make or hold decides whether or
 * where it goes. The updater and image_mark_good are kept apart by the
 * update lock (update_lock.h) instead.
 */
#define ENV_LOCK_DIR "/var/lock"
#define ENV_VARS_MAX 3
#define ENV_VALUE_MAX 32

/* Where the environment's job stopped. */
enum env_stage { ENV_DONE, ENV_ISOLATE, ENV_OPEN, ENV_STORE, ENV_READ_BACK };

/* What the job does: read the named variables, or set them (one store) and
 * read them back. */
struct env_job {
    const char *config;
    int count;
    const char *name[ENV_VARS_MAX];
    const char *value[ENV_VARS_MAX]; /* to write; value[0] null: only read */
};

/* What the child reports. */
struct env_reply {
    int stage; /* enum env_stage */
    int err;   /* errno (ENV_ISOLATE) or libubootenv's result */
    int set[ENV_VARS_MAX];
    char value[ENV_VARS_MAX][ENV_VALUE_MAX]; /* the values read, cut to fit */
};

/* The environment described by env_config, loaded: a context, or null. */
static struct uboot_ctx *env_open(const char *env_config, int *err)
{
    struct uboot_ctx *ctx = NULL;

    *err = libuboot_initialize(&ctx, NULL);
    if (*err != 0)
        return NULL;
    *err = libuboot_read_config(ctx, env_config);
    if (*err == 0)
        *err = libuboot_open(ctx);
    if (*err != 0) {
        libuboot_close(ctx);
        libuboot_exit(ctx);
        return NULL;
    }
    return ctx;
}

static void env_release(struct uboot_ctx *ctx)
{
    libuboot_close(ctx);
    libuboot_exit(ctx);
}

/* In the child: /var/lock becomes an empty tmpfs of its own. 0, or -1 with
 * errno set. Without a /var/lock libubootenv goes on without its lock. */
static int env_isolate(void)
{
    struct stat st;

    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
        return -1;
    if (stat(ENV_LOCK_DIR, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    return mount("image_updater", ENV_LOCK_DIR, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700,size=64k");
}

/* In the child: the job on the environment. */
static void env_do(const struct env_job *job, struct env_reply *reply)
{
    struct uboot_ctx *ctx;
    int err = 0;

    if (env_isolate() != 0) {
        reply->stage = ENV_ISOLATE;
        reply->err = errno;
        return;
    }
    ctx = env_open(job->config, &err);
    if (ctx && job->value[0]) {
        for (int k = 0; k < job->count && err == 0; k++)
            err = libuboot_set_env(ctx, job->name[k], job->value[k]);
        if (err == 0)
            err = libuboot_env_store(ctx);
        env_release(ctx);
        if (err != 0) {
            reply->stage = ENV_STORE;
            reply->err = err;
            return;
        }
        ctx = env_open(job->config, &err);
    }
    if (!ctx) {
        reply->stage = ENV_OPEN;
        reply->err = err;
        return;
    }
    for (int k = 0; k < job->count; k++) {
        char *got = libuboot_get_env(ctx, job->name[k]);
        reply->set[k] = got != NULL;
        if (got)
            snprintf(reply->value[k], sizeof reply->value[k], "%s", got);
        if (job->value[0] && (!got || strcmp(got, job->value[k]) != 0))
            reply->stage = ENV_READ_BACK;
        free(got);
    }
    env_release(ctx);
}

/* Runs the job in a child process (see above): 0 when it went through, else
 * -1; reply says how far it got. */
static int env_run(const struct env_job *job, struct env_reply *reply)
{
    int fds[2], status;
    size_t got = 0;
    pid_t pid;

    memset(reply, 0, sizeof *reply);
    reply->stage = ENV_ISOLATE;
    fflush(NULL); /* nothing buffered is printed twice */
    if (pipe(fds) != 0) {
        reply->err = errno;
        return -1;
    }
    pid = fork();
    if (pid < 0) {
        reply->err = errno;
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        struct env_reply mine;
        ssize_t ignored;

        memset(&mine, 0, sizeof mine);
        close(fds[0]);
        env_do(job, &mine);
        fflush(NULL);
        ignored = write(fds[1], &mine, sizeof mine);
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    while (got < sizeof *reply) {
        ssize_t n = read(fds[0], (char *)reply + got, sizeof *reply - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fds[0]);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    if (got != sizeof *reply) {
        memset(reply, 0, sizeof *reply);
        reply->stage = ENV_ISOLATE;
        reply->err = ECHILD;
    }
    return reply->stage == ENV_DONE ? 0 : -1;
}

/* What went wrong with the environment, in words, into why. */
static void env_failure(const struct env_reply *reply, const char *env_config, char *why, size_t why_len)
{
    switch (reply->stage) {
    case ENV_ISOLATE:
        snprintf(why, why_len, "cannot reach the bootloader environment with a lock of its own (%s)",
                 strerror(reply->err));
        break;
    case ENV_OPEN:
        snprintf(why, why_len, "cannot read the bootloader environment of %s (%d)", env_config, reply->err);
        break;
    case ENV_STORE:
        snprintf(why, why_len, "writing the bootloader environment failed (%d)", reply->err);
        break;
    case ENV_READ_BACK:
    case ENV_DONE:
        snprintf(why, why_len, "the bootloader environment does not read back as written");
        break;
    }
}

/* A counter read as U-Boot reads it: a decimal number, 0 when unset. */
static unsigned long env_number(const struct env_reply *reply, int k)
{
    return reply->set[k] ? strtoul(reply->value[k], NULL, 10) : 0;
}

static void refuse(const char *why)
{
    fprintf(slots_log, "error of slots: %s; nothing written\n", why);
}

int slots_prepare(FILE *log)
{
    char why[512];
    char cmdline[CMDLINE_MAX];
    struct env_job job;
    struct env_reply reply;
    struct stat st;

    memset(&job, 0, sizeof job);
    slots_log = log;
    memset(&slots, 0, sizeof slots);
    if (lstat(slots_conf_path, &st) != 0 && errno == ENOENT)
        return 0;
    if (slots_read_conf(slots_conf_path, &slots, why, sizeof why) != 0) {
        refuse(why);
        return -1;
    }
    for (int k = 0; k < slots.pairs; k++)
        for (int m = 0; m < 2; m++)
            if (device_id_of(slots.pair[k].member[m], &slots.pair[k].id[m]) != 0) {
                snprintf(why, sizeof why, "[pair.%s] %s: %s", slots.pair[k].name, slots.pair[k].member[m],
                         strerror(errno));
                refuse(why);
                return -1;
            }
    /* two spellings of one device */
    if (check_pairs(&slots, 1, why, sizeof why) != 0) {
        refuse(why);
        return -1;
    }
    if (read_cmdline(cmdline, sizeof cmdline) != 0) {
        snprintf(why, sizeof why, "cannot read %s: %s", slots_cmdline_path, strerror(errno));
        refuse(why);
        return -1;
    }
    slots.booted = slots_booted_from_cmdline(cmdline);
    if (slots.booted < 0) {
        snprintf(why, sizeof why, "the booted slot cannot be told: %s has no single image_slot=a or image_slot=b",
                 slots_cmdline_path);
        refuse(why);
        return -1;
    }
    if (slots_check_env_devices(slots.env_config, why, sizeof why) != 0) {
        refuse(why);
        return -1;
    }
    job.config = slots.env_config;
    job.count = 1;
    job.name[0] = "upgrade_available";
    if (env_run(&job, &reply) != 0) {
        env_failure(&reply, slots.env_config, why, sizeof why);
        refuse(why);
        return -1;
    }
    /* upgrade_available read as U-Boot's boot counter reads it */
    if (env_number(&reply, 0) != 0) {
        snprintf(why, sizeof why,
                 "slot %s is still on trial (upgrade_available set): the other slot is the only one known to boot; "
                 "confirm this one first (image-update --mark-good)",
                 slot_names[slots.booted]);
        refuse(why);
        return -1;
    }
    slots.active = 1;
    fprintf(slots_log, "slots: booted slot %s, writing slot %s\n", slot_names[slots.booted],
            slot_names[1 - slots.booted]);
    return 0;
}

int slots_redirect(char *device, size_t len)
{
    struct device_id id;

    if (!slots.active || device_id_of(device, &id) != 0)
        return 0;
    for (int k = 0; k < slots.pairs; k++) {
        const struct slot_pair *p = &slots.pair[k];
        const char *target = p->member[1 - slots.booted];

        if (!same_device(&id, &p->id[0]) && !same_device(&id, &p->id[1]))
            continue;
        fprintf(slots_log, "slots: %s written to %s (pair %s, slot %s)\n", device, target, p->name,
                slot_names[1 - slots.booted]);
        /* both members are shorter than SLOTS_DEVICE_MAX, the size of a block's name */
        if (strlen(target) >= len)
            return 0;
        memcpy(device, target, strlen(target) + 1);
        slots.written = 1;
        return 1;
    }
    return 0;
}

int slots_active(void)
{
    return slots.active;
}

int slots_is_member(const char *device)
{
    struct device_id id;

    if (!slots.active || device_id_of(device, &id) != 0)
        return 0;
    for (int k = 0; k < slots.pairs; k++)
        if (same_device(&id, &slots.pair[k].id[0]) || same_device(&id, &slots.pair[k].id[1]))
            return 1;
    return 0;
}

const char *slots_target(const char *device)
{
    struct device_id id;

    if (!slots.active || device_id_of(device, &id) != 0)
        return device;
    for (int k = 0; k < slots.pairs; k++) {
        const struct slot_pair *p = &slots.pair[k];

        if (same_device(&id, &p->id[0]) || same_device(&id, &p->id[1]))
            return p->member[1 - slots.booted];
    }
    return device;
}

int slots_switch(void)
{
    struct env_job job = {slots.env_config, 3, {"image_slot", "upgrade_available", "bootcount"}, {NULL, "1", "0"}};
    struct env_reply reply;
    char why[512];

    if (!slots.active)
        return 0;
    if (!slots.written) {
        fprintf(slots_log, "slots: no block went to slot %s: the bootloader environment stays as it is\n",
                slot_names[1 - slots.booted]);
        return 0;
    }
    job.value[0] = slot_names[1 - slots.booted];
    if (env_run(&job, &reply) != 0) {
        env_failure(&reply, slots.env_config, why, sizeof why);
        fprintf(slots_log, "error of slots: %s\n", why);
        return -1;
    }
    fprintf(slots_log, "slots: next boot: slot %s on trial (image_slot=%s upgrade_available=1 bootcount=0)\n",
            job.value[0], job.value[0]);
    return 0;
}

enum mark_good_result slots_mark_good(FILE *log)
{
    struct env_job job = {NULL, 3, {"image_slot", "upgrade_available", "bootcount"}, {NULL, NULL, NULL}};
    struct env_job confirm = {NULL, 2, {"upgrade_available", "bootcount"}, {"0", "0"}};
    struct env_reply reply;
    char why[512], cmdline[CMDLINE_MAX];
    struct stat st;
    int booted;

    if (lstat(slots_conf_path, &st) != 0 && errno == ENOENT) {
        fprintf(log, "mark-good: no %s: no slots to confirm\n", slots_conf_path);
        return MARK_GOOD_NO_SLOTS;
    }
    /* read as the updater reads it */
    if (slots_read_conf(slots_conf_path, &slots, why, sizeof why) != 0) {
        fprintf(log, "mark-good: error of slots: %s\n", why);
        return MARK_GOOD_FAILED;
    }
    booted = read_cmdline(cmdline, sizeof cmdline) == 0 ? slots_booted_from_cmdline(cmdline) : -1;
    if (booted < 0) {
        fprintf(log, "mark-good: the booted slot cannot be told: %s has no single image_slot=a or image_slot=b\n",
                slots_cmdline_path);
        return MARK_GOOD_FAILED;
    }
    job.config = slots.env_config;
    confirm.config = slots.env_config;
    if (env_run(&job, &reply) != 0) {
        env_failure(&reply, slots.env_config, why, sizeof why);
        fprintf(log, "mark-good: %s\n", why);
        return MARK_GOOD_FAILED;
    }
    if (env_number(&reply, 1) == 0 && env_number(&reply, 2) == 0) {
        fprintf(log, "mark-good: no slot on trial: nothing to confirm\n");
        return MARK_GOOD_NO_TRIAL;
    }
    /* only the slot that booted ends its own trial: after the switch, before
     * the restart, the old slot still runs and the new one has not booted */
    if (!reply.set[0] || strcmp(reply.value[0], slot_names[booted]) != 0) {
        fprintf(log, "mark-good: slot %s is on trial, but slot %s booted: nothing confirmed\n",
                reply.set[0] ? reply.value[0] : "(none)", slot_names[booted]);
        return MARK_GOOD_NOT_BOOTED;
    }
    if (env_run(&confirm, &reply) != 0) {
        env_failure(&reply, slots.env_config, why, sizeof why);
        fprintf(log, "mark-good: cannot write the bootloader environment: %s\n", why);
        return MARK_GOOD_FAILED;
    }
    fprintf(log, "mark-good: slot %s confirmed\n", slot_names[booted]);
    return MARK_GOOD_CONFIRMED;
}
