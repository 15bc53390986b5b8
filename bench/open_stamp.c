/*
 * libopen_stamp.so: preloaded into the updater by stream_bench, it stamps the
 * moment an update starts on its image: when the program opens the path
 * named by OPEN_STAMP_PATH for writing (the progress channel, which the
 * updater opens right before it maps its image file or reads a stream's
 * header), CLOCK_MONOTONIC is read as the open returns and the line
 * "open_ns N" is written to the file named by OPEN_STAMP_FILE, once. The
 * host's clock is the same (the sandbox has no time namespace), so the
 * driver subtracts it from its own stamps of the progress values. Every
 * open passes on to the C library's unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef int (*open_function)(const char *, int, ...);

static int stamped;

static void stamp(const char *path, int flags, int fd)
{
    const char *watched = getenv("OPEN_STAMP_PATH"), *file = getenv("OPEN_STAMP_FILE");
    struct timespec ts;
    char line[64];
    int out, n;

    if (stamped || fd < 0 || (flags & O_ACCMODE) != O_WRONLY || !watched || !file || strcmp(path, watched) != 0)
        return;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    stamped = 1;
    n = snprintf(line, sizeof line, "open_ns %lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    /* the system call itself: nothing here comes back into open */
    out = (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    if (n > 0) {
        ssize_t written = write(out, line, (size_t)n);
        (void)written;
    }
    close(out);
}

static int pass_on(const char *name, const char *path, int flags, mode_t mode)
{
    open_function next = (open_function)dlsym(RTLD_NEXT, name);
    int fd = next ? next(path, flags, mode) : -1;

    stamp(path, flags, fd);
    return fd;
}

/* The mode argument is there only with O_CREAT or O_TMPFILE. */
static int has_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;

    if (has_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, unsigned);
        va_end(ap);
    }
    return pass_on("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;

    if (has_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, unsigned);
        va_end(ap);
    }
    return pass_on("open64", path, flags, mode);
}
