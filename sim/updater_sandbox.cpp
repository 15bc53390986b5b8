// updater_sandbox: runs one program on a throw-away simulated device.
//
//   updater_sandbox [options] -- PROGRAM [ARGS...]
//
// Process layout:
//   launcher (host)
//     -> setup process: PID 1 of a new user, mount, PID, IPC, UTS and network
//        namespace. It builds the device's root file system and outlives the
//        program, so that it can copy /mnt out after the run.
//          -> device init: PID 1 of a nested user, mount and PID namespace.
//               -> the program (PID 2 there), an ordinary process as on the
//                  device. Its reboot(RB_AUTOBOOT) kills the nested
//                  namespace's init, which the setup sees as death by SIGHUP:
//                  "restarted". The host is never reached.
//
// The nested user namespace locks every mount the setup made (read-only
// flags, mounts hiding what is beneath them), so the program cannot undo the
// sandbox even though it runs as root.
//
// The device's /etc shows every entry of the host's /etc read-only except
// image_updater, the updater's own configuration: `--device-key PATH` puts
// PATH at /etc/image_updater/ed25519.pub (the public key images must be
// signed for), and without it there is no /etc/image_updater, so a key on
// the host never reaches the program.
//
// Run `updater_sandbox --help` for the options.
//
// Status (one line on the launcher's stderr) and exit status:
//   "sandbox: restarted"              0
//   "sandbox: exited N"               3
//   "sandbox: killed by signal N"     4
//   "sandbox: timed out after N s"    124
//   "sandbox: error: ..."             125 (setup errors, bad options)
//   "sandbox: stopped by signal N"    128+N (SIGTERM/SIGINT/SIGHUP to the launcher)

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kExitRestarted = 0;
constexpr int kExitExited = 3;
constexpr int kExitSignal = 4;
constexpr int kExitTimeout = 124;
constexpr int kExitSetup = 125;

struct BindSpec {
    std::string src;  // resolved host path
    std::string dst;  // absolute path inside the sandbox
    bool ro = false;
};

struct Pty {
    int master = -1;
    int slave = -1;
    int file = -1;
    std::string slave_path;
    bool done = true;
};

enum class ConsoleMode { Null, Capture, None };

struct Config {
    std::vector<BindSpec> binds;  // user binds, in command-line order
    std::vector<BindSpec> devs;   // --dev: dst is the path under /dev
    ConsoleMode console = ConsoleMode::Null;
    std::string console_file, output_file, stderr_file;
    std::string drop_caches;  // resolved host file, empty: scratch file
    std::string fixture;      // resolved host dir
    std::string device_key;   // resolved host file or dir; empty: no /etc/image_updater
    std::string mnt_out;      // resolved host dir
    bool mtd_readonly = false;
    unsigned long long mtd_size = 0;
    std::string pause_log, pause_lib, pause_scale;
    bool preload = false;
    std::string cwd = "/";
    long timeout = 120;
    std::vector<std::string> env;
    std::vector<std::string> argv;
    std::string asan_options;                // the caller's ASAN_OPTIONS
    std::vector<std::string> sanitizer_env;  // the caller's other *SAN_OPTIONS

    // Filled by the launcher before the setup process starts.
    Pty console_pty, output_pty, stderr_pty;
    int sync_rd = -1, sync_wr = -1;      // launcher -> setup: id maps written
    int status_rd = -1, status_wr = -1;  // setup/program -> launcher: messages
    int ctl_rd = -1, ctl_wr = -1;        // launcher -> setup: stop the program
};

Config g_cfg;

[[noreturn]] void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void usage_error(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "sandbox: error: %s\n", buf);
    exit(kExitSetup);
}

std::string strprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string strprintf(const char *fmt, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

bool write_all(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Lexically normalised absolute path; empty when it is not absolute or climbs
// with "..".
std::string normalise_abs(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return {};
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return {};
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

std::string resolve_host(const std::string &path, const char *what)
{
    char *r = realpath(path.c_str(), nullptr);
    if (!r)
        usage_error("%s %s: %s", what, path.c_str(), strerror(errno));
    std::string s = r;
    free(r);
    return s;
}

std::string dir_of(const std::string &path)
{
    size_t k = path.rfind('/');
    if (k == std::string::npos)
        return ".";
    if (k == 0)
        return "/";
    return path.substr(0, k);
}

// ---------------------------------------------------------------------------
// Setup side. Everything here runs inside the new namespaces; failures are
// reported through the status pipe as "E <text>" lines.

std::string g_setup_error;

bool fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool fail(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (g_setup_error.empty())
        g_setup_error = buf;
    return false;
}

void send_status(const std::string &line)
{
    std::string l = line + "\n";
    write_all(g_cfg.status_wr, l.data(), l.size());
}

bool mkdir_p(const std::string &path, mode_t mode)
{
    std::string cur;
    size_t i = 1;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        cur = path.substr(0, j);
        i = j + 1;
        if (cur.empty())
            continue;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            return fail("mkdir %s: %s", cur.c_str(), strerror(errno));
    }
    return true;
}

bool make_mount_point(const std::string &path, bool dir)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return true;
    if (dir)
        return mkdir_p(path, 0755);
    if (!mkdir_p(dir_of(path), 0755))
        return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("create mount point %s: %s", path.c_str(), strerror(errno));
    close(fd);
    return true;
}

bool do_mount(const char *src, const std::string &dst, const char *type, unsigned long flags,
              const char *data)
{
    if (mount(src, dst.c_str(), type, flags, data) != 0)
        return fail("mount %s on %s (%s): %s", src ? src : "none", dst.c_str(), type ? type : "bind",
                    strerror(errno));
    return true;
}

unsigned long locked_flags(const std::string &path)
{
    struct statvfs sv;
    if (statvfs(path.c_str(), &sv) != 0)
        return 0;
    unsigned long f = 0;
    if (sv.f_flag & ST_NOSUID)
        f |= MS_NOSUID;
    if (sv.f_flag & ST_NODEV)
        f |= MS_NODEV;
    if (sv.f_flag & ST_NOEXEC)
        f |= MS_NOEXEC;
    if (sv.f_flag & ST_NOATIME)
        f |= MS_NOATIME;
    if (sv.f_flag & ST_NODIRATIME)
        f |= MS_NODIRATIME;
    if (sv.f_flag & ST_RELATIME)
        f |= MS_RELATIME;
    return f;
}

// Mount points of this mount namespace at or below `top`, outermost first.
std::vector<std::string> mounts_below(const std::string &top)
{
    std::vector<std::string> out;
    FILE *f = fopen("/newroot/proc/self/mountinfo", "re");
    if (!f)
        return out;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0) {
        // id parent major:minor root mountpoint ...
        char *save = nullptr;
        char *tok = strtok_r(line, " ", &save);
        for (int k = 0; tok && k < 4; ++k)
            tok = strtok_r(nullptr, " ", &save);
        if (!tok)
            continue;
        std::string mp;
        for (const char *p = tok; *p; ++p) {
            if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] && p[3]) {
                mp += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
                p += 3;
            } else {
                mp += *p;
            }
        }
        if (mp == top || (mp.size() > top.size() && mp.compare(0, top.size(), top) == 0 &&
                          mp[top.size()] == '/'))
            out.push_back(mp);
    }
    free(line);
    fclose(f);
    return out;
}

