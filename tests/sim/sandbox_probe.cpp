// sandbox_probe: a stand-in for the updater, used to test the sandbox, the
// pause library, the starter and the end-to-end harness themselves.
//
//   sandbox_probe restart          console/stdout/stderr lines, a file under
//                                  /mnt/mtd, "3" to drop_caches, sleep(5),
//                                  usleep(50000), unterminated last lines,
//                                  then reboot(RB_AUTOBOOT) in a loop
//   sandbox_probe pauses           one call of each replaced pause function
//   sandbox_probe flood N          N numbered lines on stdout and on the
//                                  console, unterminated last lines, restart
//   sandbox_probe sigpipe          writes to a pipe without reader
//   sandbox_probe fifo PATH V...   writes the values to PATH as 4-byte
//                                  integers, closes it, then restarts
//   sandbox_probe report           key=value lines about the sandbox, exit 0
//   sandbox_probe fill             writes /mnt/mtd/fill until an error
//   sandbox_probe etc              key=value lines about the device key at
//                                  /etc/image_updater/ed25519.pub (its bytes
//                                  in hex, what reading and writing it does),
//                                  then one "etc_entry NAME TYPE MODE DEV:INO"
//                                  line per /etc entry ("l TARGET" for a
//                                  symbolic link), sorted; exit 0
//   sandbox_probe stat PATH...     one "PATH=TYPE MODE UID:GID[ DATA]" line per
//                                  path, from lstat (TYPE f, d, l, p or ?;
//                                  DATA a file's contents or a link's
//                                  target; a FIFO is never opened), or
//                                  "PATH=ERROR"; exit 0
//   sandbox_probe ubi VOL COUNT [STOP]
//                                  key=value lines about /sys (its entries,
//                                  /sys/class/ubi's, VOL's and its device's
//                                  attributes, what writing there gives),
//                                  then an update of /dev/VOL as
//                                  ubiupdatevol makes it: UBI_IOCVOLUP with
//                                  COUNT, then COUNT bytes (byte i is
//                                  i * 13 + 5), the marker read from sysfs
//                                  during and after; with STOP, only STOP
//                                  bytes, then exit 0 without closing the
//                                  volume (an interrupted update)
//   sandbox_probe exit N           exits with status N
//   sandbox_probe trap             dies of SIGILL
//   sandbox_probe hang             waits forever
//
// It never calls reboot() unless it runs as the sandbox runs programs: pid 2
// with the namespace's init as parent. In the host's PID namespace pid 2 is
// always the kernel's kthreadd, so this cannot hold outside a sandbox.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <linux/magic.h>
#include <mtd/ubi-user.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

const char *err_name(int e)
{
    switch (e) {
    case 0:
        return "ok";
    case EROFS:
        return "EROFS";
    case EPERM:
        return "EPERM";
    case EACCES:
        return "EACCES";
    case EINVAL:
        return "EINVAL";
    case ENOENT:
        return "ENOENT";
    case ENOSPC:
        return "ENOSPC";
    case EBUSY:
        return "EBUSY";
    case EISDIR:
        return "EISDIR";
    default:
        return strerror(e);
    }
}

[[noreturn]] void restart(FILE *console)
{
    if (getpid() != 2 || getppid() != 1) {
        fprintf(stderr, "probe: not in a sandbox, refusing to reboot\n");
        _exit(99);
    }
    for (;;) {
        reboot(RB_AUTOBOOT);
        fprintf(console, "reboot returned\n");
        fflush(console);
        sleep(1);
    }
}

FILE *open_console()
{
    FILE *c = fopen("/dev/console", "w");
    return c ? c : stdout;
}

int try_create(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return errno;
    int e = write(fd, "x", 1) == 1 ? 0 : errno;
    close(fd);
    unlink(path);
    return e;
}

// Opens for writing without ever writing: enough to see whether the kernel
// file would be reachable.
int try_open_write(const char *path)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

