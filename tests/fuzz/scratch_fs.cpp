// Scratch file system of the image fuzz targets: see scratch_fs.h.
#include "scratch_fs.h"

#include "image_extra.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <mtd/mtd-user.h>
#include <sanitizer/asan_interface.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_open64(const char *path, int flags, ...);
DIR *__real_opendir(const char *path);
int __real_mkdir(const char *path, mode_t mode);
int __real_remove(const char *path);
int __real_access(const char *path, int mode);
int __real_rename(const char *from, const char *to);
int __real_stat64(const char *path, struct stat64 *st);
int __real_lstat64(const char *path, struct stat64 *st);
ssize_t __real_readlink(const char *path, char *buf, size_t size);
char *__real_realpath(const char *path, char *resolved);
int __real_openat64(int dir, const char *path, int flags, ...);
int __real_mkdirat(int dir, const char *path, mode_t mode);
int __real_unlinkat(int dir, const char *path, int flags);
int __real_renameat(int from_dir, const char *from, int to_dir, const char *to);
int __real_fstatat64(int dir, const char *path, struct stat64 *st, int flags);
ssize_t __real_readlinkat(int dir, const char *path, char *buf, size_t size);
int __real_ioctl(int fd, unsigned long request, ...);
ssize_t __real_write(int fd, const void *buf, size_t count);
}

