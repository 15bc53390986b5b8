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

namespace e2e {

namespace {

[[noreturn]] void harness_error(const std::string &msg)
{
    throw std::runtime_error("e2e harness: " + msg);
}

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string dir_of(const std::string &path)
{
    size_t k = path.rfind('/');
    return k == std::string::npos ? "." : (k == 0 ? "/" : path.substr(0, k));
}

// Starts argv[0] with stdout and stderr going to the given files (empty:
// inherited) and stdin from /dev/null.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out, const std::string &err)
{
    std::vector<char *> av;
    for (const std::string &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        harness_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0)
            dup2(in, 0);
        if (!out.empty()) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                dup2(fd, 1);
        }
        if (!err.empty()) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                dup2(fd, 2);
        }
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        execv(av[0], av.data());
        fprintf(stderr, "cannot run %s: %s\n", av[0], strerror(errno));
        _exit(127);
    }
    return pid;
}

// Waits for pid until the deadline; -1 when it is still running.
int wait_until(pid_t pid, double deadline)
{
    for (;;) {
        int st;
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid)
            return st;
        if (w < 0 && errno != EINTR)
            return 0;
        if (now_s() >= deadline)
            return -1;
        sleep_ms(10);
    }
}

// Ends a helper process: SIGTERM, a grace period, then SIGKILL.
int stop_process(pid_t pid, double grace_s)
{
    kill(pid, SIGTERM);
    int st = wait_until(pid, now_s() + grace_s);
    if (st == -1) {
        kill(pid, SIGKILL);
        st = wait_until(pid, now_s() + 10);
    }
    return st;
}

bool is_mount_point(const std::string &path)
{
    struct stat a, b;
    if (stat(path.c_str(), &a) != 0 || stat(dir_of(path).c_str(), &b) != 0)
        return false;
    return a.st_dev != b.st_dev;
}