bool remount_ro(const std::string &path, bool recursive)
{
    std::vector<std::string> list;
    if (recursive)
        list = mounts_below(path);
    if (list.empty())
        list.push_back(path);
    for (const std::string &mp : list) {
        unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY | locked_flags(mp);
        if (mount(nullptr, mp.c_str(), nullptr, flags, nullptr) != 0)
            return fail("remount %s read-only: %s", mp.c_str(), strerror(errno));
    }
    return true;
}

bool bind(const std::string &src, const std::string &dst, bool ro, bool recursive)
{
    struct stat st;
    if (stat(src.c_str(), &st) != 0)
        return fail("bind source %s: %s", src.c_str(), strerror(errno));
    if (!make_mount_point(dst, S_ISDIR(st.st_mode)))
        return false;
    if (!do_mount(src.c_str(), dst, nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr))
        return false;
    return !ro || remount_ro(dst, recursive);
}

// Copies the tree at src into the existing directory dst, keeping modes and
// symbolic links.
bool copy_tree(const std::string &src, const std::string &dst)
{
    DIR *d = opendir(src.c_str());
    if (!d)
        return fail("open directory %s: %s", src.c_str(), strerror(errno));
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string s = src + "/" + name, t = dst + "/" + name;
        struct stat st;
        if (lstat(s.c_str(), &st) != 0) {
            ok = fail("stat %s: %s", s.c_str(), strerror(errno));
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            if (mkdir(t.c_str(), 0700) != 0 && errno != EEXIST) {
                ok = fail("mkdir %s: %s", t.c_str(), strerror(errno));
                break;
            }
            if (!copy_tree(s, t)) {
                ok = false;
                break;
            }
            chmod(t.c_str(), st.st_mode & 07777);
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> buf(static_cast<size_t>(st.st_size) + 256);
            ssize_t n = readlink(s.c_str(), buf.data(), buf.size() - 1);
            if (n < 0) {
                ok = fail("readlink %s: %s", s.c_str(), strerror(errno));
                break;
            }
            buf[static_cast<size_t>(n)] = 0;
            unlink(t.c_str());
            if (symlink(buf.data(), t.c_str()) != 0) {
                ok = fail("symlink %s: %s", t.c_str(), strerror(errno));
                break;
            }
        } else if (S_ISREG(st.st_mode)) {
            int in = open(s.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) {
                ok = fail("open %s: %s", s.c_str(), strerror(errno));
                break;
            }
            int out = open(t.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0) {
                close(in);
                ok = fail("create %s: %s", t.c_str(), strerror(errno));
                break;
            }
            char buf[65536];
            ssize_t n;
            while ((n = read(in, buf, sizeof buf)) > 0) {
                if (!write_all(out, buf, static_cast<size_t>(n))) {
                    ok = fail("write %s: %s", t.c_str(), strerror(errno));
                    break;
                }
            }
            if (n < 0)
                ok = fail("read %s: %s", s.c_str(), strerror(errno));
            fchmod(out, st.st_mode & 07777);
            close(in);
            close(out);
            if (!ok)
                break;
        } else if (S_ISFIFO(st.st_mode)) {
            unlink(t.c_str());
            mkfifo(t.c_str(), st.st_mode & 07777);
        }
        // Sockets and device nodes are not copied.
    }
    closedir(d);
    return ok;
}