int report()
{
    printf("pid=%d\n", static_cast<int>(getpid()));
    printf("ppid=%d\n", static_cast<int>(getppid()));
    printf("uid=%d\n", static_cast<int>(getuid()));
    printf("console=%s\n", access("/dev/console", F_OK) == 0 ? "present" : "absent");
    struct statfs sf;
    printf("drop_caches_fs=%s\n", statfs("/proc/sys/vm/drop_caches", &sf) != 0 ? "missing"
                                  : sf.f_type == PROC_SUPER_MAGIC              ? "proc"
                                                                               : "other");
    printf("write_root=%s\n", err_name(try_create("/probe_file")));
    printf("write_usr=%s\n", err_name(try_create("/usr/probe_file")));
    printf("write_etc=%s\n", err_name(try_create("/etc/probe_file")));
    printf("write_dev=%s\n", err_name(try_create("/dev/probe_file")));
    printf("write_tmp=%s\n", err_name(try_create("/tmp/probe_file")));
    printf("write_mtd=%s\n", err_name(try_create("/mnt/mtd/probe_file")));
    printf("sysctl_open=%s\n", err_name(try_open_write("/proc/sys/vm/swappiness")));
    printf("sysrq_open=%s\n", err_name(try_open_write("/proc/sysrq-trigger")));
    int e = mount(nullptr, "/usr", nullptr, MS_BIND | MS_REMOUNT, nullptr) == 0 ? 0 : errno;
    printf("remount_usr_rw=%s\n", e == 0 ? "ok" : "refused");
    e = umount2("/proc/sys/vm/drop_caches", MNT_DETACH) == 0 ? 0 : errno;
    printf("umount_drop_caches=%s\n", e == 0 ? "ok" : "refused");
    printf("oldroot=%s\n", access("/oldroot", F_OK) == 0 ? "present" : "absent");
    printf("ttyAMA2=%s\n", access("/dev/ttyAMA2", F_OK) == 0 ? "present" : "absent");
    char buf[256] = {0};
    FILE *f = fopen("/mnt/mtd/fixture.txt", "r");
    if (f) {
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        buf[n] = 0;
        fclose(f);
    }
    printf("fixture=%s\n", f ? buf : "(none)");
    struct stat st;
    if (stat("/mnt/mtd/sub/script.sh", &st) == 0)
        printf("fixture_mode=%o\n", static_cast<unsigned>(st.st_mode & 07777));
    const char *ev = getenv("PROBE_VALUE");
    printf("env=%s\n", ev ? ev : "(unset)");
    char cwd[256];
    printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    return 0;
}

// Reads the whole file into out; the errno of the failing call, or 0.
int read_whole(const char *path, std::string &out)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return errno;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    int e = n < 0 ? errno : 0;
    close(fd);
    return e;
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// "NAME TYPE MODE DEV:INO", or "NAME l TARGET" for a symbolic link: the
// same line the tests make for the host's entries.
void print_etc_entries()
{
    std::vector<std::string> entries;
    DIR *d = opendir("/etc");
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        std::string name = e->d_name, path = "/etc/" + name;
        struct stat st;
        if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0)
            continue;
        char line[4400];
        if (S_ISLNK(st.st_mode)) {
            char target[4096] = {0};
            if (readlink(path.c_str(), target, sizeof target - 1) < 0)
                continue;
            snprintf(line, sizeof line, "%s l %s", name.c_str(), target);
        } else {
            snprintf(line, sizeof line, "%s %c %o %llx:%llu", name.c_str(), S_ISDIR(st.st_mode) ? 'd' : 'f',
                     static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
        }
        entries.push_back(line);
    }
    if (d)
        closedir(d);
    std::sort(entries.begin(), entries.end());
    for (const std::string &e : entries)
        printf("etc_entry %s\n", e.c_str());
}

