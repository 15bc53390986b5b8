// The device's root file system. Everything here runs in the setup process,
// inside the sandbox's namespaces; a failure is kept with fail() and the
// setup reports it to the launcher.
#include "root_fs.h"

#include "config.h"
#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sandbox
{

namespace
{

// ---- mount points and mounts -----------------------------------------------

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

bool do_mount(const char *src, const std::string &dst, const char *type, unsigned long flags, const char *data)
{
    if (mount(src, dst.c_str(), type, flags, data) != 0)
        return fail("mount %s on %s (%s): %s", src ? src : "none", dst.c_str(), type ? type : "bind", strerror(errno));
    return true;
}

// A tmpfs at path, its mount point made first.
bool mount_tmpfs(const char *name, const std::string &path, unsigned long flags, const char *opts)
{
    return make_mount_point(path, true) && do_mount(name, path, "tmpfs", flags, opts);
}

// The flags a read-only remount must keep: the user namespace locks them.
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

// A mount point field of /proc/self/mountinfo with its octal escapes undone.
std::string unescape_mount_point(const char *field)
{
    std::string mp;
    for (const char *p = field; *p; ++p) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] && p[3]) {
            mp += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            mp += *p;
        }
    }
    return mp;
}

bool is_at_or_below(const std::string &path, const std::string &top)
{
    return path == top ||
           (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

// Mount points of this mount namespace at or below `top`, outermost first.
std::vector<std::string> mounts_below(const std::string &top)
{
    std::vector<std::string> out;
    FILE *f = fopen((std::string(kNewRoot) + "/proc/self/mountinfo").c_str(), "re");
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
        std::string mp = unescape_mount_point(tok);
        if (is_at_or_below(mp, top))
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

// ---- copies ------------------------------------------------------------------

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

// A link of the tree being copied, replacing whatever is at t.
bool copy_tree_link(const std::string &s, const std::string &t, const struct stat &st)
{
    std::vector<char> buf(static_cast<size_t>(st.st_size) + 256);
    ssize_t n = readlink(s.c_str(), buf.data(), buf.size() - 1);
    if (n < 0)
        return fail("readlink %s: %s", s.c_str(), strerror(errno));
    buf[static_cast<size_t>(n)] = 0;
    unlink(t.c_str());
    if (symlink(buf.data(), t.c_str()) != 0)
        return fail("symlink %s: %s", t.c_str(), strerror(errno));
    return true;
}

// The copy's owner (when kept) and mode, in that order: a change of owner
// clears the set-id bits.
bool set_owner_and_mode(const std::string &t, const struct stat &st, bool keep_owners, bool is_link)
{
    if (keep_owners && lchown(t.c_str(), st.st_uid, st.st_gid) != 0)
        return fail("chown %s: %s", t.c_str(), strerror(errno));
    if (!is_link && chmod(t.c_str(), st.st_mode & 07777) != 0)
        return fail("chmod %s: %s", t.c_str(), strerror(errno));
    return true;
}

bool copy_tree_file(const std::string &s, const std::string &t, const struct stat &st)
{
    // never a FIFO or a terminal, should one have taken the file's place
    int in = open(s.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0)
        return fail("open %s: %s", s.c_str(), strerror(errno));
    int out = open(t.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return fail("create %s: %s", t.c_str(), strerror(errno));
    }
    bool ok = true;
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
    return ok;
}

bool copy_tree_entry(const std::string &s, const std::string &t, bool keep_owners)
{
    struct stat st;
    if (lstat(s.c_str(), &st) != 0)
        return fail("stat %s: %s", s.c_str(), strerror(errno));
    if (S_ISDIR(st.st_mode)) {
        if (mkdir(t.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("mkdir %s: %s", t.c_str(), strerror(errno));
        if (!copy_tree(s, t, keep_owners))
            return false;
        if (!keep_owners) {
            chmod(t.c_str(), st.st_mode & 07777);
            return true;
        }
        return set_owner_and_mode(t, st, keep_owners, false);
    }
    if (S_ISLNK(st.st_mode))
        return copy_tree_link(s, t, st) && (!keep_owners || set_owner_and_mode(t, st, keep_owners, true));
    if (S_ISREG(st.st_mode))
        return copy_tree_file(s, t, st) && (!keep_owners || set_owner_and_mode(t, st, keep_owners, false));
    if (S_ISFIFO(st.st_mode)) {
        // made anew, never opened
        unlink(t.c_str());
        if (mkfifo(t.c_str(), st.st_mode & 07777) != 0)
            return true;
        return !keep_owners || set_owner_and_mode(t, st, keep_owners, false);
    }
    // Sockets and device nodes are not copied.
    return true;
}

// ---- the device's /etc -------------------------------------------------------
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
        if (!mirror_etc_entry(std::string(host_etc).append("/").append(name),
                              std::string(etc).append("/").append(name)))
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
    if (!mount_tmpfs("etc", etc, MS_NOSUID | MS_NODEV, "mode=0755"))
        return false;
    if (!mirror_host_etc(old + "/etc", etc))
        return false;
    return g_cfg.device_key.empty() || install_device_key(old + g_cfg.device_key, etc);
}

// ---- the steps of build_root -------------------------------------------------

// A base tmpfs becomes the setup's root; the host's root stays reachable at
// kOldRoot for the bind sources and for copying results out. The device's
// root is a tmpfs at kNewRoot.
bool enter_scratch_root()
{
    // Nothing we mount may leak back to the host.
    if (!do_mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        return false;
    if (!do_mount("sandbox", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"))
        return false;
    if (mkdir("/tmp/oldroot", 0755) != 0)
        return fail("mkdir /tmp/oldroot: %s", strerror(errno));
    if (syscall(SYS_pivot_root, "/tmp", "/tmp/oldroot") != 0)
        return fail("pivot_root: %s", strerror(errno));
    if (chdir("/") != 0)
        return fail("chdir /: %s", strerror(errno));
    if (mkdir(kNewRoot, 0755) != 0)
        return fail("mkdir %s: %s", kNewRoot, strerror(errno));
    return do_mount("rootfs", kNewRoot, "tmpfs", MS_NOSUID, "mode=0755");
}

// /proc for this PID namespace, with the kernel's tunables read-only and the
// page-cache drop landing in a regular file.
bool mount_proc(const std::string &old, const std::string &nr)
{
    const Config &c = g_cfg;
    if (!make_mount_point(nr + "/proc", true) ||
        !do_mount("proc", nr + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr))
        return false;
    if (!bind(nr + "/proc/sys", nr + "/proc/sys", true, false))
        return false;
    if (access((nr + "/proc/sysrq-trigger").c_str(), F_OK) == 0 &&
        !bind(nr + "/proc/sysrq-trigger", nr + "/proc/sysrq-trigger", true, false))
        return false;
    std::string drop = c.drop_caches.empty() ? std::string("/drop_caches") : old + c.drop_caches;
    if (c.drop_caches.empty()) {
        int fd = open(drop.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail("create %s: %s", drop.c_str(), strerror(errno));
        close(fd);
    }
    return do_mount(drop.c_str(), nr + "/proc/sys/vm/drop_caches", nullptr, MS_BIND, nullptr);
}

// System directories, read-only; top-level symbolic links stay links.
bool bind_system_dirs(const std::string &old, const std::string &nr)
{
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
    return true;
}

// Writable scratch space, root's /run (unless --no-run: a board without
// one) and the flash file system /mnt/mtd, filled from the fixture.
bool mount_scratch_and_mnt(const std::string &old, const std::string &nr)
{
    const Config &c = g_cfg;
    std::string tmp_opts = "mode=1777";
    if (c.tmp_size)
        tmp_opts += strprintf(",size=%llu", c.tmp_size);
    if (!mount_tmpfs("tmp", nr + "/tmp", MS_NOSUID | MS_NODEV, tmp_opts.c_str()))
        return false;
    if (c.run_dir && !mount_tmpfs("run", nr + "/run", MS_NOSUID | MS_NODEV, "mode=0755"))
        return false;
    // --var-lock: the folder other programs keep their lock files in, as
    // writable by users as the board makes it
    if (c.var_lock_mode >= 0 && (!make_mount_point(nr + "/var/lock", true) ||
                                 !mount_tmpfs("var-lock", nr + "/var/lock", MS_NOSUID | MS_NODEV,
                                              strprintf("mode=%o", static_cast<unsigned>(c.var_lock_mode)).c_str())))
        return false;
    std::string mnt_opts = "mode=0755";
    if (c.mtd_size)
        mnt_opts += strprintf(",size=%llu", c.mtd_size);
    if (!mount_tmpfs("mnt", nr + "/mnt", MS_NOSUID | MS_NODEV, mnt_opts.c_str()))
        return false;
    if (mkdir((nr + "/mnt/mtd").c_str(), 0755) != 0)
        return fail("mkdir /mnt/mtd: %s", strerror(errno));
    return c.fixture.empty() || copy_tree(old + c.fixture, nr + "/mnt/mtd", false);
}

// A private /dev: the harmless host devices, its own pseudo-terminals, the
// usual links and shared memory.
bool build_dev_base(const std::string &old, const std::string &dev)
{
    if (!make_mount_point(dev, true) || !do_mount("dev", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755"))
        return false;
    for (const char *n : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string host = old + "/dev/" + n;
        if (access(host.c_str(), F_OK) == 0 && !bind(host, dev + "/" + n, false, false))
            return false;
    }
    if (!make_mount_point(dev + "/pts", true) ||
        !do_mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620"))
        return false;
    if (symlink("pts/ptmx", (dev + "/ptmx").c_str()) != 0 || symlink("/proc/self/fd", (dev + "/fd").c_str()) != 0 ||
        symlink("/proc/self/fd/0", (dev + "/stdin").c_str()) != 0 ||
        symlink("/proc/self/fd/1", (dev + "/stdout").c_str()) != 0 ||
        symlink("/proc/self/fd/2", (dev + "/stderr").c_str()) != 0)
        return fail("symlinks in /dev: %s", strerror(errno));
    return mount_tmpfs("shm", dev + "/shm", MS_NOSUID | MS_NODEV, "mode=1777");
}

// /dev/console (the capture's pseudo-terminal, /dev/null, or nothing) and the
// --dev devices.
bool bind_dev_nodes(const std::string &old, const std::string &nr)
{
    const Config &c = g_cfg;
    const std::string dev = nr + "/dev";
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
    return true;
}

// --sysfs: the simulators' view of the kernel's sysfs, read-only at /sys. The
// device has no other /sys: a board's attributes the simulators do not serve
// are missing, never the host's.
bool bind_sysfs(const std::string &old, const std::string &nr)
{
    const Config &c = g_cfg;
    return c.sysfs.empty() || bind(old + c.sysfs, nr + "/sys", true, true);
}

// The caller's binds, then our own files on top of them.
bool bind_caller_files(const std::string &old, const std::string &nr)
{
    const Config &c = g_cfg;
    for (const BindSpec &b : c.binds)
        if (!bind(old + b.src, nr + b.dst, b.ro, true))
            return false;
    if (c.preload && !bind(old + c.pause_lib, nr + c.pause_lib, true, false))
        return false;
    if (!c.extra_preload.empty() && !bind(old + c.extra_preload, nr + c.extra_preload, true, false))
        return false;
    return c.pause_log.empty() || bind(old + c.pause_log, nr + c.pause_log, false, false);
}

// ---- plants ------------------------------------------------------------------
// The --plant entries, made in command-line order by a child process whose
// root is the device's: every path, and every link on the way (a planted one
// too), resolves inside the device and never reaches the host's files.

// The directories missing on the way to path, made root:root 0755.
bool make_plant_parents(const std::string &path)
{
    const std::string dir = dir_of(path);
    for (size_t i = 1; i <= dir.size();) {
        size_t j = dir.find('/', i);
        if (j == std::string::npos)
            j = dir.size();
        const std::string cur = dir.substr(0, j);
        i = j + 1;
        if (mkdir(cur.c_str(), 0755) == 0) {
            if (lchown(cur.c_str(), 0, 0) != 0 || chmod(cur.c_str(), 0755) != 0)
                return fail("plant %s: directory %s: %s", path.c_str(), cur.c_str(), strerror(errno));
        } else if (errno != EEXIST) {
            return fail("plant %s: mkdir %s: %s", path.c_str(), cur.c_str(), strerror(errno));
        }
    }
    return true;
}

// One entry: made with a private mode, given its owner, then its exact mode
// (a change of owner would clear set-id bits given before it).
bool plant_entry(const PlantSpec &p)
{
    const char *path = p.path.c_str();
    const uid_t uid = static_cast<uid_t>(p.uid);
    const gid_t gid = static_cast<gid_t>(p.gid);
    if (!make_plant_parents(p.path))
        return false;
    if (p.kind == 'f') {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return fail("plant %s: %s", path, strerror(errno));
        bool ok = write_all(fd, p.data.data(), p.data.size()) && fchown(fd, uid, gid) == 0 &&
                  fchmod(fd, static_cast<mode_t>(p.mode)) == 0;
        int e = errno;
        close(fd);
        return ok || fail("plant %s: %s", path, strerror(e));
    }
    if (p.kind == 'l') {
        if (symlink(p.data.c_str(), path) != 0 || lchown(path, uid, gid) != 0)
            return fail("plant %s: %s", path, strerror(errno));
        return true;
    }
    if (p.kind == 'd') {
        // an existing directory (not a link to one) is taken as it is
        if (mkdir(path, 0700) != 0) {
            const int e = errno;
            struct stat st;
            if (e != EEXIST || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))
                return fail("plant %s: %s", path, strerror(e));
        }
    } else if (mkfifo(path, 0600) != 0) {
        return fail("plant %s: %s", path, strerror(errno));
    }
    if (lchown(path, uid, gid) != 0 || chmod(path, static_cast<mode_t>(p.mode)) != 0)
        return fail("plant %s: %s", path, strerror(errno));
    return true;
}

bool apply_plants(const std::string &nr)
{
    const Config &c = g_cfg;
    if (c.plants.empty())
        return true;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return fail("pipe: %s", strerror(errno));
    pid_t pid = fork_into(0);
    if (pid == 0) {
        close(p[0]);
        bool ok = (chroot(nr.c_str()) == 0 && chdir("/") == 0) || fail("chroot %s: %s", nr.c_str(), strerror(errno));
        for (size_t k = 0; ok && k < c.plants.size(); ++k)
            ok = plant_entry(c.plants[k]);
        if (!ok)
            write_all(p[1], setup_error_text().data(), setup_error_text().size());
        _exit(ok ? 0 : 1);
    }
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return fail("fork: %s", strerror(errno));
    }
    std::string error;
    char buf[1024];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            error.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
        return true;
    return fail("%s", error.empty() ? "planting: the process making the entries failed" : error.c_str());
}

// --mtd-readonly: the flash file system becomes read-only once the plants are
// in. A caller's mount at /mnt/mtd or above it stays as the caller made it,
// and one below it stays writable.
bool seal_mtd(const std::string &nr)
{
    const Config &c = g_cfg;
    if (!c.mtd_readonly)
        return true;
    for (const BindSpec &b : c.binds)
        if (is_at_or_below("/mnt/mtd", b.dst))
            return true;
    const std::string mtd = nr + "/mnt/mtd";
    return do_mount(mtd.c_str(), mtd, nullptr, MS_BIND | MS_REC, nullptr) && remount_ro(mtd, false);
}

// The root, /etc and /dev become read-only: opening a missing /dev/console
// for writing must fail, not create a file. /tmp, /run, /mnt, /dev/shm and
// the bound devices stay writable. Then the guard: the page-cache drop must not
// reach the kernel.
bool seal_root(const std::string &nr)
{
    if (!remount_ro(nr + "/dev", false) || !remount_ro(nr + "/etc", false) || !remount_ro(nr, false))
        return false;
    struct statfs sf;
    if (statfs((nr + "/proc/sys/vm/drop_caches").c_str(), &sf) != 0 || sf.f_type == PROC_SUPER_MAGIC)
        return fail("/proc/sys/vm/drop_caches is not covered by a regular file");
    return true;
}

} // namespace

bool copy_tree(const std::string &src, const std::string &dst, bool keep_owners)
{
    DIR *d = opendir(src.c_str());
    if (!d)
        return fail("open directory %s: %s", src.c_str(), strerror(errno));
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (!copy_tree_entry(std::string(src).append("/").append(name), std::string(dst).append("/").append(name),
                             keep_owners)) {
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok;
}

bool build_root()
{
    const std::string old = kOldRoot;
    const std::string nr = kNewRoot;
    return enter_scratch_root() && mount_proc(old, nr) && bind_system_dirs(old, nr) && build_device_etc(old, nr) &&
           mount_scratch_and_mnt(old, nr) && build_dev_base(old, nr + "/dev") && bind_dev_nodes(old, nr) &&
           bind_sysfs(old, nr) && bind_caller_files(old, nr) && apply_plants(nr) && seal_mtd(nr) && seal_root(nr);
}

} // namespace sandbox
