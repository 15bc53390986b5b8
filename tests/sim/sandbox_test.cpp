// The simulated device itself: sandbox, pause library, starter and harness,
// exercised with a stand-in program (sandbox_probe) instead of the updater.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device_run.h"

using namespace e2e;

namespace
{

RunOptions probe(std::vector<std::string> args)
{
    RunOptions o;
    o.program = SANDBOX_PROBE_BIN;
    o.argv_override = std::move(args);
    o.panel_ports = {};
    o.timeout_s = 30;
    return o;
}

std::map<std::string, std::string> report_of(const std::string &output)
{
    std::map<std::string, std::string> kv;
    for (const std::string &l : lines(output)) {
        size_t eq = l.find('=');
        if (eq != std::string::npos)
            kv[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return kv;
}

std::string le_bytes(std::vector<int32_t> values)
{
    std::string s;
    for (int32_t v : values) {
        uint32_t u = static_cast<uint32_t>(v);
        for (int k = 0; k < 4; ++k)
            s += static_cast<char>((u >> (8 * k)) & 0xff);
    }
    return s;
}

// The bytes sandbox_probe's "ubi" mode writes.
std::vector<uint8_t> probe_pattern(size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(i * 13 + 5);
    return out;
}

std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The entries of the /etc this process sees, one "NAME TYPE MODE DEV:INO"
// (or "NAME l TARGET") each, sorted: the lines sandbox_probe prints for the
// device's /etc. The same device and inode show that the device's entry is
// the host's own, bound, not a copy. image_updater is left out: only the
// sandbox decides what is there.
std::vector<std::string> host_etc_entries()
{
    std::vector<std::string> out;
    DIR *d = opendir("/etc");
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        std::string name = e->d_name, path = "/etc/" + name;
        struct stat st;
        if (name == "." || name == ".." || name == "image_updater" || lstat(path.c_str(), &st) != 0)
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
        out.push_back(line);
    }
    if (d)
        closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The probe's "etc_entry" lines, without the prefix; image_updater's apart.
std::vector<std::string> device_etc_entries(const std::string &output, std::string *key_dir = nullptr)
{
    std::vector<std::string> out;
    for (const std::string &l : lines(output)) {
        if (l.compare(0, 10, "etc_entry ") != 0)
            continue;
        if (l.compare(10, 14, "image_updater ") == 0) {
            if (key_dir)
                *key_dir = l.substr(10);
            continue;
        }
        out.push_back(l.substr(10));
    }
    return out;
}

// Every other entry of the device's /etc is the host's own, read-only.
void expect_host_etc(const RunResult &r, const std::vector<std::string> &host_before)
{
    std::map<std::string, std::string> kv = report_of(r.output);
    EXPECT_EQ(kv["passwd_read"], "ok") << r.describe();
    EXPECT_EQ(kv["passwd_write"], "EROFS");
    std::vector<std::string> device = device_etc_entries(r.output);
    EXPECT_GT(device.size(), 10u) << r.output;
    EXPECT_NE(std::find_if(device.begin(), device.end(),
                           [](const std::string &e) { return e.compare(0, 12, "ld.so.cache ") == 0; }),
              device.end());
    if (device != host_before) { // the host's /etc may have changed meanwhile
        EXPECT_EQ(device, host_etc_entries());
    }
}

// While it lives, this process (and whatever it starts) sees /etc with an
// image_updater folder holding a key file, as on a host that holds a device
// key of its own: a read-only overlay of a scratch layer over the host's
// /etc, in a mount namespace of the process's own. The host's /etc is never
// touched, and the process goes back to its own namespace at the end.
class EtcWithKeyFolder
{
public:
    EtcWithKeyFolder()
    {
        const std::string layer = dir_ / "layer";
        mkdir(layer.c_str(), 0755);
        mkdir((layer + "/image_updater").c_str(), 0755);
        write_file(layer + "/image_updater/ed25519.pub", std::string(64, 'e') + "\n");
        saved_ns_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (saved_ns_ < 0 || saved_cwd_ < 0 || unshare(CLONE_NEWNS) != 0) {
            error_ = std::string("own mount namespace: ") + strerror(errno);
            return;
        }
        entered_ = true;
        const std::string opts = "lowerdir=" + layer + ":/etc";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("overlay", "/etc", "overlay", MS_RDONLY, opts.c_str()) != 0)
            error_ = std::string("overlay on /etc: ") + strerror(errno);
    }
    ~EtcWithKeyFolder()
    {
        if (entered_ && (setns(saved_ns_, CLONE_NEWNS) != 0 || fchdir(saved_cwd_) != 0))
            ADD_FAILURE() << "back to the test's mount namespace: " << strerror(errno);
        for (int fd : {saved_ns_, saved_cwd_})
            if (fd >= 0)
                close(fd);
    }
    EtcWithKeyFolder(const EtcWithKeyFolder &) = delete;
    EtcWithKeyFolder &operator=(const EtcWithKeyFolder &) = delete;
    const std::string &error() const { return error_; }

private:
    testutil::TempDir dir_; // outlives the namespace that uses it
    int saved_ns_ = -1, saved_cwd_ = -1;
    bool entered_ = false;
    std::string error_;
};

} // namespace

TEST(Sandbox, RestartKeepsEverythingTheProgramLeftBehind)
{
    RunResult r = run_device(probe({"restart"}));
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(r.sandbox_exit, 0);

    // Unterminated last lines written just before the restart are not lost,
    // and stdout and stderr keep their order.
    EXPECT_EQ(r.console, "probe console: pid 2\nprobe console: last words");
    EXPECT_EQ(r.output, "stdout 1\nstderr 1\nstdout 2\nstdout: last words");
    EXPECT_EQ(pause_lines(r), (std::vector<std::string>{"sleep 5000000", "usleep 50000"}));
    EXPECT_EQ(r.drop_caches, "3");

    ASSERT_EQ(r.mnt.count("mtd/sub"), 1u) << r.describe();
    EXPECT_EQ(r.mnt.at("mtd/sub").type, 'd');
    EXPECT_EQ(r.mnt.at("mtd/sub").mode, 0750u);
    EXPECT_EQ(r.mnt_file("mtd/sub/probe.txt"), "written by the probe\n");
    EXPECT_EQ(r.mnt.at("mtd/sub/probe.txt").mode, 0640u);
    EXPECT_EQ(r.mnt.at("mtd/link").type, 'l');
    EXPECT_EQ(r.mnt.at("mtd/link").data, "sub/probe.txt");

    // The probe never opened the channel.
    EXPECT_TRUE(r.values.empty());
    EXPECT_FALSE(r.eof);
    EXPECT_EQ(r.starter_exit, 2);
}

TEST(Sandbox, ConfinesTheProgram)
{
    RunOptions o = probe({"report"});
    o.mtd_fixture["fixture.txt"] = "hello";
    o.mtd_fixture_files["sub/script.sh"] = FixtureFile{"#!/bin/sh\n", 0750};
    o.mtd_readonly = true;
    o.env = {"PROBE_VALUE=42"};
    RunResult r = run_device(o);
    ASSERT_EQ(r.sandbox_status, "exited 0") << r.describe();

    std::map<std::string, std::string> kv = report_of(r.output);
    const std::map<std::string, std::string> want = {
        {"pid", "2"}, // the child of a namespace's init
        {"ppid", "1"},
        {"uid", "0"},
        {"console", "present"},
        {"drop_caches_fs", "other"}, // the drop request lands in a file
        {"sysctl_open", "EROFS"},    // other kernel tunables are out of reach
        {"write_root", "EROFS"},
        {"write_usr", "EROFS"},
        {"write_etc", "EROFS"},
        {"write_dev", "EROFS"}, // a missing /dev/console is not created
        {"write_tmp", "ok"},
        {"write_mtd", "EROFS"},        // --mtd-readonly
        {"remount_usr_rw", "refused"}, // mounts are locked
        {"umount_drop_caches", "refused"},
        {"oldroot", "absent"},
        {"fixture", "hello"},
        {"fixture_mode", "750"},
        {"env", "42"},
        {"cwd", "/"},
    };
    for (const auto &w : want)
        EXPECT_EQ(kv[w.first], w.second) << w.first << "\n" << r.describe();
    // The fixture comes back out with the rest of /mnt.
    EXPECT_EQ(r.mnt_file("mtd/fixture.txt"), "hello");
    EXPECT_EQ(r.mnt.at("mtd/sub/script.sh").mode, 0750u);
}

// Without --device-key the device has no /etc/image_updater, even on a host
// that has one (a key there must not decide what a test device applies);
// every other entry of the host's /etc is there, read-only.
TEST(Sandbox, WithoutDeviceKeyThereIsNoKeyFolder)
{
    for (bool host_has_key : {false, true}) {
        SCOPED_TRACE(host_has_key ? "the host's /etc holds image_updater/ed25519.pub" : "the host's /etc as it is");
        std::optional<EtcWithKeyFolder> host_key;
        if (host_has_key) {
            host_key.emplace();
            ASSERT_EQ(host_key->error(), "");
            ASSERT_TRUE(file_exists("/etc/image_updater/ed25519.pub"));
        }
        std::vector<std::string> host = host_etc_entries();
        RunResult r = run_device(probe({"etc"}));
        ASSERT_EQ(r.sandbox_status, "exited 0") << r.describe();
        std::map<std::string, std::string> kv = report_of(r.output);
        EXPECT_EQ(kv["key_dir"], "ENOENT") << r.output;
        EXPECT_EQ(kv["key_read"], "ENOENT");
        EXPECT_EQ(kv["key_hex"], "");
        std::string key_dir;
        device_etc_entries(r.output, &key_dir);
        EXPECT_EQ(key_dir, "");
        expect_host_etc(r, host);
    }
}

// --device-key: the file's bytes, exactly, at /etc/image_updater/ed25519.pub,
// which the program can neither write, unmount nor add to.
TEST(Sandbox, DeviceKeyIsTheGivenFileReadOnly)
{
    struct Case {
        std::string name;
        std::string key;
        bool unreadable;
        std::string read, write; // what reading it and opening it for writing give
    };
    const Case cases[] = {
        {"key text", "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF\n", false, "ok", "EROFS"},
        {"any bytes", std::string("\0\xff\r\n key", 8), false, "ok", "EROFS"},
        {"empty file", "", false, "ok", "EROFS"},
        {"a directory: exists, cannot be read", "", true, "EISDIR", "EISDIR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions o = probe({"etc"});
        if (c.unreadable)
            o.device_key_unreadable = true;
        else
            o.device_key = c.key;
        std::vector<std::string> host = host_etc_entries();
        RunResult r = run_device(o);
        ASSERT_EQ(r.sandbox_status, "exited 0") << r.describe();
        std::map<std::string, std::string> kv = report_of(r.output);
        EXPECT_EQ(kv["key_dir"], "755") << r.output;
        EXPECT_EQ(kv["key_read"], c.read);
        EXPECT_EQ(kv["key_hex"], hex_of(c.key));
        EXPECT_EQ(kv["key_write"], c.write);
        EXPECT_EQ(kv["key_dir_create"], "EROFS");
        EXPECT_EQ(kv["key_umount"], "refused");
        std::string key_dir;
        device_etc_entries(r.output, &key_dir);
        EXPECT_EQ(key_dir.compare(0, 20, "image_updater d 755 "), 0) << key_dir;
        expect_host_etc(r, host);
    }
}

// --plant: each entry inside the device, in order, with its exact mode and
// owner, as the program sees it and as /mnt comes back out; missing parents
// are root's, 0755. /run is root's tmpfs, 0755.
TEST(Sandbox, PlantsAreMadeWithTheirOwnersAndModes)
{
    RunOptions o = probe({"stat", "/run", "/tmp/user", "/tmp/user/file", "/etc/image_updater",
                          "/etc/image_updater/ed25519.pub", "/run/queue", "/mnt/mtd/sub"});
    o.mtd_fixture["sub/fixture.txt"] = "from the fixture";
    o.plants = {
        {"/tmp/user", 'd', "", 0700, 1000, 1000},
        {"/tmp/user/file", 'f', "planted", 04750, 1000, 100}, // exact: the set-id bit stays
        {"/etc/image_updater/ed25519.pub", 'l', "/nowhere/key", 0, 1000, 1000},
        {"/run/queue", 'p', "", 0666, 1000, 1000},
        {"/mnt/mtd/sub", 'd', "", 0770, 1000, 1000}, // the fixture's directory, taken as it is
        {"/mnt/mtd/deep/er/file", 'f', "x", 0600, 1000, 1000},
        {"/mnt/mtd/link", 'l', "deep/er/file", 0, 1000, 1001},
        {"/mnt/mtd/fifo", 'p', "", 0640, 1000, 1000},
    };
    RunResult r = run_device(o);
    ASSERT_EQ(r.sandbox_status, "exited 0") << r.describe();
    std::map<std::string, std::string> kv = report_of(r.output);
    const std::map<std::string, std::string> want = {
        {"/run", "d 755 0:0"},
        {"/tmp/user", "d 700 1000:1000"},
        {"/tmp/user/file", "f 4750 1000:100 planted"},
        {"/etc/image_updater", "d 755 0:0"},
        {"/etc/image_updater/ed25519.pub", "l 777 1000:1000 /nowhere/key"},
        {"/run/queue", "p 666 1000:1000"},
        {"/mnt/mtd/sub", "d 770 1000:1000"},
    };
    for (const auto &w : want)
        EXPECT_EQ(kv[w.first], w.second) << w.first << "\n" << r.output;

    // The copy of /mnt keeps owners and modes, and lists the FIFO without
    // opening it.
    struct Entry {
        const char *path;
        char type;
        unsigned mode, uid, gid;
        const char *data;
    };
    const Entry entries[] = {
        {"mtd/sub", 'd', 0770, 1000, 1000, ""},
        {"mtd/sub/fixture.txt", 'f', 0644, 0, 0, "from the fixture"},
        {"mtd/deep", 'd', 0755, 0, 0, ""},
        {"mtd/deep/er", 'd', 0755, 0, 0, ""},
        {"mtd/deep/er/file", 'f', 0600, 1000, 1000, "x"},
        {"mtd/link", 'l', 0777, 1000, 1001, "deep/er/file"},
        {"mtd/fifo", '?', 0640, 1000, 1000, ""},
    };
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.path);
        ASSERT_EQ(r.mnt.count(e.path), 1u) << r.describe();
        const MntEntry &m = r.mnt.at(e.path);
        EXPECT_EQ(m.type, e.type);
        EXPECT_EQ(m.mode, e.mode);
        EXPECT_EQ(m.uid, e.uid);
        EXPECT_EQ(m.gid, e.gid);
        EXPECT_EQ(m.data, e.data);
    }
}

