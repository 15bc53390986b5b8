/*
 * Runs one end-to-end device test and returns everything it left behind. run_device builds a Run
 * step by step: a scratch folder under /tmp, an optional flash file system fixture, optional
 * storage simulators (a power-cut FUSE model and a flash simulator) and a panel simulator, then
 * the sandbox's argv and the starter command wrapped around it. It runs the starter to its end,
 * then reads the simulators' results and the captures in out/ into a RunResult. The steps share
 * the Run struct and must go in that order, since later ones read paths and options set by earlier
 * ones. On a thrown harness error, the destructors of Helpers, the simulator objects and
 * ScratchDir stop processes, unmount and remove the folder.
 */
#include "device_run.h"

#include "flash_sim_process.h"
#include "power_cut_fs_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace e2e
{

namespace
{

[[noreturn]] void harness_error(const std::string &msg)
{
    // Thrown rather than exiting, so that destructors of the run in progress stop its processes
    // while the stack unwinds.
    throw std::runtime_error("e2e harness: " + msg);
}

double now_s()
{
    // The monotonic clock keeps deadlines unaffected by changes to the wall clock.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_ms(int ms)
{
    // For example, 1500 ms gives {1 s, 500000000 ns}; nanosleep writes the remaining time back
    // into ts, so after an interruption the loop sleeps only the rest.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string dir_of(const std::string &path)
{
    // "a/b/c" gives "a/b", "/x" gives "/", and a bare "x" gives ".".
    size_t k = path.rfind('/');
    return k == std::string::npos ? "." : (k == 0 ? "/" : path.substr(0, k));
}

// How a wait for a child process ended.
enum class Waited {
    Ended,   // the child ended: its status is in *status
    Running, // still running at the deadline
    Failed,  // waitpid failed (errno says why): no status to read
};

// Waits for pid until the deadline.
Waited wait_until(pid_t pid, double deadline, int *status)
{
    for (;;) {
        // WNOHANG makes this a poll: 0 means still running, and *status is filled only when pid
        // itself is returned.
        pid_t w = waitpid(pid, status, WNOHANG);
        if (w == pid)
            return Waited::Ended;
        // An interrupted waitpid is retried; any other failure, such as ECHILD for a process
        // already reaped, ends the wait.
        if (w < 0 && errno != EINTR)
            return Waited::Failed;
        if (now_s() >= deadline)
            return Waited::Running;
        // Polling every 10 ms, so an end is noticed up to about 10 ms late.
        sleep_ms(10);
    }
}

// Ends a helper process: SIGTERM, a grace period, then SIGKILL. Ended with
// *status set, or Failed when the process could not be waited for.
Waited stop_process(pid_t pid, double grace_s, int *status)
{
    // The result of kill is not checked; a process that has already ended is still reaped by the
    // wait that follows.
    kill(pid, SIGTERM);
    Waited w = wait_until(pid, now_s() + grace_s, status);
    if (w == Waited::Running) {
        kill(pid, SIGKILL);
        // After SIGKILL, waits up to 10 s more for the kernel to end it.
        w = wait_until(pid, now_s() + 10, status);
    }
    if (w == Waited::Running) {
        // ETIMEDOUT is set so callers that print strerror(errno) give a reason.
        errno = ETIMEDOUT; // not even SIGKILL ended it
        return Waited::Failed;
    }
    return w;
}

// stop_process where a failure can only be reported (destructors).
void stop_quietly(pid_t pid, double grace_s)
{
    int st;
    if (stop_process(pid, grace_s, &st) == Waited::Failed)
        fprintf(stderr, "e2e harness: cannot wait for process %d: %s\n", static_cast<int>(pid), strerror(errno));
}

using testutil::is_mount_point;

void unmount_fuse(const std::string &path)
{
    // Paths that were never mounted, for instance because the simulator failed to start, are
    // skipped.
    if (!is_mount_point(path))
        return;
    // -z detaches lazily, so a mount still in use does not block the unmount; the tool's output is
    // discarded.
    pid_t pid = testutil::spawn({"/usr/bin/fusermount3", "-u", "-z", path}, "/dev/null", "/dev/null");
    int st;
    Waited w = wait_until(pid, now_s() + 10, &st);
    // A grace of 0 sends SIGTERM, polls once, then goes straight to SIGKILL.
    if (w == Waited::Running)
        stop_quietly(pid, 0);
    else if (w == Waited::Failed)
        fprintf(stderr, "e2e harness: cannot wait for fusermount3: %s\n", strerror(errno));
}

struct ScratchDir {
    std::string path;
    std::vector<std::string> fuse_mounts;
    ~ScratchDir()
    {
        // Unmounts before any removal so that remove_all cannot descend into a simulator's file
        // system.
        for (const std::string &m : fuse_mounts)
            unmount_fuse(m);
        const char *keep = getenv("KEEP_E2E");
        // With KEEP_E2E=1 the folder stays for inspection; the mounts are still released.
        if (keep && strcmp(keep, "1") == 0) {
            fprintf(stderr, "e2e: kept %s\n", path.c_str());
            return;
        }
        // A lazy unmount can leave the mount point visible for a while; then the whole folder is
        // left rather than removed.
        for (const std::string &m : fuse_mounts)
            if (is_mount_point(m))
                return; // never walk into a live mount
        std::error_code ec;
        // The error_code overload keeps remove_all from throwing inside a destructor.
        fs::remove_all(path, ec);
    }
};

// The simulator processes of one run; stopped on every path.
struct Helpers {
    pid_t panel = -1, starter = -1;
    ~Helpers()
    {
        // Stops the starter before the panel simulator, each with a 5 s grace, and clears the pid
        // so it is not signalled twice.
        for (pid_t *p : {&starter, &panel})
            if (*p > 0) {
                stop_quietly(*p, 5);
                *p = -1;
            }
    }
};

// Polls every 5 ms for up to 15 s; if the owner process ends first, or the time runs out, the
// error carries the owner's log.
void wait_for_file(const std::string &path, pid_t owner, const std::string &what, const std::string &log)
{
    double deadline = now_s() + 15;
    for (;;) {
        if (access(path.c_str(), F_OK) == 0)
            return;
        int st;
        pid_t w = waitpid(owner, &st, WNOHANG);
        if (w == owner)
            harness_error(what + " ended before it was ready: " + read_file(log));
        if (w < 0 && errno != EINTR)
            harness_error("waitpid " + what + ": " + strerror(errno));
        if (now_s() > deadline)
            harness_error(what + " not ready after 15 s: " + read_file(log));
        sleep_ms(5);
    }
}

// Walks root recursively and keys each entry by its path relative to root, such as "a/b". A folder
// that cannot be opened yields no entries, and entries that vanish before lstat are skipped.
void collect_mnt(const std::string &root, const std::string &rel, std::map<std::string, MntEntry> &out)
{
    std::error_code ec;
    const std::string dir = rel.empty() ? root : std::string(root).append("/").append(rel);
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        std::string r = rel.empty() ? name : std::string(rel).append("/").append(name);
        std::string full = std::string(root).append("/").append(r);
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        MntEntry m;
        // Keeps the permission bits with setuid, setgid and sticky; the file type goes into m.type
        // instead.
        m.mode = st.st_mode & 07777;
        m.uid = st.st_uid;
        m.gid = st.st_gid;
        if (S_ISDIR(st.st_mode)) {
            m.type = 'd';
            // A directory is recorded before its contents are walked.
            out[r] = m;
            collect_mnt(root, r, out);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            m.type = 'l';
            char buf[4096];
            // readlink does not NUL-terminate, so exactly n bytes are copied; a failure leaves
            // data empty and targets over 4096 bytes are cut.
            ssize_t n = readlink(full.c_str(), buf, sizeof buf);
            if (n > 0)
                m.data.assign(buf, static_cast<size_t>(n));
        } else if (S_ISREG(st.st_mode)) {
            m.type = 'f';
            m.data = read_file(full);
        } else {
            m.type = '?';
        }
        out[r] = m;
    }
}

// Reads lines like "port 1 frames=3 bad=0 termios cflag=0x8bd": frames becomes 3, fields gets
// frames="3" and bad="0", and termios gets cflag=0x8bd. Every key=value after the word "termios"
// goes only to the termios map, parsed with base 0 so hex and octal work. Words without '=' are
// skipped. Several lines for one port merge into one entry, later keys overwriting earlier ones.
void parse_panel_report(const std::string &text, std::map<int, PortReport> &out)
{
    for (const std::string &line : lines(text)) {
        std::istringstream in(line);
        std::string word;
        int port;
        if (!(in >> word) || word != "port" || !(in >> port))
            continue;
        PortReport &p = out[port];
        bool termios = false;
        while (in >> word) {
            if (word == "termios") {
                termios = true;
                continue;
            }
            size_t eq = word.find('=');
            if (eq == std::string::npos)
                continue;
            std::string k = word.substr(0, eq), v = word.substr(eq + 1);
            if (termios) {
                p.termios[k] = strtol(v.c_str(), nullptr, 0);
                continue;
            }
            p.fields[k] = v;
            // Base 10; a value that is not a number counts as 0.
            long n = strtol(v.c_str(), nullptr, 10);
            if (k == "frames")
                p.frames = static_cast<int>(n);
            else if (k == "bad")
                p.bad = static_cast<int>(n);
            else if (k == "bytes")
                p.bytes = static_cast<int>(n);
        }
    }
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again: "a" to "aa" in "a" gives "aa".
    for (size_t k = s.find(from); k != std::string::npos; k = s.find(from, k + to.size()))
        s.replace(k, from.size(), to);
    return s;
}

// One run's scratch paths, simulators and command lines, built step by step.
struct Run {
    // o and r are references, so a Run must not outlive the options and the result; run_device
    // keeps all three on its stack.
    const RunOptions &o;
    RunResult &r;
    // Also held by RunResult::keep, so the folder lives as long as the result does.
    std::shared_ptr<ScratchDir> scratch;
    std::string d, io, out;           // scratch folder, the sandbox's io bind, captures
    std::string program, image, chan; // argv of the program
    std::string fixture;              // the /mnt/mtd fixture folder, or empty
    std::string panel_dir;
    // Members are destroyed in reverse order, so h, declared after these, stops the starter and
    // panel before the simulators go.
    std::optional<testutil::FlashSimProcess> flash_sim; // outlives the helpers below
    std::optional<testutil::PowerCutFsProcess> model;   // the same
    Helpers h;
    // The sandbox argv begins with its binary; add appends option and value pairs after it.
    std::vector<std::string> sandbox = {SANDBOX_BIN};

    Run(const RunOptions &opts, RunResult &result) : o(opts), r(result) {}
    void add(const std::string &option, const std::string &value)
    {
        sandbox.push_back(option);
        sandbox.push_back(value);
    }
};

// The scratch folder with io/ (bound into the sandbox) and out/ (captures).
void make_scratch(Run &run)
{
    run.scratch = std::make_shared<ScratchDir>();
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created path.
    char tmpl[] = "/tmp/e2e.XXXXXX";
    if (!mkdtemp(tmpl))
        harness_error(std::string("mkdtemp: ") + strerror(errno));
    run.scratch->path = tmpl;
    // Widens mkdtemp's 0700 to 0755; the result of chmod is not checked.
    chmod(tmpl, 0755);
    run.r.keep = run.scratch;
    run.r.dir = run.d = run.scratch->path;
    run.io = run.d + "/io";
    run.out = run.d + "/out";
    fs::create_directories(run.io);
    fs::create_directories(run.out);

    run.program = run.o.program.empty() ? std::string(UPDATER_BIN) : run.o.program;
    run.image = run.io + "/image.bin";
    run.chan = run.io + "/chan";
    // The image file is written when there are contents, or when no image_arg names another path;
    // empty contents with an image_arg write no file.
    if (!run.o.image.empty() || !run.o.image_arg)
        write_file(run.image, std::string(run.o.image.begin(), run.o.image.end()), 0644);
}

// The flash file system fixture: files, modes and links under <scratch>/fixture.
void write_fixture(Run &run)
{
    const RunOptions &o = run.o;
    // A fixture folder is made when there is something to put in it, or for the power-cut model,
    // which is given run.fixture as its start.
    if (o.mtd_fixture.empty() && o.mtd_fixture_files.empty() && o.mtd_fixture_links.empty() && !o.power_cut_model)
        return;
    run.fixture = run.d + "/fixture";
    fs::create_directories(run.fixture);
    // Entries of mtd_fixture get mode 0644 and win over an mtd_fixture_files entry of the same
    // name.
    std::map<std::string, FixtureFile> all = o.mtd_fixture_files;
    for (const auto &kv : o.mtd_fixture)
        all[kv.first] = FixtureFile{kv.second, 0644};
    for (const auto &kv : all) {
        std::string p = run.fixture + "/" + kv.first;
        // Creates parent folders for nested names such as "etc/conf/a".
        fs::create_directories(dir_of(p));
        write_file(p, kv.second.content, kv.second.mode);
    }
    for (const auto &kv : o.mtd_fixture_links) {
        std::string p = run.fixture + "/" + kv.first;
        fs::create_directories(dir_of(p));
        // Links are made after the files; create_symlink throws if the path already exists, and
        // the target is stored as given, unresolved.
        fs::create_symlink(kv.second, p);
    }
}

// The power-cut model as the device's /mnt/mtd, and the flash simulator.
void start_storage(Run &run)
{
    if (run.o.power_cut_model) {
        // The mount is registered before the model starts, so ScratchDir unmounts it even if
        // starting throws.
        run.scratch->fuse_mounts.push_back(run.d + "/model");
        run.model.emplace(run.d, run.fixture, run.out + "/power_cut.trace", run.o.power_cut_fail_fsync);
        run.add("--bind", run.model->mount() + ":/mnt/mtd");
    }
    const testutil::UbiLayout ubi{run.o.ubi_attach, run.o.ubi_volumes};
    // Without flash partitions and without a UBI layout, no flash simulator is started.
    if (run.o.flash.empty() && ubi.empty())
        return;
    run.scratch->fuse_mounts.push_back(run.d + "/flash");
    std::vector<std::string> init;
    // Each pair becomes the two arguments "--init part=file".
    for (const auto &[part, file] : run.o.flash_init) {
        init.push_back("--init");
        std::string spec = part;
        spec += "=";
        spec += file;
        init.push_back(spec);
    }
    run.flash_sim.emplace(run.d, run.o.flash, ubi, init);
    // Control lines are applied before the sandbox starts; a refused line is a harness error.
    for (const std::string &line : run.o.flash_control)
        if (!run.flash_sim->control(line))
            harness_error("flash control \"" + line + "\" refused");
    // Each partition, then each UBI volume node, is exposed to the sandbox as --dev
    // name=host-path.
    for (const FlashPart &p : run.o.flash)
        run.add("--dev", p.name + "=" + run.flash_sim->path(p.name));
    for (const UbiVolume &v : run.o.ubi_volumes)
        run.add("--dev", v.node + "=" + run.flash_sim->path(v.node));
    // The sysfs tree is passed only when UBI is attached and ubi_sysfs is asked for.
    if (!run.o.ubi_attach.empty() && run.o.ubi_sysfs)
        run.add("--sysfs", run.flash_sim->sysfs());
}

void start_panel_sim(Run &run)
{
    run.panel_dir = run.d + "/panel";
    if (run.o.panel_ports.empty())
        return;
    fs::create_directories(run.panel_dir);
    std::vector<std::string> argv = {PANEL_SIM_BIN, "--dir", run.panel_dir};
    for (int port : run.o.panel_ports) {
        argv.push_back("--port");
        argv.push_back(std::to_string(port));
    }
    // Standard output and standard error share one log, which wait_for_file quotes on failure.
    run.h.panel = testutil::spawn(argv, run.d + "/panel_sim.log", run.d + "/panel_sim.log");
    // The ports file is read only after "ready" exists.
    wait_for_file(run.panel_dir + "/ready", run.h.panel, "panel_sim", run.d + "/panel_sim.log");
    for (const std::string &line : lines(read_file(run.panel_dir + "/ports"))) {
        std::istringstream in(line);
        int port;
        std::string slave;
        // Each line "port slave" becomes a device: "2 /dev/pts/5" gives "ttyAMA2=/dev/pts/5";
        // malformed lines are skipped.
        if (in >> port >> slave)
            run.add("--dev", "ttyAMA" + std::to_string(port) + "=" + slave);
    }
}

// updater_sandbox's --plant value for one plant; the contents or the link's
// target go through a host file in <scratch>/plants.
std::string plant_option(Run &run, const Plant &p, size_t index)
{
    char head[64];
    // The head is kind, octal mode, uid and gid, each ending in ':': kind 'f', mode 0644, uid 0,
    // gid 0 gives "f:644:0:0:".
    snprintf(head, sizeof head, "%c:%o:%u:%u:", p.kind, p.mode & 07777, p.uid, p.gid);
    std::string value = head + p.path;
    if (p.kind == 'f' || p.kind == 'l') {
        // The plant's index in the list keeps host files of several plants apart.
        const std::string file = run.d + "/plants/" + std::to_string(index);
        fs::create_directories(run.d + "/plants");
        write_file(file, p.data, 0644);
        value += "=" + file;
    }
    return value;
}

// The sandbox's options and the program's command line after them.
void sandbox_command(Run &run)
{
    const RunOptions &o = run.o;
    // Without a console capture the sandbox gets --no-console and out/console is never written.
    if (o.console)
        run.add("--console", run.out + "/console");
    else
        run.sandbox.push_back("--no-console");
    run.add("--output", run.out + "/output");
    run.add("--pause-log", run.out + "/pauses");
    run.add("--pause-lib", PAUSE_LIB);
    run.add("--pause-scale", std::to_string(o.pause_scale));
    run.add("--drop-caches", run.out + "/drop_caches");
    run.add("--mnt-out", run.out + "/mnt");
    run.add("--bind", run.io);
    // The program's folder is bound read-only, so the program runs under its host path.
    run.add("--ro-bind", dir_of(run.program));
    run.add("--timeout", std::to_string(o.timeout_s));
    if (!run.fixture.empty())
        run.add("--mtd-fixture", run.fixture);
    if (o.mtd_readonly)
        run.sandbox.push_back("--mtd-readonly");
    if (o.device_key_unreadable || o.device_key) {
        // The unreadable key is a directory: it opens, but reading it fails.
        const std::string key = run.d + "/device_key";
        if (o.device_key_unreadable)
            fs::create_directory(key);
        else
            write_file(key, *o.device_key, 0644);
        run.add("--device-key", key);
    }
    if (o.mtd_size)
        run.add("--mtd-size", std::to_string(o.mtd_size));
    for (size_t k = 0; k < o.plants.size(); ++k)
        run.add("--plant", plant_option(run, o.plants[k], k));
    for (const std::string &e : o.env)
        run.add("--env", e);
    // sandbox_args come last among the options, just before "--" and the program.
    for (const std::string &a : o.sandbox_args)
        run.sandbox.push_back(a);
    run.sandbox.push_back("--");
    run.sandbox.push_back(run.program);
    // An override replaces both default arguments; {image} and {fifo} in it become the image and
    // channel paths.
    if (o.argv_override) {
        for (const std::string &a : *o.argv_override)
            run.sandbox.push_back(replace_all(replace_all(a, "{image}", run.image), "{fifo}", run.chan));
    } else {
        run.sandbox.push_back(o.image_arg ? *o.image_arg : run.image);
        run.sandbox.push_back(run.chan);
    }
}

// The starter around the sandbox; the command is also kept in <scratch>/command.
std::vector<std::string> starter_command(Run &run)
{
    const RunOptions &o = run.o;
    std::vector<std::string> starter = {STARTER_BIN, "--fifo", run.chan, "--values", run.out + "/values", "--plain"};
    // A missing or regular-file channel stops the starter from making the fifo or reading it; in
    // the regular-file case an empty file takes the fifo's place.
    if (o.channel_missing || o.channel_regular_file) {
        starter.push_back("--no-fifo");
        starter.push_back("--no-read");
        if (o.channel_regular_file)
            write_file(run.chan, "", 0666);
    } else if (o.reader == RunOptions::Reader::NeverOpen) {
        starter.push_back("--no-read");
    } else if (o.reader == RunOptions::Reader::CloseAfter) {
        starter.push_back("--close-after");
        starter.push_back(std::to_string(o.close_after));
    }
    starter.push_back("--");
    starter.insert(starter.end(), run.sandbox.begin(), run.sandbox.end());
    // One argument per line, for reruns and inspection by hand.
    std::string text;
    for (const std::string &a : starter)
        text += a + "\n";
    write_file(run.d + "/command", text, 0644);
    return starter;
}

// Runs the starter to its end (stopped after the sandbox's time-out and a
// margin); a starter that cannot be waited for is a harness error.
void run_starter(Run &run, const std::vector<std::string> &starter)
{
    run.h.starter = testutil::spawn(starter, run.out + "/starter.out", run.out + "/starter.err");
    int st = 0;
    // Waits the sandbox's own time-out plus a 30 s margin, then stops the starter with a 15 s
    // grace.
    Waited w = wait_until(run.h.starter, now_s() + run.o.timeout_s + 30, &st);
    if (w == Waited::Running)
        w = stop_process(run.h.starter, 15, &st);
    if (w == Waited::Failed)
        harness_error(std::string("waitpid starter: ") + strerror(errno));
    // Cleared because the starter is reaped, so Helpers will not signal its pid again.
    run.h.starter = -1;
    // Shell convention for signals: a starter ended by SIGKILL (9) gives 137.
    run.r.starter_exit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Flash contents and statistics while the simulator still serves them, the
// model's trace and the panel's report; every simulator is stopped.
void collect_simulators(Run &run)
{
    RunResult &r = run.r;
    // Contents are read while the simulator still serves them, before it is stopped.
    if (run.flash_sim) {
        for (const FlashPart &p : run.o.flash)
            r.flash[p.name] = run.flash_sim->contents(p.name);
        // The releases of the device's last files reach the simulator after
        // the sandbox has ended; the statistics are taken once they are in,
        // before the harness's own reads of the volumes.
        if (!run.o.ubi_volumes.empty() && !run.flash_sim->wait_volumes_closed(10))
            fprintf(stderr, "e2e harness: a UBI volume is still open after the run\n");
        r.flash_stats = run.flash_sim->stats_text();
        const std::map<std::string, testutil::FlashStats> vols = testutil::parse_stats_lines(r.flash_stats, "vol");
        for (const UbiVolume &v : run.o.ubi_volumes) {
            UbiVolumeResult &u = r.ubi[v.node];
            // A volume absent from the statistics keeps default stats.
            if (vols.count(v.node))
                u.stats = vols.at(v.node);
            u.read_errno = run.flash_sim->read_volume(v.node, u.contents);
            u.lebs = run.flash_sim->lebs(v.node);
        }
        if (!run.flash_sim->stop())
            harness_error(std::string("waitpid flash_sim: ") + strerror(errno));
        // Dropping the object after stop leaves nothing for the destructor to stop again.
        run.flash_sim.reset();
    }
    if (run.model) {
        if (!run.model->stop())
            harness_error(std::string("waitpid power_cut_fs: ") + strerror(errno));
        // The trace is read after the model has stopped.
        r.power_cut_trace = run.model->trace();
    }
    if (run.h.panel > 0) {
        int st;
        Waited w = stop_process(run.h.panel, 5, &st);
        // Cleared before the check so that Helpers does not stop it again if the error is thrown.
        run.h.panel = -1;
        if (w == Waited::Failed)
            harness_error(std::string("waitpid panel_sim: ") + strerror(errno));
        // The report is read after the simulator has ended.
        r.panel_report = read_file(run.panel_dir + "/report");
        parse_panel_report(r.panel_report, r.panel);
    }
}

// The captures of out/: console, output, progress values, pauses, the
// launcher's status and the device's /mnt.
void collect_captures(Run &run)
{
    RunResult &r = run.r;
    const std::string &out = run.out;
    r.console = read_file(out + "/console");
    r.output = read_file(out + "/output");
    r.starter_output = read_file(out + "/starter.out");
    r.sandbox_stderr = read_file(out + "/starter.err");
    r.drop_caches = read_file(out + "/drop_caches");
    if (run.o.channel_regular_file)
        r.channel_file = read_file(run.chan);
    for (const std::string &line : lines(read_file(out + "/values"))) {
        // One integer per line with "eof" marking the end; empty lines are skipped and a line that
        // is not a number counts as 0.
        if (line == "eof")
            r.eof = true;
        else if (!line.empty())
            r.values.push_back(static_cast<int32_t>(strtol(line.c_str(), nullptr, 10)));
    }
    for (const std::string &line : lines(read_file(out + "/pauses"))) {
        std::istringstream in(line);
        std::string fn;
        long long us;
        // Each line is a function name and microseconds; lines without both are skipped.
        if (in >> fn >> us)
            r.pauses.emplace_back(fn, us);
    }
    for (const std::string &line : lines(r.sandbox_stderr))
        if (line.compare(0, 9, "sandbox: ") == 0)
            r.sandbox_status = line.substr(9);
    for (const std::string &line : lines(r.starter_output))
        if (line.compare(0, 22, "starter: command exit ") == 0)
            r.sandbox_exit = atoi(line.c_str() + 22);
    r.restarted = r.sandbox_status == "restarted";
    r.mnt_dir = out + "/mnt";
    collect_mnt(r.mnt_dir, "", r.mnt);
}

} // namespace

// ---------------------------------------------------------------------------

RunResult run_device(const RunOptions &o)
{
    // Each step depends on those before: the model needs run.fixture, storage and the panel add
    // options before sandbox_command appends "--" and the program, starter_command copies the
    // finished sandbox argv, and simulator results are read before the captures.
    RunResult r;
    Run run(o, r);
    make_scratch(run);
    write_fixture(run);
    start_storage(run);
    start_panel_sim(run);
    sandbox_command(run);
    run_starter(run, starter_command(run));
    collect_simulators(run);
    collect_captures(run);
    return r;
}

std::optional<std::string> RunResult::mnt_file(const std::string &rel) const
{
    auto it = mnt.find(rel);
    // Only regular files: directories, links and missing paths give nullopt.
    if (it == mnt.end() || it->second.type != 'f')
        return std::nullopt;
    return it->second.data;
}

std::string RunResult::describe() const
{
    std::ostringstream s;
    s << "--- run in " << dir << "\n";
    s << "sandbox: " << sandbox_status << " (launcher exit " << sandbox_exit << "), starter exit " << starter_exit
      << "\n";
    s << "values:";
    for (int32_t v : values)
        s << " " << v;
    s << (eof ? " eof" : "") << "\n";
    s << "pauses:";
    for (const auto &p : pauses)
        s << " " << p.first << "=" << p.second;
    s << "\n--- launcher stderr:\n" << sandbox_stderr;
    // Keeps the last 3000 characters, marked with a leading "...".
    auto tail = [](const std::string &t) { return t.size() > 3000 ? "..." + t.substr(t.size() - 3000) : t; };
    s << "--- console:\n" << tail(console) << "\n--- output:\n" << tail(output) << "\n";
    return s.str();
}

// ---------------------------------------------------------------------------

int count_of(const std::string &text, const std::string &needle)
{
    return static_cast<int>(testutil::count_of(text, needle));
}

std::vector<double> pause_seconds(const RunResult &r)
{
    std::vector<double> out;
    for (const auto &p : r.pauses)
        out.push_back(static_cast<double>(p.second) / 1e6);
    return out;
}

std::vector<std::string> pause_lines(const RunResult &r)
{
    std::vector<std::string> out;
    for (const auto &p : r.pauses)
        out.push_back(p.first + " " + std::to_string(p.second));
    return out;
}

std::vector<uint8_t> to_bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace e2e