void unmount_fuse(const std::string &path)
{
    if (!is_mount_point(path))
        return;
    pid_t pid = spawn({"/usr/bin/fusermount3", "-u", "-z", path}, "/dev/null", "/dev/null");
    if (wait_until(pid, now_s() + 10) == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

struct ScratchDir {
    std::string path;
    std::vector<std::string> fuse_mounts;
    ~ScratchDir()
    {
        for (const std::string &m : fuse_mounts)
            unmount_fuse(m);
        const char *keep = getenv("KEEP_E2E");
        if (keep && strcmp(keep, "1") == 0) {
            fprintf(stderr, "e2e: kept %s\n", path.c_str());
            return;
        }
        for (const std::string &m : fuse_mounts)
            if (is_mount_point(m))
                return;  // never walk into a live mount
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The simulator processes of one run; stopped on every path.
struct Helpers {
    pid_t panel = -1, starter = -1;
    ~Helpers()
    {
        for (pid_t *p : {&starter, &panel})
            if (*p > 0) {
                stop_process(*p, 5);
                *p = -1;
            }
    }
};

void wait_for_file(const std::string &path, pid_t owner, const std::string &what,
                   const std::string &log)
{
    double deadline = now_s() + 15;
    for (;;) {
        if (access(path.c_str(), F_OK) == 0)
            return;
        int st;
        if (waitpid(owner, &st, WNOHANG) == owner)
            harness_error(what + " ended before it was ready: " + read_file(log));
        if (now_s() > deadline)
            harness_error(what + " not ready after 15 s: " + read_file(log));
        sleep_ms(5);
    }
}

void collect_mnt(const std::string &root, const std::string &rel, std::map<std::string, MntEntry> &out)
{
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(root + (rel.empty() ? "" : "/" + rel), ec)) {
        std::string name = e.path().filename().string();
        std::string r = rel.empty() ? name : rel + "/" + name;
        std::string full = root + "/" + r;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        MntEntry m;
        m.mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            m.type = 'd';
            out[r] = m;
            collect_mnt(root, r, out);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            m.type = 'l';
            char buf[4096];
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
    for (size_t k = s.find(from); k != std::string::npos; k = s.find(from, k + to.size()))
        s.replace(k, from.size(), to);
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------

RunResult run_device(const RunOptions &o)
{
    RunResult r;
    auto scratch = std::make_shared<ScratchDir>();
    {
        char tmpl[] = "/tmp/e2e.XXXXXX";
        if (!mkdtemp(tmpl))
            harness_error(std::string("mkdtemp: ") + strerror(errno));
        scratch->path = tmpl;
        chmod(tmpl, 0755);
    }
    r.keep = scratch;
    r.dir = scratch->path;
    const std::string d = scratch->path;
    const std::string io = d + "/io", out = d + "/out";
    fs::create_directories(io);
    fs::create_directories(out);

    const std::string program = o.program.empty() ? std::string(UPDATER_BIN) : o.program;
    const std::string image = io + "/image.bin";
    const std::string chan = io + "/chan";
    if (!o.image.empty() || !o.image_arg)
        write_file(image, std::string(o.image.begin(), o.image.end()));

    // The flash file system fixture.
    std::string fixture;
    if (!o.mtd_fixture.empty() || !o.mtd_fixture_files.empty() || !o.mtd_fixture_links.empty() ||
        o.power_cut_model) {
        fixture = d + "/fixture";
        fs::create_directories(fixture);
        std::map<std::string, FixtureFile> all = o.mtd_fixture_files;
        for (const auto &kv : o.mtd_fixture)
            all[kv.first] = FixtureFile{kv.second, 0644};
        for (const auto &kv : all) {
            std::string p = fixture + "/" + kv.first;
            fs::create_directories(dir_of(p));
            write_file(p, kv.second.content, kv.second.mode);
        }
        for (const auto &kv : o.mtd_fixture_links) {
            std::string p = fixture + "/" + kv.first;
            fs::create_directories(dir_of(p));
            fs::create_symlink(kv.second, p);
        }
    }

    std::optional<testutil::FlashSimProcess> flash_sim;  // outlives the helpers below
    std::optional<testutil::PowerCutFsProcess> model;   // the same
    Helpers h;
    std::vector<std::string> sandbox = {SANDBOX_BIN};

    // The power-cut model as the device's /mnt/mtd.
    if (o.power_cut_model) {
        scratch->fuse_mounts.push_back(d + "/model");
        model.emplace(d, fixture, out + "/power_cut.trace", o.power_cut_fail_fsync);
        sandbox.push_back("--bind");
        sandbox.push_back(model->mount() + ":/mnt/mtd");
    }

    // Flash simulator.
    const std::string flash_dir = d + "/flash";
    if (!o.flash.empty()) {
        scratch->fuse_mounts.push_back(flash_dir);
        flash_sim.emplace(d, o.flash);
        for (const std::string &line : o.flash_control)
            if (!flash_sim->control(line))
                harness_error("flash control \"" + line + "\" refused");
        for (const FlashPart &p : o.flash) {
            sandbox.push_back("--dev");
            sandbox.push_back(p.name + "=" + flash_sim->path(p.name));
        }
    }

    // Panel simulator.
    const std::string panel_dir = d + "/panel";
    if (!o.panel_ports.empty()) {
        fs::create_directories(panel_dir);
        std::vector<std::string> argv = {PANEL_SIM_BIN, "--dir", panel_dir};
        for (int port : o.panel_ports) {
            argv.push_back("--port");
            argv.push_back(std::to_string(port));
        }
        h.panel = spawn(argv, d + "/panel_sim.log", d + "/panel_sim.log");
        wait_for_file(panel_dir + "/ready", h.panel, "panel_sim", d + "/panel_sim.log");
        for (const std::string &line : lines(read_file(panel_dir + "/ports"))) {
            std::istringstream in(line);
            int port;
            std::string slave;
            if (in >> port >> slave) {
                sandbox.push_back("--dev");
                sandbox.push_back("ttyAMA" + std::to_string(port) + "=" + slave);
            }
        }
    }

    // The sandbox around the program.
    if (o.console) {
        sandbox.push_back("--console");
        sandbox.push_back(out + "/console");
    } else {
        sandbox.push_back("--no-console");
    }
    for (const std::string &a :
         {std::string("--output"), out + "/output", std::string("--pause-log"), out + "/pauses",
          std::string("--pause-lib"), std::string(PAUSE_LIB), std::string("--pause-scale"),
          std::to_string(o.pause_scale), std::string("--drop-caches"), out + "/drop_caches",
          std::string("--mnt-out"), out + "/mnt", std::string("--bind"), io, std::string("--ro-bind"),
          dir_of(program), std::string("--timeout"), std::to_string(o.timeout_s)})
        sandbox.push_back(a);
    if (!fixture.empty()) {
        sandbox.push_back("--mtd-fixture");
        sandbox.push_back(fixture);
    }
    if (o.mtd_readonly)
        sandbox.push_back("--mtd-readonly");
    if (o.device_key_unreadable || o.device_key) {
        // The unreadable key is a directory: it opens, but reading it fails.
        const std::string key = d + "/device_key";
        if (o.device_key_unreadable)
            fs::create_directory(key);
        else
            write_file(key, *o.device_key, 0644);
        sandbox.push_back("--device-key");
        sandbox.push_back(key);
    }
    if (o.mtd_size) {
        sandbox.push_back("--mtd-size");
        sandbox.push_back(std::to_string(o.mtd_size));
    }
    for (const std::string &e : o.env) {
        sandbox.push_back("--env");
        sandbox.push_back(e);
    }
    for (const std::string &a : o.sandbox_args)
        sandbox.push_back(a);
    sandbox.push_back("--");
    sandbox.push_back(program);
    if (o.argv_override) {
        for (const std::string &a : *o.argv_override)
            sandbox.push_back(replace_all(replace_all(a, "{image}", image), "{fifo}", chan));
    } else {
        sandbox.push_back(o.image_arg ? *o.image_arg : image);
        sandbox.push_back(chan);
    }

    // The starter around the sandbox.
    std::vector<std::string> starter = {STARTER_BIN, "--fifo", chan, "--values", out + "/values", "--plain"};
    if (o.channel_missing || o.channel_regular_file) {
        starter.push_back("--no-fifo");
        starter.push_back("--no-read");
        if (o.channel_regular_file)
            write_file(chan, "", 0666);
    } else if (o.reader == RunOptions::Reader::NeverOpen) {
        starter.push_back("--no-read");
    } else if (o.reader == RunOptions::Reader::CloseAfter) {
        starter.push_back("--close-after");
        starter.push_back(std::to_string(o.close_after));
    }
    starter.push_back("--");
    starter.insert(starter.end(), sandbox.begin(), sandbox.end());
    write_file(d + "/command", [&] {
        std::string s;
        for (const std::string &a : starter)
            s += a + "\n";
        return s;
    }());

    h.starter = spawn(starter, out + "/starter.out", out + "/starter.err");
    int st = wait_until(h.starter, now_s() + o.timeout_s + 30);
    if (st == -1)
        st = stop_process(h.starter, 15);
    h.starter = -1;
    r.starter_exit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);

    // Flash contents and statistics, while the simulator still serves them.
    if (flash_sim) {
        for (const FlashPart &p : o.flash)
            r.flash[p.name] = flash_sim->contents(p.name);
        r.flash_stats = flash_sim->stats_text();
        flash_sim.reset();
    }
    if (model) {
        model->stop();
        r.power_cut_trace = model->trace();
    }
    if (h.panel > 0) {
        stop_process(h.panel, 5);
        h.panel = -1;
        r.panel_report = read_file(panel_dir + "/report");
        parse_panel_report(r.panel_report, r.panel);
    }

    r.console = read_file(out + "/console");
    r.output = read_file(out + "/output");
    r.starter_output = read_file(out + "/starter.out");
    r.sandbox_stderr = read_file(out + "/starter.err");
    r.drop_caches = read_file(out + "/drop_caches");
    if (o.channel_regular_file)
        r.channel_file = read_file(chan);
    for (const std::string &line : lines(read_file(out + "/values"))) {
        if (line == "eof")
            r.eof = true;
        else if (!line.empty())
            r.values.push_back(static_cast<int32_t>(strtol(line.c_str(), nullptr, 10)));
    }
    for (const std::string &line : lines(read_file(out + "/pauses"))) {
        std::istringstream in(line);
        std::string fn;
        long long us;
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
    return r;
}

std::optional<std::string> RunResult::mnt_file(const std::string &rel) const
{
    auto it = mnt.find(rel);
    if (it == mnt.end() || it->second.type != 'f')
        return std::nullopt;
    return it->second.data;
}

std::string RunResult::describe() const
{
    std::ostringstream s;
    s << "--- run in " << dir << "\n";
    s << "sandbox: " << sandbox_status << " (launcher exit " << sandbox_exit << "), starter exit "
      << starter_exit << "\n";
    s << "values:";
    for (int32_t v : values)
        s << " " << v;
    s << (eof ? " eof" : "") << "\n";
    s << "pauses:";
    for (const auto &p : pauses)
        s << " " << p.first << "=" << p.second;
    s << "\n--- launcher stderr:\n" << sandbox_stderr;
    auto tail = [](const std::string &t) {
        return t.size() > 3000 ? "..." + t.substr(t.size() - 3000) : t;
    };
    s << "--- console:\n" << tail(console) << "\n--- output:\n" << tail(output) << "\n";
    return s.str();
}

// ---------------------------------------------------------------------------


void write_file(const std::string &path, const std::string &data, unsigned mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        harness_error("create " + path + ": " + strerror(errno));
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) {
            int e = errno;
            close(fd);
            harness_error("write " + path + ": " + strerror(e));
        }
        off += static_cast<size_t>(n);
    }
    fchmod(fd, static_cast<mode_t>(mode));
    close(fd);
}



bool contains(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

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

}  // namespace e2e
