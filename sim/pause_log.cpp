// libpause_log.so: LD_PRELOAD library that logs and shortens pauses.
//
// Replaces sleep, usleep, nanosleep and clock_nanosleep. Each call appends
// one line "<function> <requested microseconds>\n" to the file named by
// PAUSE_LOG (if set), with one write on an O_APPEND descriptor, then sleeps
// the requested time divided by PAUSE_SCALE (default 1000), but never less
// than PAUSE_FLOOR_US microseconds (default 5000). A pause never takes zero
// time: a panel port is flushed each time it is opened, and pauses of zero
// length let the next open discard frames not yet delivered.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace
{

constexpr long long kDefaultScale = 1000;
constexpr long long kDefaultFloorUs = 5000;

long long env_number(const char *name, long long fallback, long long min)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return fallback;
    char *end = nullptr;
    long long n = strtoll(v, &end, 10);
    if (!end || *end || n < min)
        return fallback;
    return n;
}

void log_pause(const char *function, long long us)
{
    const char *path = getenv("PAUSE_LOG");
    if (!path || !*path)
        return;
    char line[96];
    int len = snprintf(line, sizeof line, "%s %lld\n", function, us);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof line)
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t n = write(fd, line, static_cast<size_t>(len));
    (void)n;
    close(fd);
}

// Sleeps the scaled time through the system call itself, so nothing here
// comes back into the replaced functions.
void short_pause(long long us)
{
    long long scale = env_number("PAUSE_SCALE", kDefaultScale, 1);
    long long floor_us = env_number("PAUSE_FLOOR_US", kDefaultFloorUs, 0);
    long long t = us / scale;
    if (t < floor_us)
        t = floor_us;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(t / 1000000);
    ts.tv_nsec = static_cast<long>((t % 1000000) * 1000);
    while (syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &ts, &ts) != 0 && errno == EINTR) {
    }
}

void pause_for(const char *function, long long us)
{
    int saved = errno;
    if (us < 0)
        us = 0;
    log_pause(function, us);
    short_pause(us);
    errno = saved;
}

bool valid(const struct timespec *ts)
{
    return ts && ts->tv_nsec >= 0 && ts->tv_nsec < 1000000000L && ts->tv_sec >= 0;
}

long long to_us(const struct timespec *ts)
{
    return static_cast<long long>(ts->tv_sec) * 1000000LL + ts->tv_nsec / 1000;
}

} // namespace

extern "C" {

unsigned int sleep(unsigned int seconds)
{
    pause_for("sleep", static_cast<long long>(seconds) * 1000000LL);
    return 0;
}

int usleep(useconds_t usec)
{
    pause_for("usleep", static_cast<long long>(usec));
    return 0;
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    (void)rem;
    if (!valid(req)) {
        errno = EINVAL;
        return -1;
    }
    pause_for("nanosleep", to_us(req));
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    (void)rem;
    if (!valid(req))
        return EINVAL;
    long long us = to_us(req);
    if (flags & TIMER_ABSTIME) {
        struct timespec now;
        if (clock_gettime(clock, &now) != 0)
            return EINVAL;
        us -= to_us(&now);
    }
    pause_for("clock_nanosleep", us);
    return 0;
}

} // extern "C"