// With --device-key the key folder takes plants beside the key; --no-run
// leaves /run out.
TEST(Sandbox, PlantsBesideTheKeyAndNoRun)
{
    RunOptions o = probe({"stat", "/etc/image_updater/ed25519.pub", "/etc/image_updater/spare.pub", "/run"});
    o.device_key = "key";
    o.plants = {{"/etc/image_updater/spare.pub", 'f', "spare", 0600, 0, 0}};
    o.sandbox_args = {"--no-run"};
    RunResult r = run_device(o);
    ASSERT_EQ(r.sandbox_status, "exited 0") << r.describe();
    std::map<std::string, std::string> kv = report_of(r.output);
    EXPECT_EQ(kv["/etc/image_updater/ed25519.pub"], "f 644 0:0 key") << r.output;
    EXPECT_EQ(kv["/etc/image_updater/spare.pub"], "f 600 0:0 spare");
    EXPECT_EQ(kv["/run"], "ENOENT");
}

// A plant that cannot be made stops the run before it starts.
TEST(Sandbox, PlantsThatCannotBeMade)
{
    struct Case {
        std::string name;
        std::vector<Plant> plants;
        std::vector<std::string> args;
        int exit;
        std::string message;
    };
    const Case cases[] = {
        {"outside the writable tops", {{"/usr/x", 'f', "", 0644, 0, 0}}, {}, 2, "PATH must be absolute, below /mnt"},
        {"climbing out", {{"/tmp/../usr/x", 'f', "", 0644, 0, 0}}, {}, 2, "PATH must be absolute"},
        {"/run on a board without it", {{"/run/x", 'f', "", 0644, 0, 0}}, {"--no-run"}, 2, "no /run (--no-run)"},
        {"an entry already there",
         {{"/tmp/x", 'p', "", 0644, 0, 0}, {"/tmp/x", 'f', "", 0644, 0, 0}},
         {},
         125,
         "plant /tmp/x: File exists"},
        {"through a planted link, inside the device only",
         {{"/tmp/up", 'l', "/usr", 0, 0, 0}, {"/tmp/up/planted", 'f', "", 0644, 0, 0}},
         {},
         125,
         "plant /tmp/up/planted: Read-only file system"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions o = probe({"exit", "0"});
        o.plants = c.plants;
        o.sandbox_args = c.args;
        RunResult r = run_device(o);
        EXPECT_EQ(r.sandbox_exit, c.exit) << r.describe();
        EXPECT_TRUE(contains(r.sandbox_stderr, c.message)) << r.sandbox_stderr;
        EXPECT_EQ(r.output, "");
    }
}

TEST(Sandbox, WithoutConsoleTheDeviceNodeIsMissing)
{
    RunOptions o = probe({"restart"});
    o.console = false;
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(r.console, "");
    // The probe falls back to standard output, as the updater does.
    EXPECT_EQ(r.output, "probe console: pid 2\nstdout 1\nstderr 1\nstdout 2\n"
                        "probe console: last wordsstdout: last words");
}

TEST(Sandbox, ReportsHowTheProgramEnded)
{
    struct Case {
        std::vector<std::string> args;
        int timeout_s;
        std::string status;
        int launcher_exit;
        std::string output;
    };
    const Case cases[] = {
        {{"restart"}, 30, "restarted", 0, ""},
        {{"exit", "7"}, 30, "exited 7", 3, "exiting with 7\n"},
        {{"trap"}, 30, "killed by signal 4", 4, ""},
        // An ordinary process: the default action of SIGPIPE ends it.
        {{"sigpipe"}, 30, "killed by signal 13", 4, ""},
        {{"hang"}, 1, "timed out after 1 s", 124, "hanging\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunOptions o = probe(c.args);
        o.timeout_s = c.timeout_s;
        o.console = false;
        RunResult r = run_device(o);
        EXPECT_EQ(r.sandbox_status, c.status) << r.describe();
        EXPECT_EQ(r.sandbox_exit, c.launcher_exit);
        EXPECT_EQ(count_of(r.sandbox_stderr, "sandbox: "), 1) << r.sandbox_stderr;
        if (!c.output.empty()) {
            EXPECT_EQ(r.output, c.output);
        }
    }
}

// Output still in the pseudo-terminals when the restart ends the program is
// drained into the captures.
TEST(Sandbox, LargeOutputRightBeforeTheRestartIsKept)
{
    const int n = 20000;
    RunResult r = run_device(probe({"flood", std::to_string(n)}));
    ASSERT_TRUE(r.restarted) << r.describe();
    for (const char *what : {"output", "console"}) {
        SCOPED_TRACE(what);
        std::vector<std::string> l = lines(std::string(what) == "output" ? r.output : r.console);
        ASSERT_EQ(l.size(), static_cast<size_t>(n + 1));
        char want[64];
        snprintf(want, sizeof want, "line %06d of the %s", n - 1, what);
        EXPECT_EQ(l[static_cast<size_t>(n - 1)], want);
        EXPECT_EQ(l.back(), "the end");
    }
}

TEST(Sandbox, MtdSizeLimitsTheFlashFileSystem)
{
    RunOptions o = probe({"fill"});
    o.mtd_size = 1 << 20;
    RunResult r = run_device(o);
    ASSERT_EQ(r.sandbox_status, "exited 0") << r.describe();
    EXPECT_EQ(r.output, "fill_error=ENOSPC bytes=1048576\n");
}

TEST(Sandbox, SetupErrorsAreReportedAndNothingRuns)
{
    struct Case {
        std::string name;
        RunOptions opts;
        std::string message;
    };
    RunOptions bad_bind = probe({"restart"});
    bad_bind.sandbox_args = {"--ro-bind", "/nonexistent/sandbox/source"};
    RunOptions no_program = probe({});
    no_program.program = "/bin/no-such-program-here";
    const Case cases[] = {
        {"bind source", bad_bind, "sandbox: error: bind source /nonexistent/sandbox/source"},
        {"program", no_program, "sandbox: error: cannot run /bin/no-such-program-here"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_device(c.opts);
        EXPECT_EQ(r.sandbox_exit, 125) << r.describe();
        EXPECT_TRUE(contains(r.sandbox_stderr, c.message)) << r.sandbox_stderr;
        EXPECT_FALSE(r.restarted);
        EXPECT_EQ(r.drop_caches, "");
    }
}

// SIGTERM to the launcher ends the sandbox, keeps the capture and says so.
TEST(Sandbox, SigtermStopsTheSandbox)
{
    char dir[] = "/tmp/e2e-term.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string out = std::string(dir) + "/output", err = std::string(dir) + "/stderr";
    std::string probe_dir = SANDBOX_PROBE_BIN;
    probe_dir = probe_dir.substr(0, probe_dir.rfind('/'));
    const pid_t pid = testutil::spawn(
        {SANDBOX_BIN, "--ro-bind", probe_dir, "--output", out, "--timeout", "60", "--", SANDBOX_PROBE_BIN, "hang"}, "",
        err);
    for (int i = 0; i < 1000 && read_file(out).empty(); ++i)
        usleep(10000);
    EXPECT_EQ(read_file(out), "hanging\n");
    kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM);
    EXPECT_EQ(read_file(err), "sandbox: stopped by signal 15\n");
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir);
}

// flash_sim's UBI mode inside the device: /sys is the simulator's sysfs view,
// read-only, holding class/ubi only (no /sys/class/mtd); the volume at
// /dev/ubi0_0 takes an update as ubiupdatevol makes it, the sysfs values
// following; the run's result has the volume's contents and state; the
// attached raw partition, bound at /dev/mtd3, is untouched.
TEST(Sandbox, UbiVolumesAndTheSysfsView)
{
    constexpr uint32_t kLeb = 65408; // 64 KiB NOR erase blocks less UBI's headers
    struct Case {
        std::string name;
        bool sysfs;
        long count, stop; // the update's byte count, and where the probe stops writing
        std::map<std::string, std::string> want;
        int read_errno; // reading the volume after the run
        std::string marker;
    };
    const std::map<std::string, std::string> seen = {
        {"sys", "class"},
        {"sys_class", "ubi"},
        {"sys_class_ubi", "ubi0,ubi0_0,version"},
        {"vol_attrs", "alignment,corrupted,data_bytes,dev,name,reserved_ebs,type,upd_marker,usable_eb_size"},
        {"vol.name", "kernel"},
        {"vol.type", "static"},
        {"vol.reserved_ebs", "4"},
        {"vol.usable_eb_size", "65408"},
        {"vol.data_bytes", "0"},
        {"vol.upd_marker", "0"},
        {"dev.mtd_num", "3"},
        {"sys_write", "EROFS"},
        {"sys_create", "EROFS"},
        {"sys_umount", "refused"},
        {"volup", "ok"},
        {"marker_during", "1"},
    };
    auto with = [&](std::map<std::string, std::string> more) {
        std::map<std::string, std::string> all = seen;
        for (const auto &kv : more)
            all[kv.first] = kv.second;
        return all;
    };
    const Case cases[] = {
        {"a complete update", true, 100000, 100000,
         with({{"written", "100000"}, {"marker_after", "0"}, {"data_bytes_after", "100000"}}), 0, "0"},
        {"an update left after one LEB and a bit", true, 100000, kLeb + 5000,
         with({{"written", std::to_string(kLeb + 5000)}, {"marker_after", ""}}), EBADF, "1"},
        {"no sysfs view",
         false,
         10,
         10,
         {{"sys", "ENOENT"}, {"vol.upd_marker", "ENOENT"}, {"volup", "ok"}, {"written", "10"}},
         0,
         "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions o = probe({"ubi", "ubi0_0", std::to_string(c.count), std::to_string(c.stop)});
        o.flash = {{"mtd3", 4 * 65536, 65536}};
        o.ubi_attach = {{"mtd3", "ubi0"}};
        o.ubi_volumes = {{"ubi0_0", "kernel", 4, kLeb, true}};
        o.ubi_sysfs = c.sysfs;
        RunResult r = run_device(o);
        ASSERT_EQ(r.sandbox_status, "exited 0") << r.describe();
        std::map<std::string, std::string> kv = report_of(r.output);
        for (const auto &w : c.want)
            EXPECT_EQ(kv[w.first], w.second) << w.first << "\n" << r.output;

        ASSERT_EQ(r.ubi.count("ubi0_0"), 1u);
        const UbiVolumeResult &v = r.ubi.at("ubi0_0");
        const std::vector<uint8_t> data = probe_pattern(static_cast<size_t>(c.stop));
        EXPECT_EQ(v.read_errno, c.read_errno);
        EXPECT_EQ(v.contents, c.read_errno == 0 ? data : std::vector<uint8_t>());
        EXPECT_EQ(v.stats.fields.at("upd_marker"), c.marker);
        EXPECT_EQ(v.stats.number("open_now"), 0);
        EXPECT_EQ(v.stats.number("updates_started"), 1);
        EXPECT_EQ(v.stats.number("updates_completed"), c.read_errno == 0 ? 1 : 0);
        EXPECT_EQ(v.stats.number("updates_interrupted"), c.read_errno == 0 ? 0 : 1);
        EXPECT_EQ(v.stats.numbers("ec"), (std::vector<uint64_t>{0, 0, 0, 0}));
        // what reached flash: the whole update, or the LEBs completed before the cut
        std::vector<uint8_t> lebs(data.begin(), data.begin() + (c.read_errno == 0 ? c.stop : kLeb));
        lebs.resize(4 * kLeb, 0xFF);
        EXPECT_EQ(v.lebs, lebs);

        EXPECT_EQ(r.flash.at("mtd3"), std::vector<uint8_t>(4 * 65536, 0xFF)) << "the attached raw partition";
        const testutil::FlashStats raw = testutil::parse_flash_stats(r.flash_stats).at("mtd3");
        EXPECT_EQ(raw.number("erases"), 0);
        EXPECT_EQ(raw.number("writes"), 0);
    }
}

TEST(PauseLog, LogsEachReplacedFunctionInMicroseconds)
{
    RunResult r = run_device(probe({"pauses"}));
    ASSERT_EQ(r.sandbox_status, "exited 0") << r.describe();
    EXPECT_EQ(pause_lines(r),
              (std::vector<std::string>{"sleep 2000000", "usleep 1500", "nanosleep 2500", "clock_nanosleep 1000000"}));
    EXPECT_EQ(pause_seconds(r), (std::vector<double>{2.0, 0.0015, 0.0025, 1.0}));
}

TEST(Starter, ReadsValuesAndJudgesTheOutcome)
{
    struct Case {
        std::string name;
        std::vector<std::string> sent;
        RunOptions::Reader reader;
        int close_after;
        std::vector<int32_t> values;
        bool eof;
        int exit;
        std::string last_line; // the starter's line before "starter: command exit"
    };
    using R = RunOptions::Reader;
    const Case cases[] = {
        {"success", {"10", "55", "100", "-1"}, R::ReadAll, 0, {10, 55, 100, -1}, true, 0, "outcome -1 (success)"},
        {"failure", {"10", "-2"}, R::ReadAll, 0, {10, -2}, true, 1, "outcome -2 (failure)"},
        {"only the outcome", {"-1"}, R::ReadAll, 0, {-1}, true, 0, "outcome -1 (success)"},
        {"no outcome", {"10", "20"}, R::ReadAll, 0, {10, 20}, true, 2, "no outcome"},
        {"reader goes away", {"10", "20", "30", "-1"}, R::CloseAfter, 2, {10, 20}, false, 2, "no outcome"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"fifo", "{fifo}"};
        args.insert(args.end(), c.sent.begin(), c.sent.end());
        RunOptions o = probe(args);
        o.reader = c.reader;
        o.close_after = c.close_after;
        RunResult r = run_device(o);
        EXPECT_TRUE(r.restarted) << r.describe();
        EXPECT_EQ(r.values, c.values);
        EXPECT_EQ(r.eof, c.eof);
        EXPECT_EQ(r.starter_exit, c.exit);
        std::vector<std::string> l = lines(r.starter_output);
        ASSERT_GE(l.size(), 2u) << r.starter_output;
        EXPECT_EQ(l[l.size() - 2], c.last_line);
        EXPECT_EQ(l.back(), "starter: command exit 0");
        if (c.values.size() > 1) {
            EXPECT_EQ(l[0], "progress " + std::to_string(c.values[0]));
        }
    }
}

TEST(Starter, ChannelThatIsNeverReadMissingOrAFile)
{
    const std::vector<std::string> args = {"fifo", "{fifo}", "10", "-1"};
    {
        SCOPED_TRACE("no reader: the writer waits in its open until the time-out");
        RunOptions o = probe(args);
        o.reader = RunOptions::Reader::NeverOpen;
        o.timeout_s = 1;
        RunResult r = run_device(o);
        EXPECT_EQ(r.sandbox_status, "timed out after 1 s") << r.describe();
        EXPECT_TRUE(r.values.empty());
        EXPECT_EQ(r.starter_exit, 2);
        EXPECT_TRUE(contains(r.starter_output, "starter: command exit 124"));
    }
    {
        SCOPED_TRACE("missing channel: the starter does not hang");
        RunOptions o = probe(args);
        o.channel_missing = true;
        RunResult r = run_device(o);
        EXPECT_EQ(r.sandbox_status, "exited 1") << r.describe();
        EXPECT_TRUE(contains(r.output, "open fifo: No such file or directory"));
        EXPECT_EQ(r.starter_exit, 2);
    }
    {
        SCOPED_TRACE("regular file: the values land in it");
        RunOptions o = probe(args);
        o.channel_regular_file = true;
        RunResult r = run_device(o);
        EXPECT_TRUE(r.restarted) << r.describe();
        EXPECT_EQ(r.channel_file, le_bytes({10, -1}));
        EXPECT_EQ(r.starter_exit, 2);
    }
}