bool copy_symlink(const std::string &src, const std::string &dst)
{
    char buf[4096];
    ssize_t n = readlink(src.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return fail("readlink %s: %s", src.c_str(), strerror(errno));
    buf[n] = 0;
    if (symlink(buf, dst.c_str()) != 0)
        return fail("symlink %s: %s", dst.c_str(), strerror(errno));
    return true;
}

// ---- The device's /etc ----------------------------------------------------
// A tmpfs (read-only once the root is complete) holding every entry of the
// host's /etc but one: each bound read-only at its own name, symbolic links
// copied as links. The exception is image_updater, the updater's own
// configuration, which only the sandbox decides: with --device-key it holds
// ed25519.pub bound read-only from the given host path, without it
// /etc/image_updater does not exist, whatever the host's /etc holds.

constexpr const char *kDeviceKeyDir = "image_updater";
constexpr const char *kDeviceKeyFile = "ed25519.pub";

// One entry of the host's /etc at the same name in the device's. An entry
// that vanished since the directory was listed is left out.
bool mirror_etc_entry(const std::string &host, const std::string &dst)
{
    struct stat st;
    if (lstat(host.c_str(), &st) != 0)
        return errno == ENOENT || fail("stat %s: %s", host.c_str(), strerror(errno));
    if (S_ISLNK(st.st_mode))
        return copy_symlink(host, dst);
    return bind(host, dst, true, S_ISDIR(st.st_mode));
}

bool mirror_host_etc(const std::string &host_etc, const std::string &etc)
{
    DIR *d = opendir(host_etc.c_str());
    if (!d)
        return errno == ENOENT || fail("open directory %s: %s", host_etc.c_str(), strerror(errno));
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != kDeviceKeyDir)
            names.push_back(name);
    }
    closedir(d);
    for (const std::string &name : names)
        if (!mirror_etc_entry(host_etc + "/" + name, etc + "/" + name))
            return false;
    return true;
}