namespace fuzzfs
{
namespace
{

struct Flash {
    const char *path; // as the engine names it
    uint32_t erasesize;
    dev_t dev;
    ino_t ino;
};

// Erase sizes from 512 bytes to 128 KiB, so small images still span several
// erase blocks on some partitions and less than one on others.
Flash g_flash[] = {
    {"/dev/mtd0", 0x1000, 0, 0},
    {"/dev/mtd1", 0x10000, 0, 0},
    {"/dev/mtd2", 0x200, 0, 0},
    {"/dev/mtd3", 0x20000, 0, 0},
};
constexpr uint64_t kFlashSize = 16u << 20;

std::string g_root;
bool g_ready = false;
bool g_active = false;
bool g_changed = true; // the folder may differ from a fresh one
unsigned long g_touched = 0;
std::string g_watched; // resolved; empty: none
unsigned long g_watched_reads = 0;
std::vector<std::string> g_read_only; // resolved paths whose read-only opens are no touch
int g_report_fd = 2;

// The guarded image: [region_begin, region_end) is ours, the image proper is
// [image_begin, image_end), region_end is the first inaccessible byte.
uintptr_t g_region_begin = 0, g_region_end = 0, g_image_begin = 0, g_image_end = 0;

void say(const char *text)
{
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = __real_write(g_report_fd, text, len);
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// Resolves path lexically against "/" and appends it to the scratch folder.
// A trailing slash is kept (it makes the kernel insist on a directory); an
// empty path stays empty, so the kernel still answers ENOENT.
bool scratch_path(const char *path, char *out, size_t cap)
{
    char norm[PATH_MAX];
    size_t n = 0;
    if (path[0] == '\0') {
        out[0] = '\0';
        return true;
    }
    for (const char *p = path; *p;) {
        while (*p == '/')
            p++;
        const char *part = p;
        while (*p && *p != '/')
            p++;
        size_t len = static_cast<size_t>(p - part);
        if (len == 0 || (len == 1 && part[0] == '.'))
            continue;
        if (len == 2 && part[0] == '.' && part[1] == '.') {
            while (n > 0 && norm[n - 1] != '/')
                n--;
            if (n > 0)
                n--;
            continue;
        }
        if (n + 1 + len >= sizeof norm)
            return false;
        norm[n++] = '/';
        memcpy(norm + n, part, len);
        n += len;
    }
    norm[n] = '\0';
    bool trailing = path[strlen(path) - 1] == '/';
    int written = snprintf(out, cap, "%s%s%s", g_root.c_str(), n ? norm : "/", trailing && n ? "/" : "");
    return written > 0 && static_cast<size_t>(written) < cap;
}

int remove_entry(const char *path, const struct stat *, int type, struct FTW *where)
{
    if (where->level == 0)
        return 0;
    if (type == FTW_DP ? rmdir(path) : unlink(path)) {
        say("scratch: cannot empty the scratch folder\n");
        abort();
    }
    return 0;
}

// A fresh scratch folder: the flash partitions in /dev and the device's
// flash file system /mnt/mtd, where file sets install their files.
void make_tree()
{
    for (const char *dir : {"/dev", "/mnt", "/mnt/mtd"}) {
        std::string path = g_root + dir;
        if (__real_mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            fail("cannot create the scratch folders");
    }
    for (Flash &f : g_flash) {
        std::string path = g_root + f.path;
        int fd = __real_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        struct stat st;
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(kFlashSize)) != 0 || fstat(fd, &st) != 0)
            fail("cannot create a scratch flash partition");
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        close(fd);
    }
}

const Flash *flash_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    for (const Flash &f : g_flash)
        if (f.dev == st.st_dev && f.ino == st.st_ino)
            return &f;
    return nullptr;
}

int flash_request(const Flash &f, unsigned long request, void *arg)
{
    if (request == MEMGETINFO) {
        struct mtd_info_user info;
        memset(&info, 0, sizeof info);
        info.type = MTD_NORFLASH;
        info.flags = MTD_CAP_NORFLASH;
        info.size = static_cast<uint32_t>(kFlashSize);
        info.erasesize = f.erasesize;
        info.writesize = 1;
        memcpy(arg, &info, sizeof info);
        return 0;
    }
    if (request == MEMERASE) {
        struct erase_info_user erase;
        memcpy(&erase, arg, sizeof erase);
        // what the kernel's MTD layer refuses
        if (erase.start % f.erasesize || erase.length % f.erasesize ||
            static_cast<uint64_t>(erase.start) + erase.length > kFlashSize) {
            errno = EINVAL;
            return -1;
        }
        // what a partition holds plays no part in what the engine does
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

bool is_flash_path(const char *mapped)
{
    size_t root_len = g_root.size();
    if (strncmp(mapped, g_root.c_str(), root_len) != 0)
        return false;
    for (const Flash &f : g_flash)
        if (strcmp(mapped + root_len, f.path) == 0)
            return true;
    return false;
}

// A write to a partition stops at its end, as on an MTD device: ENOSPC at or
// past the end, a short count across it.
size_t flash_write_count(int fd, size_t count)
{
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        return count;
    if (static_cast<uint64_t>(at) >= kFlashSize)
        return 0;
    return count < kFlashSize - static_cast<uint64_t>(at) ? count
                                                          : static_cast<size_t>(kFlashSize - static_cast<uint64_t>(at));
}

// A write whose source starts or ends in the guarded region must lie wholly
// inside the image.
void check_source(const void *buf, size_t count)
{
    if (!g_region_begin)
        return;
    uintptr_t begin = reinterpret_cast<uintptr_t>(buf), end;
    bool wraps = __builtin_add_overflow(begin, count, &end);
    if (!wraps && (end <= g_region_begin || begin >= g_region_end))
        return;
    if (!wraps && begin >= g_image_begin && end <= g_image_end)
        return;
    char line[160];
    snprintf(line, sizeof line,
             "scratch: write() of %zu bytes from image offset %lld reads outside the image (%zu bytes)\n", count,
             static_cast<long long>(begin - g_image_begin), static_cast<size_t>(g_image_end - g_image_begin));
    say(line);
    abort();
}

} // namespace

void fail(const char *what)
{
    say("fuzz target: ");
    say(what);
    say("\n");
    abort();
}

void init()
{
    if (g_ready)
        return;
    // the sanitizers' and libFuzzer's reports survive -close_fd_mask; ours
    // go to a copy of the original standard error
    int fd = fcntl(2, F_DUPFD_CLOEXEC, 10);
    if (fd >= 0)
        g_report_fd = fd;

    const char *base = getenv("FUZZ_SCRATCH_DIR");
    if (!base || !*base) {
        struct stat st;
        base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    }
    std::string pattern = std::string(base) + "/updater-fuzz.XXXXXX";
    if (!mkdtemp(&pattern[0]))
        fail("cannot create the scratch folder");
    char real[PATH_MAX];
    if (!realpath(pattern.c_str(), real))
        fail("cannot resolve the scratch folder");
    g_root = real;
    atexit([] {
        nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
        rmdir(g_root.c_str());
    });
    g_ready = true;
    reset();
}

const std::string &root()
{
    return g_root;
}

void reset()
{
    if (!g_changed)
        return;
    if (nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0)
        fail("cannot empty the scratch folder");
    make_tree();
    g_changed = false;
    g_touched = 0;
}

unsigned long touched()
{
    return g_touched;
}

void watch_reads(const char *path)
{
    char mapped[PATH_MAX];
    if (!g_ready || !scratch_path(path, mapped, sizeof mapped))
        fail("cannot watch a path");
    g_watched = mapped;
}

void allow_reads(const char *path)
{
    char mapped[PATH_MAX];
    if (!g_ready || !scratch_path(path, mapped, sizeof mapped))
        fail("cannot allow reads of a path");
    g_read_only.push_back(mapped);
}

unsigned long watched_reads()
{
    return g_watched_reads;
}

Redirect::Redirect()
{
    if (!g_ready)
        fail("scratch folder used before init()");
    g_active = true;
}

Redirect::~Redirect()
{
    g_active = false;
}

namespace
{

// One shared-memory file mapped twice: writable, where images are copied in,
// and read-only with an inaccessible page right after it, where the engine
// reads them. Set up once; nothing is mapped or unmapped per input.
struct ImageArea {
    size_t page = 0, capacity = 0;
    uint8_t *writable = nullptr;
    const uint8_t *readable = nullptr; // capacity bytes, then the guard page
};

ImageArea &image_area()
{
    static ImageArea area;
    if (area.readable)
        return area;
    area.page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    area.capacity = (IMAGE_MAX_LEN + area.page - 1) / area.page * area.page;
    int fd = memfd_create("fuzz-image", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(area.capacity)) != 0)
        fail("cannot create the image area");
    void *rw = mmap(nullptr, area.capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    void *reserve =
        mmap(nullptr, area.capacity + area.page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (rw == MAP_FAILED || reserve == MAP_FAILED ||
        mmap(reserve, area.capacity, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED)
        fail("cannot map the image area");
    close(fd);
    area.writable = static_cast<uint8_t *>(rw);
    area.readable = static_cast<const uint8_t *>(reserve);
    return area;
}

} // namespace

GuardedImage::GuardedImage(const uint8_t *data, size_t len)
{
    ImageArea &area = image_area();
    if (len > area.capacity)
        fail("image longer than the image area");
    size_t at = area.capacity - len;
    if (len)
        memcpy(area.writable + at, data, len);
    data_ = area.readable + at;
    // the page in front of the image: unreadable for ASan
    size_t front = at < area.page ? at : area.page;
    region_ = const_cast<uint8_t *>(data_) - front;
    region_len_ = front;
    ASAN_POISON_MEMORY_REGION(region_, region_len_);
    g_region_begin = reinterpret_cast<uintptr_t>(region_);
    g_region_end = reinterpret_cast<uintptr_t>(area.readable + area.capacity);
    g_image_begin = reinterpret_cast<uintptr_t>(data_);
    g_image_end = g_region_end;
}

GuardedImage::~GuardedImage()
{
    g_region_begin = g_region_end = g_image_begin = g_image_end = 0;
    ASAN_UNPOISON_MEMORY_REGION(region_, region_len_);
}

} // namespace fuzzfs

using fuzzfs::g_active;
using fuzzfs::g_changed;
using fuzzfs::g_touched;

extern "C" {

// open and its large-file name, which the engine's objects call
static int redirected_open(int (*real)(const char *, int, ...), const char *path, int flags, mode_t mode)
{
    if (!g_active)
        return real(path, flags, mode);
    char mapped[PATH_MAX];
    if (!fuzzfs::scratch_path(path, mapped, sizeof mapped)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    bool writes = (flags & (O_CREAT | O_TRUNC)) || (flags & O_ACCMODE) != O_RDONLY;
    if (!writes && fuzzfs::g_watched == mapped)
        return real(mapped, flags, mode); // counted at its lstat
    if (!writes &&
        std::find(fuzzfs::g_read_only.begin(), fuzzfs::g_read_only.end(), mapped) != fuzzfs::g_read_only.end())
        return real(mapped, flags, mode);

    g_touched++;
    // opening a partition for writing changes nothing that matters
    if ((flags & (O_CREAT | O_TRUNC)) || ((flags & O_ACCMODE) != O_RDONLY && !fuzzfs::is_flash_path(mapped)))
        g_changed = true;
    return real(mapped, flags, mode);
}

#define OPEN_MODE(flags, mode)                                                                                         \
    do {                                                                                                               \
        if (((flags)&O_CREAT) || ((flags)&O_TMPFILE) == O_TMPFILE) {                                                   \
            va_list ap;                                                                                                \
            va_start(ap, flags);                                                                                       \
            (mode) = static_cast<mode_t>(va_arg(ap, int));                                                             \
            va_end(ap);                                                                                                \
        }                                                                                                              \
    } while (0)

int __wrap_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    return redirected_open(__real_open, path, flags, mode);
}

int __wrap_open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    return redirected_open(__real_open64, path, flags, mode);
}

DIR *__wrap_opendir(const char *path)
{
    if (!g_active)
        return __real_opendir(path);
    char mapped[PATH_MAX];
    if (!fuzzfs::scratch_path(path, mapped, sizeof mapped)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    g_touched++;
    return __real_opendir(mapped);
}

int __wrap_mkdir(const char *path, mode_t mode)
{
    if (!g_active)
        return __real_mkdir(path, mode);
    char mapped[PATH_MAX];
    if (!fuzzfs::scratch_path(path, mapped, sizeof mapped)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    g_touched++;
    g_changed = true;
    return __real_mkdir(mapped, mode);
}

int __wrap_remove(const char *path)
{
    if (!g_active)
        return __real_remove(path);
    char mapped[PATH_MAX];
    if (!fuzzfs::scratch_path(path, mapped, sizeof mapped)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // never the scratch folder itself
    if (strcmp(mapped, (fuzzfs::g_root + "/").c_str()) == 0) {
        errno = EBUSY;
        return -1;
    }
    g_touched++;
    g_changed = true;
    return __real_remove(mapped);
}

// Looks that change nothing: redirected, not counted as touching.
int __wrap_stat64(const char *path, struct stat64 *st)
{
    char mapped[PATH_MAX];
    if (!g_active)
        return __real_stat64(path, st);
    if (!fuzzfs::scratch_path(path, mapped, sizeof mapped)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return __real_stat64(mapped, st);
}

int __wrap_lstat64(const char *path, struct stat64 *st)
{
    char mapped[PATH_MAX];
    if (!g_active)
        return __real_lstat64(path, st);
    if (!fuzzfs::scratch_path(path, mapped, sizeof mapped)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (fuzzfs::g_watched == mapped)
        fuzzfs::g_watched_reads++;
    return __real_lstat64(mapped, st);
}

ssize_t __wrap_readlink(const char *path, char *buf, size_t size)
{
    char mapped[PATH_MAX];
    if (!g_active)
        return __real_readlink(path, buf, size);
    if (!fuzzfs::scratch_path(path, mapped, sizeof mapped)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return __real_readlink(mapped, buf, size);
}

char *__wrap_realpath(const char *path, char *resolved)
{
    char mapped[PATH_MAX];
    if (!g_active)
        return __real_realpath(path, resolved);
    if (!fuzzfs::scratch_path(path, mapped, sizeof mapped)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return __real_realpath(mapped, resolved);
}

int __wrap_access(const char *path, int mode)
{
    if (!g_active)
        return __real_access(path, mode);
    char mapped[PATH_MAX];
    if (!fuzzfs::scratch_path(path, mapped, sizeof mapped)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    g_touched++;
    return __real_access(mapped, mode);
}

int __wrap_rename(const char *from, const char *to)
{
    if (!g_active)
        return __real_rename(from, to);
    char mapped_from[PATH_MAX], mapped_to[PATH_MAX];
    if (!fuzzfs::scratch_path(from, mapped_from, sizeof mapped_from) ||
        !fuzzfs::scratch_path(to, mapped_to, sizeof mapped_to)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    g_touched++;
    g_changed = true;
    return __real_rename(mapped_from, mapped_to);
}

// The *at calls: a name relative to a directory descriptor is already inside
// the scratch folder (the engine reaches its directories from an open of
// "/", which is redirected); AT_FDCWD or an absolute name is redirected.
static bool at_target(int dir, const char *path, int *out_dir, const char **out_path, char *mapped, size_t cap)
{
    *out_dir = dir;
    *out_path = path;
    if (!g_active || (dir != AT_FDCWD && path[0] != '/'))
        return true;
    if (!fuzzfs::scratch_path(path, mapped, cap)) {
        errno = ENAMETOOLONG;
        return false;
    }
    *out_dir = AT_FDCWD;
    *out_path = mapped;
    return true;
}

int __wrap_openat64(int dir, const char *path, int flags, ...)
{
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    char mapped[PATH_MAX];
    int d;
    const char *p;
    if (!at_target(dir, path, &d, &p, mapped, sizeof mapped))
        return -1;
    if (g_active) {
        g_touched++;
        if ((flags & (O_CREAT | O_TRUNC)) || (flags & O_ACCMODE) != O_RDONLY)
            g_changed = true;
    }
    return __real_openat64(d, p, flags, mode);
}

int __wrap_mkdirat(int dir, const char *path, mode_t mode)
{
    char mapped[PATH_MAX];
    int d;
    const char *p;
    if (!at_target(dir, path, &d, &p, mapped, sizeof mapped))
        return -1;
    if (g_active) {
        g_touched++;
        g_changed = true;
    }
    return __real_mkdirat(d, p, mode);
}

int __wrap_unlinkat(int dir, const char *path, int flags)
{
    char mapped[PATH_MAX];
    int d;
    const char *p;
    if (!at_target(dir, path, &d, &p, mapped, sizeof mapped))
        return -1;
    if (g_active) {
        g_touched++;
        g_changed = true;
    }
    return __real_unlinkat(d, p, flags);
}

int __wrap_renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    char mapped_from[PATH_MAX], mapped_to[PATH_MAX];
    int fd, td;
    const char *fp, *tp;
    if (!at_target(from_dir, from, &fd, &fp, mapped_from, sizeof mapped_from) ||
        !at_target(to_dir, to, &td, &tp, mapped_to, sizeof mapped_to))
        return -1;
    if (g_active) {
        g_touched++;
        g_changed = true;
    }
    return __real_renameat(fd, fp, td, tp);
}

// Looks that change nothing: redirected, not counted as touching.
int __wrap_fstatat64(int dir, const char *path, struct stat64 *st, int flags)
{
    char mapped[PATH_MAX];
    int d;
    const char *p;
    if (!at_target(dir, path, &d, &p, mapped, sizeof mapped))
        return -1;
    return __real_fstatat64(d, p, st, flags);
}

ssize_t __wrap_readlinkat(int dir, const char *path, char *buf, size_t size)
{
    char mapped[PATH_MAX];
    int d;
    const char *p;
    if (!at_target(dir, path, &d, &p, mapped, sizeof mapped))
        return -1;
    return __real_readlinkat(d, p, buf, size);
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (g_active) {
        if (const fuzzfs::Flash *f = fuzzfs::flash_of(fd)) {
            g_touched++;
            return fuzzfs::flash_request(*f, request, arg);
        }
    }
    return __real_ioctl(fd, request, arg);
}

ssize_t __wrap_write(int fd, const void *buf, size_t count)
{
    fuzzfs::check_source(buf, count);
    if (g_active && count > 0 && fuzzfs::flash_of(fd)) {
        size_t room = fuzzfs::flash_write_count(fd, count);
        if (room == 0) {
            errno = ENOSPC;
            return -1;
        }
        count = room;
    }
    return __real_write(fd, buf, count);
}

// The fuzz targets never run the restart phase; should the engine ever get
// there, the process ends here instead of asking for a restart.
int __wrap_reboot(int)
{
    fuzzfs::fail("the engine asked for a kernel restart");
}

// Nor do they reach the bootloader environment, which the slot module reads
// from a child with a private /var/lock; a mount here would be the host's.
int __wrap_mount(const char *, const char *, const char *, unsigned long, const void *)
{
    fuzzfs::fail("the engine asked for a mount");
}

} // extern "C"