int etc_report()
{
    const char *dir = "/etc/image_updater", *key = "/etc/image_updater/ed25519.pub";
    struct stat st;
    if (stat(dir, &st) != 0)
        printf("key_dir=%s\n", err_name(errno));
    else
        printf("key_dir=%o\n", static_cast<unsigned>(st.st_mode & 07777));
    std::string bytes;
    printf("key_read=%s\n", err_name(read_whole(key, bytes)));
    printf("key_hex=%s\n", hex(bytes).c_str());
    printf("key_write=%s\n", err_name(try_open_write(key)));
    printf("key_dir_create=%s\n", err_name(try_create("/etc/image_updater/probe_file")));
    int e = umount2(key, MNT_DETACH) == 0 ? 0 : errno;
    printf("key_umount=%s\n", e == 0 ? "ok" : "refused");
    bytes.clear();
    printf("passwd_read=%s\n", err_name(read_whole("/etc/passwd", bytes)));
    printf("passwd_write=%s\n", err_name(try_open_write("/etc/passwd")));
    print_etc_entries();
    return 0;
}

int stat_report(int argc, char **argv)
{
    for (int i = 2; i < argc; ++i) {
        struct stat st;
        if (lstat(argv[i], &st) != 0) {
            printf("%s=%s\n", argv[i], err_name(errno));
            continue;
        }
        char type = S_ISDIR(st.st_mode)    ? 'd'
                    : S_ISLNK(st.st_mode)  ? 'l'
                    : S_ISREG(st.st_mode)  ? 'f'
                    : S_ISFIFO(st.st_mode) ? 'p'
                                           : '?';
        std::string data;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(argv[i], target, sizeof target);
            if (n > 0)
                data.assign(target, static_cast<size_t>(n));
        } else if (S_ISREG(st.st_mode)) {
            read_whole(argv[i], data);
        }
        printf("%s=%c %o %u:%u%s%s\n", argv[i], type, static_cast<unsigned>(st.st_mode & 07777),
               static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid), data.empty() ? "" : " ",
               data.c_str());
    }
    return 0;
}

// A folder's entries, sorted and joined by commas, or its error's name.
std::string entries_of(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        return err_name(errno);
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : ",") + n;
    return out;
}

// A sysfs value without its line end, or its error's name.
std::string attr(const std::string &path)
{
    std::string value;
    int e = read_whole(path.c_str(), value);
    if (e != 0)
        return err_name(e);
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

int ubi_report(const std::string &vol, long long count, long long stop)
{
    const std::string dir = "/sys/class/ubi/" + vol, dev = dir.substr(0, dir.find('_'));
    printf("sys=%s\n", entries_of("/sys").c_str());
    printf("sys_class=%s\n", entries_of("/sys/class").c_str());
    printf("sys_class_ubi=%s\n", entries_of("/sys/class/ubi").c_str());
    printf("vol_attrs=%s\n", entries_of(dir.c_str()).c_str());
    for (const char *a : {"name", "type", "reserved_ebs", "usable_eb_size", "data_bytes", "upd_marker"})
        printf("vol.%s=%s\n", a, attr(dir + "/" + a).c_str());
    printf("dev.mtd_num=%s\n", attr(dev + "/mtd_num").c_str());
    printf("sys_write=%s\n", err_name(try_open_write((dir + "/upd_marker").c_str())));
    printf("sys_create=%s\n", err_name(try_create("/sys/class/ubi/probe_file")));
    int e = umount2("/sys", MNT_DETACH) == 0 ? 0 : errno;
    printf("sys_umount=%s\n", e == 0 ? "ok" : "refused");
    const int fd = open(("/dev/" + vol).c_str(), O_RDWR);
    if (fd < 0) {
        printf("open=%s\n", err_name(errno));
        return 0;
    }
    int64_t bytes = count;
    printf("volup=%s\n", err_name(ioctl(fd, UBI_IOCVOLUP, &bytes) == 0 ? 0 : errno));
    printf("marker_during=%s\n", attr(dir + "/upd_marker").c_str());
    std::vector<unsigned char> data(static_cast<size_t>(stop));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13 + 5);
    ssize_t n = write(fd, data.data(), data.size());
    printf("written=%lld\n", static_cast<long long>(n < 0 ? -errno : n));
    if (stop < count) {
        fflush(stdout);
        _exit(0); // the exit closes the volume: the update is left unfinished
    }
    printf("marker_after=%s\n", attr(dir + "/upd_marker").c_str());
    printf("data_bytes_after=%s\n", attr(dir + "/data_bytes").c_str());
    close(fd);
    return 0;
}