// /etc/image_updater (0755) with the host's key file, or key directory,
// bound read-only at ed25519.pub.
bool install_device_key(const std::string &host_key, const std::string &etc)
{
    std::string dir = etc + "/" + kDeviceKeyDir;
    if (mkdir(dir.c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0)
        return fail("mkdir %s: %s", dir.c_str(), strerror(errno));
    return bind(host_key, dir + "/" + kDeviceKeyFile, true, false);
}

bool build_device_etc(const std::string &old, const std::string &nr)
{
    const std::string etc = nr + "/etc";
    if (!make_mount_point(etc, true) ||
        !do_mount("etc", etc, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"))
        return false;
    if (!mirror_host_etc(old + "/etc", etc))
        return false;
    return g_cfg.device_key.empty() || install_device_key(old + g_cfg.device_key, etc);
}

constexpr const char *kNew = "/newroot";

bool build_root()
{
    const Config &c = g_cfg;
    // Nothing we mount may leak back to the host.
    if (!do_mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        return false;
    // A base tmpfs becomes our root; the host's root stays reachable at
    // /oldroot for the bind sources and for copying results out.
    if (!do_mount("sandbox", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"))
        return false;
    if (mkdir("/tmp/oldroot", 0755) != 0)
        return fail("mkdir /tmp/oldroot: %s", strerror(errno));
    if (syscall(SYS_pivot_root, "/tmp", "/tmp/oldroot") != 0)
        return fail("pivot_root: %s", strerror(errno));
    if (chdir("/") != 0)
        return fail("chdir /: %s", strerror(errno));
    const std::string old = "/oldroot";
    const std::string nr = kNew;

    if (mkdir(kNew, 0755) != 0)
        return fail("mkdir %s: %s", kNew, strerror(errno));
    if (!do_mount("rootfs", nr, "tmpfs", MS_NOSUID, "mode=0755"))
        return false;

    // /proc for this PID namespace, with the kernel's tunables read-only.
    if (!make_mount_point(nr + "/proc", true) ||
        !do_mount("proc", nr + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr))
        return false;
    if (!bind(nr + "/proc/sys", nr + "/proc/sys", true, false))
        return false;
    if (access((nr + "/proc/sysrq-trigger").c_str(), F_OK) == 0 &&
        !bind(nr + "/proc/sysrq-trigger", nr + "/proc/sysrq-trigger", true, false))
        return false;
    // The page-cache drop lands in a regular file.
    std::string drop = c.drop_caches.empty() ? std::string("/drop_caches") : old + c.drop_caches;
    if (c.drop_caches.empty()) {
        int fd = open(drop.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail("create %s: %s", drop.c_str(), strerror(errno));
        close(fd);
    }
    if (!do_mount(drop.c_str(), nr + "/proc/sys/vm/drop_caches", nullptr, MS_BIND, nullptr))
        return false;

    // System directories, read-only; top-level symbolic links stay links.
    for (const char *p : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/lib32", "/libx32"}) {
        std::string host = old + p;
        struct stat st;
        if (lstat(host.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            if (!copy_symlink(host, nr + p))
                return false;
        } else if (S_ISDIR(st.st_mode)) {
            if (!bind(host, nr + p, true, true))
                return false;
        }
    }
    if (!build_device_etc(old, nr))
        return false;

    // Writable scratch space and the flash file system.
    if (!make_mount_point(nr + "/tmp", true) ||
        !do_mount("tmp", nr + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"))
        return false;
    std::string mnt_opts = "mode=0755";
    if (c.mtd_size)
        mnt_opts += strprintf(",size=%llu", c.mtd_size);
    if (!make_mount_point(nr + "/mnt", true) ||
        !do_mount("mnt", nr + "/mnt", "tmpfs", MS_NOSUID | MS_NODEV, mnt_opts.c_str()))
        return false;
    if (mkdir((nr + "/mnt/mtd").c_str(), 0755) != 0)
        return fail("mkdir /mnt/mtd: %s", strerror(errno));
    if (!c.fixture.empty() && !copy_tree(old + c.fixture, nr + "/mnt/mtd"))
        return false;
    if (c.mtd_readonly && !bind(nr + "/mnt/mtd", nr + "/mnt/mtd", true, false))
        return false;

    // A private /dev.
    std::string dev = nr + "/dev";
    if (!make_mount_point(dev, true) ||
        !do_mount("dev", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755"))
        return false;
    for (const char *n : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string host = old + "/dev/" + n;
        if (access(host.c_str(), F_OK) == 0 && !bind(host, dev + "/" + n, false, false))
            return false;
    }
    if (!make_mount_point(dev + "/pts", true) ||
        !do_mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                  "newinstance,ptmxmode=0666,mode=0620"))
        return false;
    if (symlink("pts/ptmx", (dev + "/ptmx").c_str()) != 0 ||
        symlink("/proc/self/fd", (dev + "/fd").c_str()) != 0 ||
        symlink("/proc/self/fd/0", (dev + "/stdin").c_str()) != 0 ||
        symlink("/proc/self/fd/1", (dev + "/stdout").c_str()) != 0 ||
        symlink("/proc/self/fd/2", (dev + "/stderr").c_str()) != 0)
        return fail("symlinks in /dev: %s", strerror(errno));
    if (!make_mount_point(dev + "/shm", true) ||
        !do_mount("shm", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"))
        return false;
    if (c.console == ConsoleMode::Capture) {
        if (!bind(old + c.console_pty.slave_path, dev + "/console", false, false))
            return false;
    } else if (c.console == ConsoleMode::Null) {
        if (!bind(old + "/dev/null", dev + "/console", false, false))
            return false;
    }
    for (const BindSpec &b : c.devs)
        if (!bind(old + b.src, nr + b.dst, false, false))
            return false;

    // The caller's binds, then our own files on top of them.
    for (const BindSpec &b : c.binds)
        if (!bind(old + b.src, nr + b.dst, b.ro, true))
            return false;
    if (c.preload && !bind(old + c.pause_lib, nr + c.pause_lib, true, false))
        return false;
    if (!c.pause_log.empty() && !bind(old + c.pause_log, nr + c.pause_log, false, false))
        return false;

    // The root, /etc and /dev are read-only: opening a missing /dev/console
    // for writing must fail, not create a file. /tmp, /mnt, /dev/shm and the
    // bound devices stay writable.
    if (!remount_ro(dev, false) || !remount_ro(nr + "/etc", false) || !remount_ro(nr, false))
        return false;

    // Guard: the page-cache drop must not reach the kernel.
    struct statfs sf;
    if (statfs((nr + "/proc/sys/vm/drop_caches").c_str(), &sf) != 0 ||
        sf.f_type == PROC_SUPER_MAGIC)
        return fail("/proc/sys/vm/drop_caches is not covered by a regular file");
    return true;
}

struct ChildArgs {
    int sync_rd;
};
ChildArgs g_child_args;

[[noreturn]] void child_fail(const std::string &msg)
{
    send_status("E " + msg);
    _exit(127);
}

// The program's own process, PID 2 of the nested namespaces. It is an
// ordinary process: default signal actions apply (a write to a pipe without
// reader ends it unless it ignores SIGPIPE), which would not be so for a
// namespace's first process.
[[noreturn]] void exec_program()
{
    const Config &c = g_cfg;
    // Guard: our parent is the first process of a new PID namespace.
    if (getppid() != 1)
        child_fail("refusing to start: the program's parent is not the namespace's init");
    setsid();
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        child_fail(strprintf("open /dev/null: %s", strerror(errno)));
    int out = c.output_pty.slave >= 0 ? c.output_pty.slave : -1;
    int err = c.stderr_pty.slave >= 0 ? c.stderr_pty.slave : out;
    if (dup2(null_fd, 0) < 0 || (out >= 0 && dup2(out, 1) < 0) || (err >= 0 && dup2(err, 2) < 0))
        child_fail(strprintf("dup2: %s", strerror(errno)));
    // Everything else goes, except the status pipe (close-on-exec).
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != c.status_wr)
            close(fd);

    if (chdir(c.cwd.c_str()) != 0)
        child_fail(strprintf("chdir %s: %s", c.cwd.c_str(), strerror(errno)));

    sigset_t none;
    sigemptyset(&none);
    for (int s = 1; s < NSIG; ++s)
        signal(s, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // Sanitizer settings of the caller reach a sanitized program. A preload
    // library comes before the ASan runtime in the load order, which ASan
    // refuses unless told not to check.
    std::string asan = c.asan_options;
    if (c.preload)
        asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    if (!asan.empty())
        env.push_back("ASAN_OPTIONS=" + asan);
    for (const std::string &e : c.sanitizer_env)
        env.push_back(e);
    if (c.preload) {
        env.push_back("LD_PRELOAD=" + c.pause_lib);
        if (!c.pause_log.empty())
            env.push_back("PAUSE_LOG=" + c.pause_log);
        if (!c.pause_scale.empty())
            env.push_back("PAUSE_SCALE=" + c.pause_scale);
    }
    for (const std::string &e : c.env)
        env.push_back(e);
    std::vector<char *> envp, argv;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    for (const std::string &a : c.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // PATH lookup uses the program's PATH, not ours.
    environ = envp.data();
    execvp(argv[0], argv.data());
    child_fail(strprintf("cannot run %s: %s", c.argv[0].c_str(), strerror(errno)));
}

// The device's init: PID 1 of the nested user, mount and PID namespaces.
// The program's reboot(RB_AUTOBOOT) kills this process, which the setup sees
// as death by SIGHUP. Otherwise it reports how the program ended.
int device_init(void *arg)
{
    const Config &c = g_cfg;
    const ChildArgs *ca = static_cast<const ChildArgs *>(arg);
    char b;
    if (read(ca->sync_rd, &b, 1) != 1)
        _exit(127);
    close(ca->sync_rd);

    // Enter the device's root and drop every trace of the host's. The setup's
    // mounts are locked in this namespace; a recursive bind of the root onto
    // itself gives an unlocked top that pivot_root accepts.
    if (mount(kNew, kNew, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        child_fail(strprintf("bind %s: %s", kNew, strerror(errno)));
    if (chdir(kNew) != 0)
        child_fail(strprintf("chdir %s: %s", kNew, strerror(errno)));
    if (syscall(SYS_pivot_root, ".", ".") != 0)
        child_fail(strprintf("pivot_root into the device root: %s", strerror(errno)));
    if (umount2(".", MNT_DETACH) != 0)
        child_fail(strprintf("detach the old root: %s", strerror(errno)));
    if (chdir("/") != 0)
        child_fail(strprintf("chdir /: %s", strerror(errno)));

    // Guards: a restart must only ever end this namespace, and the page-cache
    // drop must land in a file.
    if (getpid() != 1)
        child_fail(strprintf("refusing to start: the device's init is pid %d, not 1 of a new "
                             "namespace", static_cast<int>(getpid())));
    struct statfs sf;
    if (statfs("/proc/sys/vm/drop_caches", &sf) != 0 || sf.f_type == PROC_SUPER_MAGIC)
        child_fail("refusing to start: /proc/sys/vm/drop_caches is not covered");

    pid_t prog = fork();
    if (prog < 0)
        child_fail(strprintf("fork: %s", strerror(errno)));
    if (prog == 0)
        exec_program();
    for (int fd = 0; fd < 1024; ++fd)
        if (fd != c.status_wr)
            close(fd);
    for (;;) {
        int st;
        pid_t w = waitpid(-1, &st, 0);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0) {
            send_status("E the program vanished");
            _exit(127);
        }
        if (w != prog)
            continue;  // an orphan of the program
        if (WIFSIGNALED(st))
            send_status(strprintf("S signal %d", WTERMSIG(st)));
        else
            send_status(strprintf("S exited %d", WEXITSTATUS(st)));
        _exit(0);
    }
}

bool write_id_maps(const std::string &proc, pid_t pid)
{
    for (const char *f : {"uid_map", "gid_map"}) {
        std::string path = strprintf("%s/%d/%s", proc.c_str(), static_cast<int>(pid), f);
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return fail("open %s: %s", path.c_str(), strerror(errno));
        const char map[] = "0 0 4294967295\n";
        bool ok = write(fd, map, sizeof map - 1) == static_cast<ssize_t>(sizeof map - 1);
        int e = errno;
        close(fd);
        if (!ok)
            return fail("write %s: %s", path.c_str(), strerror(e));
    }
    return true;
}

// clone() without a stack of its own: the child goes on from here on a copy
// of ours, as after fork(). (Sanitizer runtimes object to foreign stacks.)
pid_t fork_into(unsigned long flags)
{
    return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// The setup process: PID 1 of the sandbox.
int setup_main(void *)
{
    Config &c = g_cfg;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(c.sync_wr);
    close(c.status_rd);
    close(c.ctl_wr);
    for (Pty *p : {&c.console_pty, &c.output_pty, &c.stderr_pty}) {
        if (p->master >= 0)
            close(p->master);
        if (p->file >= 0)
            close(p->file);
    }
    if (c.console_pty.slave >= 0)
        close(c.console_pty.slave);
    c.console_pty.slave = -1;

    char b;
    if (read(c.sync_rd, &b, 1) != 1)
        _exit(kExitSetup);
    close(c.sync_rd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (getpid() != 1) {
        send_status("E the setup process is not the first process of a new PID namespace");
        _exit(kExitSetup);
    }
    if (!build_root()) {
        send_status("E " + g_setup_error);
        _exit(kExitSetup);
    }

    int sp[2];
    if (pipe2(sp, O_CLOEXEC) != 0) {
        send_status(strprintf("E pipe: %s", strerror(errno)));
        _exit(kExitSetup);
    }
    g_child_args.sync_rd = sp[0];
    pid_t child = fork_into(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID);
    if (child == 0)
        _exit(device_init(&g_child_args));
    if (child < 0) {
        send_status(strprintf("E clone of the program: %s", strerror(errno)));
        _exit(kExitSetup);
    }
    close(sp[0]);
    for (Pty *p : {&c.output_pty, &c.stderr_pty})
        if (p->slave >= 0) {
            close(p->slave);
            p->slave = -1;
        }
    if (!write_id_maps(std::string(kNew) + "/proc", child)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        send_status("E " + g_setup_error);
        _exit(kExitSetup);
    }
    if (write(sp[1], "g", 1) != 1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        send_status(strprintf("E starting the program: %s", strerror(errno)));
        _exit(kExitSetup);
    }
    close(sp[1]);

    // Wait for the program, or for the launcher's word to stop it.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child)
            break;
        struct pollfd pf[2];
        nfds_t nf = 0;
        bool ctl = c.ctl_rd >= 0;
        if (ctl)
            pf[nf++] = {c.ctl_rd, POLLIN, 0};
        if (pidfd >= 0)
            pf[nf++] = {pidfd, POLLIN, 0};
        if (poll(pf, nf, pidfd >= 0 ? -1 : 50) > 0 && ctl && pf[0].revents) {
            // A byte or the launcher's end: either way the program goes.
            kill(child, SIGKILL);
            close(c.ctl_rd);
            c.ctl_rd = -1;
        }
    }

    bool ok = true;
    if (!c.mnt_out.empty() && !copy_tree(std::string(kNew) + "/mnt", "/oldroot" + c.mnt_out)) {
        send_status("E copying /mnt out: " + g_setup_error);
        ok = false;
    }
    // The device's init has reported a normal end itself; a restart or a
    // kill ends the init.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP)
        send_status("S restarted 0");
    else if (WIFSIGNALED(status))
        send_status(strprintf("S signal %d", WTERMSIG(status)));
    _exit(ok ? 0 : kExitSetup);
}

// ---------------------------------------------------------------------------
// Launcher side.

void make_pty(Pty &p, const std::string &file, const char *what)
{
    p.file = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (p.file < 0)
        usage_error("%s file %s: %s", what, file.c_str(), strerror(errno));
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0)
        usage_error("pseudo-terminal for %s: %s", what, strerror(errno));
    char name[128];
    if (ptsname_r(p.master, name, sizeof name) != 0)
        usage_error("ptsname: %s", strerror(errno));
    p.slave_path = resolve_host(name, "pseudo-terminal");
    p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.slave < 0)
        usage_error("open %s: %s", name, strerror(errno));
    // Raw: bytes arrive exactly as written (no CR added, no echo).
    struct termios t;
    if (tcgetattr(p.slave, &t) != 0)
        usage_error("tcgetattr %s: %s", name, strerror(errno));
    cfmakeraw(&t);
    if (tcsetattr(p.slave, TCSANOW, &t) != 0)
        usage_error("tcsetattr %s: %s", name, strerror(errno));
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
    p.done = false;
}

// Moves whatever the master holds into the capture file; marks the pty done
// at its end (EIO once every slave is closed).
void pump(Pty &p)
{
    if (p.done)
        return;
    char buf[65536];
    for (;;) {
        ssize_t n = read(p.master, buf, sizeof buf);
        if (n > 0) {
            write_all(p.file, buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        p.done = true;  // EIO or 0: every slave is gone
        return;
    }
}

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void print_usage()
{
    fprintf(stderr,
            "usage: updater_sandbox [options] -- PROGRAM [ARGS...]\n"
            "  --bind SRC[:DST]      bind host SRC at DST (default SRC), writable\n"
            "  --ro-bind SRC[:DST]   the same, read-only\n"
            "  --dev NAME=HOSTPATH   bind HOSTPATH at /dev/NAME\n"
            "  --console FILE        /dev/console is a raw pseudo-terminal captured to FILE\n"
            "  --no-console          no /dev/console (default: /dev/null)\n"
            "  --output FILE         stdout and stderr on one raw pseudo-terminal, captured\n"
            "  --stderr FILE         stderr on its own pseudo-terminal, captured\n"
            "  --drop-caches FILE    host file bound at /proc/sys/vm/drop_caches\n"
            "  --mtd-fixture DIR     copy DIR into /mnt/mtd before the run\n"
            "  --mnt-out DIR         copy /mnt out to DIR after the run\n"
            "  --mtd-readonly        /mnt/mtd read-only\n"
            "  --mtd-size BYTES      size limit of the /mnt file system\n"
            "  --device-key PATH     host file bound read-only at /etc/image_updater/ed25519.pub\n"
            "                        (a directory there: a key that cannot be read); without\n"
            "                        it there is no /etc/image_updater, whatever the host has\n"
            "  --pause-log FILE      preload the pause library, log pauses to FILE\n"
            "  --pause-lib PATH      pause library (default: libpause_log.so beside us)\n"
            "  --pause-scale N       divide pauses by N (PAUSE_SCALE)\n"
            "  --cwd DIR             working directory inside (default /)\n"
            "  --timeout SECONDS     kill the sandbox after this long (default 120, 0: never)\n"
            "  --env NAME=VALUE      extra environment for the program\n");
}

void parse_bind(const std::string &arg, bool ro)
{
    std::string src = arg, dst;
    size_t k = arg.find(':', 1);
    if (k != std::string::npos) {
        src = arg.substr(0, k);
        dst = arg.substr(k + 1);
    }
    BindSpec b;
    b.src = resolve_host(src, "bind source");
    b.dst = normalise_abs(dst.empty() ? b.src : dst);
    if (b.dst.empty() || b.dst == "/")
        usage_error("bind destination must be an absolute path below /: %s", arg.c_str());
    b.ro = ro;
    g_cfg.binds.push_back(b);
}

void parse_args(int argc, char **argv)
{
    Config &c = g_cfg;
    int i = 1;
    auto need = [&](const char *opt) -> std::string {
        if (i + 1 >= argc)
            usage_error("%s needs a value", opt);
        return argv[++i];
    };
    std::string console_file, pause_log, drop, fixture, mnt_out, pause_lib, device_key;
    std::optional<std::string> asan_env;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--bind") {
            parse_bind(need("--bind"), false);
        } else if (a == "--ro-bind") {
            parse_bind(need("--ro-bind"), true);
        } else if (a == "--dev") {
            std::string v = need("--dev");
            size_t k = v.find('=');
            if (k == std::string::npos || k == 0)
                usage_error("--dev wants NAME=HOSTPATH: %s", v.c_str());
            BindSpec b;
            b.dst = normalise_abs("/dev/" + v.substr(0, k));
            if (b.dst.empty())
                usage_error("bad device name: %s", v.c_str());
            b.src = resolve_host(v.substr(k + 1), "device");
            c.devs.push_back(b);
        } else if (a == "--console") {
            c.console = ConsoleMode::Capture;
            c.console_file = need("--console");
        } else if (a == "--no-console") {
            c.console = ConsoleMode::None;
        } else if (a == "--output") {
            c.output_file = need("--output");
        } else if (a == "--stderr") {
            c.stderr_file = need("--stderr");
        } else if (a == "--drop-caches") {
            drop = need("--drop-caches");
        } else if (a == "--mtd-fixture") {
            fixture = need("--mtd-fixture");
        } else if (a == "--mnt-out") {
            mnt_out = need("--mnt-out");
        } else if (a == "--mtd-readonly") {
            c.mtd_readonly = true;
        } else if (a == "--mtd-size") {
            std::string v = need("--mtd-size");
            char *end = nullptr;
            c.mtd_size = strtoull(v.c_str(), &end, 10);
            if (!end || *end || c.mtd_size == 0)
                usage_error("bad --mtd-size: %s", v.c_str());
        } else if (a == "--device-key") {
            device_key = need("--device-key");
        } else if (a == "--pause-log") {
            pause_log = need("--pause-log");
            c.preload = true;
        } else if (a == "--pause-lib") {
            pause_lib = need("--pause-lib");
        } else if (a == "--pause-scale") {
            c.pause_scale = need("--pause-scale");
            char *end = nullptr;
            long v = strtol(c.pause_scale.c_str(), &end, 10);
            if (!end || *end || v <= 0)
                usage_error("bad --pause-scale: %s", c.pause_scale.c_str());
            c.preload = true;
        } else if (a == "--cwd") {
            c.cwd = need("--cwd");
        } else if (a == "--timeout") {
            std::string v = need("--timeout");
            char *end = nullptr;
            c.timeout = strtol(v.c_str(), &end, 10);
            if (!end || *end || c.timeout < 0)
                usage_error("bad --timeout: %s", v.c_str());
        } else if (a == "--env") {
            std::string v = need("--env");
            if (v.find('=') == std::string::npos || v[0] == '=')
                usage_error("--env wants NAME=VALUE: %s", v.c_str());
            if (v.compare(0, 13, "ASAN_OPTIONS=") == 0)
                asan_env = v.substr(13);
            else
                c.env.push_back(v);
        } else if (a == "-h" || a == "--help") {
            print_usage();
            exit(0);
        } else {
            print_usage();
            usage_error("unknown option %s", a.c_str());
        }
    }
    for (; i < argc; ++i)
        c.argv.push_back(argv[i]);
    if (asan_env)
        c.asan_options = *asan_env;
    else if (const char *v = getenv("ASAN_OPTIONS"))
        c.asan_options = v;
    for (const char *name : {"UBSAN_OPTIONS", "LSAN_OPTIONS", "MSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char *v = getenv(name))
            c.sanitizer_env.push_back(std::string(name) + "=" + v);
    if (c.argv.empty()) {
        print_usage();
        usage_error("no program given");
    }

    if (!drop.empty()) {
        int fd = open(drop.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            usage_error("--drop-caches %s: %s", drop.c_str(), strerror(errno));
        close(fd);
        c.drop_caches = resolve_host(drop, "--drop-caches");
    }
    if (!fixture.empty()) {
        c.fixture = resolve_host(fixture, "--mtd-fixture");
        struct stat st;
        if (stat(c.fixture.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            usage_error("--mtd-fixture %s is not a directory", fixture.c_str());
    }
    if (!device_key.empty()) {
        c.device_key = resolve_host(device_key, "--device-key");
        struct stat st;
        if (stat(c.device_key.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            usage_error("--device-key %s is neither a regular file nor a directory",
                        device_key.c_str());
    }
    if (!mnt_out.empty()) {
        if (mkdir(mnt_out.c_str(), 0755) != 0 && errno != EEXIST)
            usage_error("--mnt-out %s: %s", mnt_out.c_str(), strerror(errno));
        c.mnt_out = resolve_host(mnt_out, "--mnt-out");
    }
    if (c.preload) {
        if (pause_lib.empty()) {
            char *self = realpath("/proc/self/exe", nullptr);
            if (!self)
                usage_error("cannot find our own binary: %s", strerror(errno));
            pause_lib = dir_of(self) + "/libpause_log.so";
            free(self);
        }
        c.pause_lib = resolve_host(pause_lib, "--pause-lib");
    }
    if (!pause_log.empty()) {
        int fd = open(pause_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            usage_error("--pause-log %s: %s", pause_log.c_str(), strerror(errno));
        close(fd);
        c.pause_log = resolve_host(pause_log, "--pause-log");
    }
}

pid_t g_setup_pid = -1;

}  // namespace

int main(int argc, char **argv)
{
    // Make sure 0, 1 and 2 are taken, so no descriptor we open lands there.
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd > 2)
            close(fd);
        if (fd < 0 || fd > 2)
            break;
    }
    Config &c = g_cfg;
    parse_args(argc, argv);
    signal(SIGPIPE, SIG_IGN);

    if (c.console == ConsoleMode::Capture)
        make_pty(c.console_pty, c.console_file, "--console");
    if (!c.output_file.empty())
        make_pty(c.output_pty, c.output_file, "--output");
    if (!c.stderr_file.empty())
        make_pty(c.stderr_pty, c.stderr_file, "--stderr");

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        usage_error("pipe: %s", strerror(errno));
    c.sync_rd = p[0];
    c.sync_wr = p[1];
    if (pipe2(p, O_CLOEXEC) != 0)
        usage_error("pipe: %s", strerror(errno));
    c.status_rd = p[0];
    c.status_wr = p[1];
    fcntl(c.status_rd, F_SETFL, O_NONBLOCK);
    if (pipe2(p, O_CLOEXEC) != 0)
        usage_error("pipe: %s", strerror(errno));
    c.ctl_rd = p[0];
    c.ctl_wr = p[1];

    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0)
        usage_error("signalfd: %s", strerror(errno));

    g_setup_pid = fork_into(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC |
                            CLONE_NEWUTS | CLONE_NEWNET);
    if (g_setup_pid == 0)
        _exit(setup_main(nullptr));
    if (g_setup_pid < 0)
        usage_error("cannot create the sandbox namespaces: %s", strerror(errno));
    close(c.sync_rd);
    close(c.status_wr);
    close(c.ctl_rd);

    std::string map_error;
    for (const char *f : {"uid_map", "gid_map"}) {
        std::string path = strprintf("/proc/%d/%s", static_cast<int>(g_setup_pid), f);
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const char map[] = "0 0 4294967295\n";
        if (fd < 0 || write(fd, map, sizeof map - 1) != static_cast<ssize_t>(sizeof map - 1))
            map_error = strprintf("write %s: %s", path.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
    }
    if (!map_error.empty()) {
        kill(g_setup_pid, SIGKILL);
        waitpid(g_setup_pid, nullptr, 0);
        usage_error("%s", map_error.c_str());
    }
    if (write(c.sync_wr, "g", 1) != 1) {
        kill(g_setup_pid, SIGKILL);
        usage_error("starting the sandbox: %s", strerror(errno));
    }
    close(c.sync_wr);

    // Event loop: capture, status messages, signals, time-out.
    std::string status_text;
    bool status_open = true;
    double start = now_s();
    double deadline = c.timeout > 0 ? start + static_cast<double>(c.timeout) : 0;
    double kill_at = 0;  // when a stop request turns into SIGKILL
    bool timed_out = false;
    int stop_signal = 0;
    bool setup_done = false;
    int setup_status = 0;
    Pty *ptys[] = {&c.console_pty, &c.output_pty, &c.stderr_pty};

    auto request_stop = [&]() {
        if (kill_at != 0)
            return;
        if (write(c.ctl_wr, "k", 1) < 0) {
        }
        kill_at = now_s() + 5;
    };

    while (!setup_done || status_open) {
        std::vector<struct pollfd> pf;
        pf.push_back({sfd, POLLIN, 0});
        if (status_open)
            pf.push_back({c.status_rd, POLLIN, 0});
        for (Pty *t : ptys)
            if (!t->done)
                pf.push_back({t->master, POLLIN, 0});
        int wait_ms = -1;
        double now = now_s();
        if (deadline != 0 && kill_at == 0)
            wait_ms = static_cast<int>((deadline - now) * 1000) + 1;
        if (kill_at != 0)
            wait_ms = static_cast<int>((kill_at - now) * 1000) + 1;
        if (setup_done)
            wait_ms = 2000;  // only the status pipe is left: it closes at once
        if (wait_ms < 0)
            wait_ms = 0;
        int n = poll(pf.data(), pf.size(), wait_ms);
        if (n < 0 && errno != EINTR)
            break;
        for (Pty *t : ptys)
            pump(*t);
        if (status_open) {
            char buf[4096];
            ssize_t r;
            while ((r = read(c.status_rd, buf, sizeof buf)) > 0)
                status_text.append(buf, static_cast<size_t>(r));
            if (r == 0)
                status_open = false;
        }
        struct signalfd_siginfo si;
        while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            if (si.ssi_signo != SIGCHLD && !stop_signal && !timed_out) {
                stop_signal = static_cast<int>(si.ssi_signo);
                request_stop();
            }
        }
        if (!setup_done) {
            int st;
            pid_t w = waitpid(g_setup_pid, &st, WNOHANG);
            if (w == g_setup_pid) {
                setup_done = true;
                setup_status = st;
            }
        }
        now = now_s();
        if (!setup_done && deadline != 0 && now >= deadline && !timed_out && !stop_signal) {
            timed_out = true;
            request_stop();
        }
        if (!setup_done && kill_at != 0 && now >= kill_at) {
            kill(g_setup_pid, SIGKILL);
            kill_at = now + 3600;
        }
        if (setup_done && n == 0)
            break;  // status pipe held open by nobody we know: give up
    }

    // Every process of the sandbox is gone: drop our slave ends, then read
    // the masters until they report the end (EIO).
    for (Pty *t : ptys)
        if (t->slave >= 0) {
            close(t->slave);
            t->slave = -1;
        }
    double drain_until = now_s() + 5;
    for (;;) {
        std::vector<struct pollfd> pf;
        for (Pty *t : ptys) {
            pump(*t);
            if (!t->done)
                pf.push_back({t->master, POLLIN, 0});
        }
        if (pf.empty() || now_s() > drain_until)
            break;
        poll(pf.data(), pf.size(), 100);
    }
    for (Pty *t : ptys) {
        if (t->file >= 0) {
            fsync(t->file);
            close(t->file);
        }
        if (t->master >= 0)
            close(t->master);
    }

    // Judge the run.
    std::vector<std::string> errors;
    std::string kind;
    int value = 0;
    size_t pos = 0;
    while (pos < status_text.size()) {
        size_t e = status_text.find('\n', pos);
        if (e == std::string::npos)
            e = status_text.size();
        std::string line = status_text.substr(pos, e - pos);
        pos = e + 1;
        if (line.compare(0, 2, "E ") == 0) {
            errors.push_back(line.substr(2));
        } else if (line.compare(0, 2, "S ") == 0) {
            char k[32] = {0};
            if (sscanf(line.c_str() + 2, "%31s %d", k, &value) == 2)
                kind = k;
        }
    }
    for (const std::string &e : errors)
        fprintf(stderr, "sandbox: error: %s\n", e.c_str());
    if (timed_out) {
        fprintf(stderr, "sandbox: timed out after %ld s\n", c.timeout);
        return kExitTimeout;
    }
    if (stop_signal) {
        fprintf(stderr, "sandbox: stopped by signal %d\n", stop_signal);
        return 128 + stop_signal;
    }
    if (!errors.empty())
        return kExitSetup;
    if (kind.empty()) {
        fprintf(stderr, "sandbox: error: the sandbox ended without a result (wait status 0x%x)\n",
                static_cast<unsigned>(setup_status));
        return kExitSetup;
    }
    if (kind == "restarted") {
        fprintf(stderr, "sandbox: restarted\n");
        return kExitRestarted;
    }
    if (kind == "exited") {
        fprintf(stderr, "sandbox: exited %d\n", value);
        return kExitExited;
    }
    fprintf(stderr, "sandbox: killed by signal %d\n", value);
    return kExitSignal;
}
