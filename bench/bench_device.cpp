// The benchmark drivers' shared part (bench_device.h).
#include "bench_device.h"

#include "test_util.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <stdexcept>

namespace benchdev
{

// Shared helpers for the benchmark drivers, with Sandbox::run at the centre. It builds an
// updater_sandbox command line, spawns it, and loops until the launcher exits or 180 s pass. Each
// pass reads the FIFO, cuts it into 4-byte little-endian values and stamps each with now_s, and
// may call MemorySampler::sample. The sampler finds its process by walking parent links that
// process_table parses from /proc/PID/stat, then keeps the peak kb_field values. proc_file turns
// read errors into empty text, so a process that ended mid-read just lacks its fields; hard errors
// go through fail as std::runtime_error.
void fail(const std::string &msg)
{
    throw std::runtime_error(msg);
}

namespace
{

// A /proc file of a process that may end while it is read (the read then
// fails with ESRCH, which the stream library throws): empty then.
std::string proc_file(const std::string &path)
{
    try {
        return testutil::read_file(path);
    } catch (const std::exception &) {
        return std::string();
    }
}

struct ProcEntry {
    pid_t ppid;
    std::string comm;
};

std::map<pid_t, ProcEntry> process_table()
{
    std::map<pid_t, ProcEntry> out;
    // Without /proc the table is empty and find_descendant returns -1.
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Only wholly numeric, positive names are processes; entries such as "self" are skipped.
        if (!end || *end || pid <= 0)
            continue;
        std::string stat = proc_file("/proc/" + std::string(e->d_name) + "/stat");
        size_t open_paren = stat.find('('), close_paren = stat.rfind(')');
        // rfind is used because comm may itself hold ')'; with "42 (a) b) S 7 ..." comm is "a) b",
        // and close_paren + 4 lands on "7" past ") S ".
        if (open_paren == std::string::npos || close_paren == std::string::npos || close_paren + 4 > stat.size())
            continue;
        ProcEntry p;
        p.comm = stat.substr(open_paren + 1, close_paren - open_paren - 1);
        // after ") ": the state, then the parent's PID
        p.ppid = static_cast<pid_t>(strtol(stat.c_str() + close_paren + 4, nullptr, 10));
        out[static_cast<pid_t>(pid)] = p;
    }
    closedir(d);
    return out;
}

// The descendant of root named comm, or -1 (the lowest PID of several: the
// updater before the child it forks for the bootloader environment).
pid_t find_descendant(pid_t root, const std::string &comm)
{
    std::map<pid_t, ProcEntry> table = process_table();
    for (const auto &kv : table) {
        if (kv.second.comm != comm)
            continue;
        pid_t p = kv.second.ppid;
        // The walk stops at PID 1 or 0, and the cap of 16 bounds it should parent links loop.
        for (int depth = 0; depth < 16 && p > 1; ++depth) {
            if (p == root)
                return kv.first;
            auto it = table.find(p);
            // A parent missing from the table (it ended between reads) drops this candidate.
            if (it == table.end())
                break;
            p = it->second.ppid;
        }
    }
    return -1;
}

// A "Name:   N kB" field of a /proc file; -1 when absent.
long kb_field(const std::string &text, const char *name)
{
    size_t k = text.find(name);
    if (k == std::string::npos)
        return -1;
    // Callers pass the name with a leading newline so it matches only at a line start; strtol
    // skips the spaces, stops at " kB", and gives 0 when no digits follow.
    return strtol(text.c_str() + k + strlen(name), nullptr, 10);
}

} // namespace

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // CLOCK_MONOTONIC, so wall-clock changes do not skew differences between stamps.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string dir_of(const std::string &path)
{
    size_t k = path.rfind('/');
    // "a/b/c" gives "a/b", "/x" gives "/", "x" gives ".".
    return k == std::string::npos ? "." : (k == 0 ? "/" : path.substr(0, k));
}

uint32_t le32(const uint8_t *p)
{
    // Bytes 01 02 03 04 give 0x04030201.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // v is a copy, so sorting leaves the caller's order; {3,1,2,5} sorts to 1,2,3,5 and gives
    // (2+3)/2 = 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string fmt(double v, int decimals)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string with_commas(long long n)
{
    std::string s = std::to_string(n);
    // 1234567: k=4 gives "1234,567", then k=1 gives "1,234,567".
    for (int k = static_cast<int>(s.size()) - 3; k > 0; k -= 3)
        s.insert(static_cast<size_t>(k), ",");
    return s;
}

std::string spread(const std::vector<double> &v, int decimals)
{
    if (v.empty())
        return "(none)";
    return "(" + fmt(*std::min_element(v.begin(), v.end()), decimals) + " .. " +
           fmt(*std::max_element(v.begin(), v.end()), decimals) + ")";
}

std::string load_average()
{
    std::string text = proc_file("/proc/loadavg");
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field)
        end = text.find(' ', end + (field ? 1 : 0));
    return end == std::string::npos ? text : text.substr(0, end);
}

std::string run_capture(const std::vector<std::string> &argv, const std::string &scratch, int *status)
{
    // Both streams go to one file under scratch, the same path on every call.
    std::string out = scratch + "/capture.out";
    pid_t pid = testutil::spawn(argv, out, out);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return testutil::read_file(out);
}