int fill()
{
    int fd = open("/mnt/mtd/fill", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        printf("fill_error=%s bytes=0\n", err_name(errno));
        return 0;
    }
    static char block[65536];
    memset(block, 0x5a, sizeof block);
    long long total = 0;
    for (;;) {
        ssize_t n = write(fd, block, sizeof block);
        if (n <= 0) {
            printf("fill_error=%s bytes=%lld\n", err_name(n < 0 ? errno : 0), total);
            break;
        }
        total += n;
        if (total > (1LL << 30))
            break;
    }
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "restart";

    if (mode == "restart") {
        FILE *console = open_console();
        fprintf(console, "probe console: pid %d\n", static_cast<int>(getpid()));
        printf("stdout 1\n");
        fprintf(stderr, "stderr 1\n");
        printf("stdout 2\n");
        mkdir("/mnt/mtd/sub", 0750);
        int fd = open("/mnt/mtd/sub/probe.txt", O_WRONLY | O_CREAT | O_TRUNC, 0640);
        if (fd >= 0) {
            if (write(fd, "written by the probe\n", 21) != 21)
                perror("write probe.txt");
            fchmod(fd, 0640);
            close(fd);
        }
        if (symlink("sub/probe.txt", "/mnt/mtd/link") != 0)
            perror("symlink");
        fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || write(fd, "3", 1) != 1)
            perror("drop_caches");
        if (fd >= 0)
            close(fd);
        sleep(5);
        usleep(50000);
        fprintf(console, "probe console: last words");
        printf("stdout: last words");
        fflush(console);
        fflush(stdout);
        restart(console);
    }
    if (mode == "flood" && argc > 2) {
        FILE *console = open_console();
        int n = atoi(argv[2]);
        for (int i = 0; i < n; ++i) {
            printf("line %06d of the output\n", i);
            fprintf(console, "line %06d of the console\n", i);
        }
        printf("the end");
        fprintf(console, "the end");
        fflush(stdout);
        fflush(console);
        restart(console);
    }
    if (mode == "pauses") {
        sleep(2);
        usleep(1500);
        struct timespec ts = {0, 2500000};
        nanosleep(&ts, nullptr);
        ts = {1, 0};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
        printf("pauses done\n");
        return 0;
    }
    if (mode == "fifo" && argc > 2) {
        int fd = open(argv[2], O_WRONLY);
        if (fd < 0) {
            perror("open fifo");
            return 1;
        }
        for (int i = 3; i < argc; ++i) {
            int32_t v = static_cast<int32_t>(strtol(argv[i], nullptr, 10));
            unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
            signal(SIGPIPE, SIG_IGN);
            if (write(fd, b, 4) != 4)
                perror("write fifo");
        }
        close(fd);
        printf("values sent\n");
        fflush(stdout);
        restart(stdout);
    }
    if (mode == "report")
        return report();
    if (mode == "fill")
        return fill();
    if (mode == "etc")
        return etc_report();
    if (mode == "stat")
        return stat_report(argc, argv);
    if (mode == "ubi" && argc > 3) {
        const long long count = atoll(argv[3]);
        return ubi_report(argv[2], count, argc > 4 ? atoll(argv[4]) : count);
    }
    if (mode == "exit" && argc > 2) {
        printf("exiting with %s\n", argv[2]);
        return atoi(argv[2]);
    }
    if (mode == "trap") {
        fflush(stdout);
        __builtin_trap();
    }
    if (mode == "sigpipe") {
        // Default SIGPIPE action: a write to a pipe without reader ends us.
        int p[2];
        if (pipe(p) != 0)
            return 70;
        close(p[0]);
        ssize_t n = write(p[1], "x", 1);
        printf("survived the broken pipe (write returned %d)\n", static_cast<int>(n));
        return 0;
    }
    if (mode == "hang") {
        printf("hanging\n");
        fflush(stdout);
        for (;;)
            pause();
    }
    fprintf(stderr, "probe: unknown mode %s\n", mode.c_str());
    return 64;
}