void MemorySampler::sample()
{
    // Once gone, the sampler never looks for the process again.
    if (gone)
        return;
    // The program starts after the launcher, so the search repeats on each sample until it
    // appears.
    if (pid < 0) {
        pid = find_descendant(launcher, comm);
        if (pid < 0)
            return;
    }
    std::string base = "/proc/" + std::to_string(pid);
    std::string rollup = proc_file(base + "/smaps_rollup");
    std::string status = proc_file(base + "/status");
    long a = kb_field(rollup, "\nAnonymous:"), r = kb_field(status, "\nRssAnon:");
    if (a < 0 || r < 0) {
        gone = true; // ended (or became a zombie)
        return;
    }
    // Peaks start at -1 and stay there if no sample succeeds.
    anon_kb = std::max(anon_kb, a);
    rss_anon_kb = std::max(rss_anon_kb, r);
    ++samples;
}

DeviceRun Sandbox::run(const std::vector<std::string> &program, const std::string &fifo, const std::string &sample_comm,
                       const std::vector<std::string> &extra)
{
    // The tag numbers each run's capture files, so the second run writes console.2, output.2 and
    // so on.
    const std::string tag = std::to_string(++run_number);
    DeviceRun r;
    std::vector<std::string> argv = {SANDBOX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char *option : {"--console", "--output", "--pause-log", "--drop-caches"}) {
        argv.push_back(option);
        // option + 2 drops the leading "--": "--pause-log" becomes out/pause-log.N.
        argv.push_back(out + "/" + (option + 2) + "." + tag);
    }
    std::vector<std::string> fixed = {"--pause-lib", PAUSE_LIB, "--pause-scale", "1000", "--timeout", "120"};
    argv.insert(argv.end(), fixed.begin(), fixed.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("--");
    argv.insert(argv.end(), program.begin(), program.end());
    // The FIFO exists before the program starts; a failure here throws before anything is spawned.
    if (!fifo.empty() && mkfifo(fifo.c_str(), 0600) != 0)
        fail("mkfifo " + fifo + ": " + strerror(errno));

    const std::string launcher_log = out + "/sandbox." + tag;
    if (getenv("FLASH_BENCH_TRACE")) {
        for (const std::string &a : argv)
            fprintf(stderr, "%s ", a.c_str());
        fprintf(stderr, "\n");
    }
    pid_t launcher = testutil::spawn(argv, launcher_log, launcher_log);
    r.memory.comm = sample_comm;
    r.memory.launcher = launcher;
    const bool sampling = !sample_comm.empty();

    // As the starter does: the read end opened without blocking, so that
    // the writer's blocking open is released at once.
    int fd = fifo.empty() ? -1 : open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string partial;
    bool done = false;
    int st = 0;
    // Beyond the sandbox's own --timeout of 120, so normally the sandbox ends first.
    const double deadline = now_s() + 180;
    while (!done) {
        if (sampling)
            r.memory.sample();
        if (fd >= 0) {
            struct pollfd pf = {fd, POLLIN, 0};
            // While sampling, poll does not wait, so samples stay close together; otherwise it
            // waits up to 50 ms.
            int n = poll(&pf, 1, sampling ? 0 : 50);
            if (n > 0) {
                char buf[4096];
                ssize_t got = read(fd, buf, sizeof buf);
                double t = now_s();
                if (got > 0) {
                    partial.append(buf, static_cast<size_t>(got));
                    // A trailing fragment under 4 bytes stays in partial for the next read; all
                    // values from one read share the stamp t.
                    while (partial.size() >= 4) {
                        r.values.emplace_back(
                            t, static_cast<int32_t>(le32(reinterpret_cast<const uint8_t *>(partial.data()))));
                        partial.erase(0, 4);
                    }
                    // Skipping the exit check while data flows drains the FIFO before the launcher
                    // is reaped.
                    continue;
                }
                if (got == 0) { // the writer's end of file
                    close(fd);
                    fd = -1;
                }
            }
        }
        if (waitpid(launcher, &st, WNOHANG) == launcher)
            done = true;
        else if (now_s() > deadline) {
            // After the deadline the launcher gets SIGTERM and a blocking wait, so st still holds
            // a status.
            kill(launcher, SIGTERM);
            waitpid(launcher, &st, 0);
            done = true;
        } else if (sampling) {
            // 200000 ns, the 0.2 ms between memory samples.
            struct timespec ts = {0, 200000};
            nanosleep(&ts, nullptr);
        } else if (fd < 0) {
            // 10 ms when no FIFO is left to poll.
            struct timespec ts = {0, 10000000};
            nanosleep(&ts, nullptr);
        }
    }
    if (fd >= 0)
        close(fd);
    if (!fifo.empty())
        unlink(fifo.c_str());
    for (const std::string &line : testutil::lines(testutil::read_file(launcher_log)))
        if (line.compare(0, 9, "sandbox: ") == 0)
            r.status = line.substr(9);
    r.output = testutil::read_file(out + "/output." + tag);
    return r;
}

} // namespace benchdev
