// flash_bench: the updater's flash writing, memory, signature check and size,
// measured on the simulated device beside yardsticks. `make bench` runs it
// (bench/run.sh builds what it needs first).
//
//   flash_bench [--rounds N] [--nand] [--uclibc PATH] [--uclibc-nosig PATH] [--flashcp PATH]
//
// One flash_sim serves one partition, mtd0 (32 MiB, 64 KiB erase blocks, no
// erase delay): NOR, or with --nand NAND with 2 KiB pages (flash_sim --nand,
// no bad blocks: the updater then asks for bad blocks and ECC figures too). Every program runs inside updater_sandbox
// with that partition at /dev/mtd0, its output on a pseudo-terminal, the pause library preloaded (pauses divided by
// 1000), so all of them pay the same FUSE and terminal costs. Each round runs, one after the other:
//   A  image_updater IMAGE FIFO         an image with one 16 MiB flash block
//   B  flash_loop --verify IMAGE FIFO ...
//                                       the plain loop over the same mapping:
//                                       per erase block MEMERASE, write, the
//                                       same read-back as the updater's,
//                                       fsync, the updater's line and value
//   C  run_timed FILE flashcp DATA /dev/mtd0
//                                       mtd-utils' flashcp, the same 16 MiB
//   D  image_updater with a 1 MiB and a 24 MiB image, its private memory
//      sampled from the host
//   E  verify_bench 5                   the signature check of 30 MiB
// so that machine noise falls on all alike (A B C ... A B C ...). The driver
// reads the FIFO itself and stamps each value with CLOCK_MONOTONIC as it
// arrives.
//
// Figures:
//   A, B  flash writing: the bytes between the first and the last progress
//         value (every erase block but the first) over the time between them
//   C     16 MiB over flashcp's whole run (erase, write, verify), timed
//         inside the sandbox around the process
//   D     the largest "Anonymous:" of /proc/PID/smaps_rollup (RssAnon of
//         /proc/PID/status beside it) over the updater's run, sampled about
//         every 0.2 ms; PID found as the descendant of the sandbox launcher
//         whose command is image_updater
//   E     verify_bench's median, per round
//   F     stripped sizes (strip -o to a scratch file)
// Every run is checked: the sandbox's status, the number of erases and bytes
// the partition saw, the partition's contents, the progress values. A run
// that fails a check stops the benchmark with exit status 1. The aims are
// printed beside the figures; missing them fails nothing.
//
// FLASH_BENCH_TRACE=1 in the environment prints each sandbox command line
// and, for A and B, the time in ms between successive progress values on
// standard error.

#include "flash_sim_process.h"
#include "image_builder.h"
#include "test_util.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kEraseSize = 64 * 1024;
constexpr uint32_t kPartitionSize = 32 * kMiB;
constexpr uint32_t kFlashLen = 16 * kMiB;
constexpr uint32_t kMemSmall = 1 * kMiB, kMemLarge = 24 * kMiB;

struct Options {
    int rounds = 5;
    std::string uclibc, uclibc_nosig;
    std::string flashcp = "/usr/sbin/flashcp";
    bool nand = false;
};

[[noreturn]] void fail(const std::string &msg)
{
    throw std::runtime_error(msg);
}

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

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string dir_of(const std::string &path)
{
    size_t k = path.rfind('/');
    return k == std::string::npos ? "." : (k == 0 ? "/" : path.substr(0, k));
}

uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- images ----

struct BenchImage {
    std::string path;     // the image file
    uint32_t data_offset; // where the flash block's data starts in it
    uint32_t len;         // the flash block's length
    imgbuild::Bytes data; // the flash block's data
};

// An image with one flash block of len pseudo-random bytes for /dev/mtd0 at
// flash offset 0; the data offset read back from the block table.
BenchImage make_image(const std::string &path, uint32_t len, uint32_t seed)
{
    BenchImage b;
    b.path = path;
    b.len = len;
    b.data = imgbuild::pattern(len, seed);
    imgbuild::Image image;
    image.blocks.push_back(imgbuild::flash("/dev/mtd0", b.data, 0));
    imgbuild::Bytes bytes = imgbuild::build(image);
    const uint8_t *tail = bytes.data() + bytes.size() - IMAGE_TAIL_LEN;
    if (le32(tail + 32) < 1 || le32(tail + 48) != SECTION_TYPE_BLOCK_TABLE)
        fail("image builder: no block table entry first in the trailer");
    uint32_t table = le32(tail + 52);
    b.data_offset = le32(bytes.data() + table + 80);
    if (le32(bytes.data() + table + 76) != len || memcmp(bytes.data() + b.data_offset, b.data.data(), len) != 0)
        fail("image builder: the flash block is not where its table says");
    testutil::write_bytes(path, bytes);
    return b;
}

// ---- processes ----

// Runs a host command to its end; its standard output and error.
std::string run_capture(const std::vector<std::string> &argv, const std::string &scratch, int *status)
{
    std::string out = scratch + "/capture.out";
    pid_t pid = testutil::spawn(argv, out, out);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return testutil::read_file(out);
}

// ---- the updater's private memory, from the host ----

struct ProcEntry {
    pid_t ppid;
    std::string comm;
};

std::map<pid_t, ProcEntry> process_table()
{
    std::map<pid_t, ProcEntry> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0)
            continue;
        std::string stat = proc_file("/proc/" + std::string(e->d_name) + "/stat");
        size_t open_paren = stat.find('('), close_paren = stat.rfind(')');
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

// The descendant of root named comm, or -1.
pid_t find_descendant(pid_t root, const std::string &comm)
{
    std::map<pid_t, ProcEntry> table = process_table();
    for (const auto &kv : table) {
        if (kv.second.comm != comm)
            continue;
        pid_t p = kv.second.ppid;
        for (int depth = 0; depth < 16 && p > 1; ++depth) {
            if (p == root)
                return kv.first;
            auto it = table.find(p);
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
    return strtol(text.c_str() + k + strlen(name), nullptr, 10);
}

struct MemorySampler {
    std::string comm;
    pid_t launcher = -1;
    pid_t pid = -1;
    bool gone = false;
    long anon_kb = -1, rss_anon_kb = -1;
    int samples = 0;

    void sample()
    {
        if (gone)
            return;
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
        anon_kb = std::max(anon_kb, a);
        rss_anon_kb = std::max(rss_anon_kb, r);
        ++samples;
    }
};

// ---- one program on the simulated device ----

struct DeviceRun {
    std::vector<std::pair<double, int32_t>> values; // (arrival time, value)
    std::string status;                             // the sandbox's status line
    std::string output;                             // the program's output
    MemorySampler memory;
};

struct Bench {
    Options opt;
    std::string dir, io, out;
    testutil::FlashSimProcess *flash = nullptr;
    int run_number = 0;

    DeviceRun run(const std::vector<std::string> &program, const std::string &fifo, const std::string &sample_comm)
    {
        const std::string tag = std::to_string(++run_number);
        DeviceRun r;
        std::vector<std::string> argv = {SANDBOX_BIN,
                                         "--dev",
                                         "mtd0=" + flash->path("mtd0"),
                                         "--bind",
                                         io,
                                         "--ro-bind",
                                         dir_of(UPDATER_BIN),
                                         "--ro-bind",
                                         dir_of(FLASH_LOOP_BIN),
                                         "--console",
                                         out + "/console." + tag,
                                         "--output",
                                         out + "/output." + tag,
                                         "--pause-lib",
                                         PAUSE_LIB,
                                         "--pause-log",
                                         out + "/pauses." + tag,
                                         "--pause-scale",
                                         "1000",
                                         "--drop-caches",
                                         out + "/drop_caches." + tag,
                                         "--timeout",
                                         "120",
                                         "--"};
        argv.insert(argv.end(), program.begin(), program.end());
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
        const double deadline = now_s() + 180;
        while (!done) {
            if (sampling)
                r.memory.sample();
            if (fd >= 0) {
                struct pollfd pf = {fd, POLLIN, 0};
                int n = poll(&pf, 1, sampling ? 0 : 50);
                if (n > 0) {
                    char buf[4096];
                    ssize_t got = read(fd, buf, sizeof buf);
                    double t = now_s();
                    if (got > 0) {
                        partial.append(buf, static_cast<size_t>(got));
                        while (partial.size() >= 4) {
                            r.values.emplace_back(
                                t, static_cast<int32_t>(le32(reinterpret_cast<const uint8_t *>(partial.data()))));
                            partial.erase(0, 4);
                        }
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
                kill(launcher, SIGTERM);
                waitpid(launcher, &st, 0);
                done = true;
            } else if (sampling) {
                struct timespec ts = {0, 200000};
                nanosleep(&ts, nullptr);
            } else if (fd < 0) {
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

    // The partition was programmed with len bytes and holds the data; with
    // one_erase_per_block, it saw one erase request per erase block (flashcp
    // erases the whole range in one request).
    void check_flash(const std::string &what, const BenchImage &img, const DeviceRun &r,
                     bool one_erase_per_block = true)
    {
        auto stats = flash->stats();
        const testutil::FlashStats &s = stats["mtd0"];
        long blocks = static_cast<long>((img.len + kEraseSize - 1) / kEraseSize);
        std::vector<uint8_t> now = flash->contents("mtd0");
        if ((one_erase_per_block && s.number("erases") != blocks) || s.number("erases") < 1 ||
            s.number("bytes") != static_cast<long>(img.len) || now.size() < img.len ||
            memcmp(now.data(), img.data.data(), img.len) != 0)
            fail(what + ": the partition does not hold the data (erases=" + std::to_string(s.number("erases")) +
                 " bytes=" + std::to_string(s.number("bytes")) + ", sandbox: " + r.status + ")\n" +
                 r.output.substr(0, 2000));
    }

    void reset_flash()
    {
        if (!flash->control("reset-stats"))
            fail("flash_sim refused reset-stats");
    }
};

// Flash writing rate of a run that sent one value per erase block, then 100:
// the erase blocks after the first over the time from the first value to
// the last progress value.
double progress_rate(const std::string &what, const DeviceRun &r, uint32_t len, std::vector<int32_t> *values)
{
    std::vector<std::pair<double, int32_t>> p;
    for (const auto &v : r.values)
        if (v.second >= 0)
            p.push_back(v);
    const size_t blocks = len / kEraseSize;
    if (p.size() != blocks + 1 || p.back().second != 100)
        fail(what + ": " + std::to_string(p.size()) + " progress values, expected " + std::to_string(blocks + 1));
    values->clear();
    for (const auto &v : r.values)
        values->push_back(v.second);
    double took = p.back().first - p.front().first;
    if (getenv("FLASH_BENCH_TRACE")) {
        fprintf(stderr, "%s:", what.c_str());
        for (size_t k = 1; k < p.size(); ++k)
            fprintf(stderr, " %.2f", (p[k].first - p[k - 1].first) * 1e3);
        fprintf(stderr, "\n");
    }
    return static_cast<double>(len - kEraseSize) / kMiB / took;
}

// v with the given number of decimals
std::string fmt(double v, int decimals)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string with_commas(long long n)
{
    std::string s = std::to_string(n);
    for (int k = static_cast<int>(s.size()) - 3; k > 0; k -= 3)
        s.insert(static_cast<size_t>(k), ",");
    return s;
}

// Stripped size of a program, or the reason there is none.
std::string stripped_size(const std::string &path, const std::string &scratch, long long *bytes)
{
    *bytes = -1;
    if (path.empty() || access(path.c_str(), R_OK) != 0)
        return "not built";
    std::string target = scratch + "/stripped";
    int status;
    std::string text = run_capture({"/usr/bin/strip", "-o", target, path}, scratch, &status);
    struct stat st;
    if (status != 0 || stat(target.c_str(), &st) != 0)
        return "strip failed: " + text;
    *bytes = st.st_size;
    unlink(target.c_str());
    return with_commas(*bytes) + " bytes";
}

void usage(FILE *to)
{
    fprintf(to, "usage: flash_bench [--rounds N] [--nand] [--uclibc PATH] [--uclibc-nosig PATH] [--flashcp PATH]\n"
                "  --rounds N           rounds of A B C D E (default 5, 1..99)\n"
                "  --nand               the partition is NAND flash with 2 KiB pages\n"
                "  --uclibc PATH        image_updater_uclibc (signed images) whose stripped size to show\n"
                "  --uclibc-nosig PATH  image_updater_uclibc built with -DUPDATER_SIGNATURES=OFF\n"
                "  --flashcp PATH       mtd-utils' flashcp (default /usr/sbin/flashcp)\n"
                "Runs the updater, a plain erase/write/fsync loop and flashcp on the simulated device,\n"
                "interleaved, and prints their flash writing rates, the updater's private memory, the\n"
                "signature check's time and the programs' stripped sizes.\n");
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        }
        if (a == "--nand") {
            o.nand = true;
            continue;
        }
        if (i + 1 >= argc || (a != "--rounds" && a != "--uclibc" && a != "--uclibc-nosig" && a != "--flashcp")) {
            fprintf(stderr, "flash_bench: %s %s\n", a.c_str(), i + 1 >= argc ? "needs a value" : "is no option");
            usage(stderr);
            exit(2);
        }
        std::string v = argv[++i];
        if (a == "--rounds") {
            char *end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            if (!end || *end || n < 1 || n > 99) {
                fprintf(stderr, "flash_bench: --rounds wants 1..99: %s\n", v.c_str());
                exit(2);
            }
            o.rounds = static_cast<int>(n);
        } else if (a == "--uclibc") {
            o.uclibc = v;
        } else if (a == "--uclibc-nosig") {
            o.uclibc_nosig = v;
        } else {
            o.flashcp = v;
        }
    }
    return o;
}

std::string mark(bool ok)
{
    return ok ? "met" : "MISSED";
}

int run_bench(const Options &opt)
{
    if (access(opt.flashcp.c_str(), X_OK) != 0)
        fail(opt.flashcp + ": " + strerror(errno) + " (install mtd-utils)");
    testutil::TempDir scratch;
    Bench b;
    b.opt = opt;
    b.dir = scratch.path();
    b.io = b.dir + "/io";
    b.out = b.dir + "/out";
    mkdir(b.io.c_str(), 0755);
    mkdir(b.out.c_str(), 0755);

    BenchImage big = make_image(b.io + "/image.bin", kFlashLen, 1);
    BenchImage small_img = make_image(b.io + "/mem-1.bin", kMemSmall, 2);
    BenchImage large_img = make_image(b.io + "/mem-24.bin", kMemLarge, 3);
    testutil::write_bytes(b.io + "/data.bin", big.data);

    testutil::FlashSimProcess flash(b.dir, {{"mtd0", kPartitionSize, kEraseSize, 0xFF, opt.nand ? 2048u : 0u}});
    b.flash = &flash;

    std::vector<double> rate_updater, rate_loop, rate_flashcp, ratio_loop, ratio_flashcp, verify_ms;
    long anon_small = -1, anon_large = -1, rss_small = -1, rss_large = -1;
    std::string verify_line;
    const std::string fifo = b.io + "/chan";

    printf("flash_bench: %d rounds of A B C D E; 16 MiB flash block, mtd0 of 32 MiB with 64 KiB erase blocks (%s)\n",
           opt.rounds, opt.nand ? "NAND, 2 KiB pages" : "NOR");
    for (int round = 1; round <= opt.rounds; ++round) {
        std::vector<int32_t> updater_values, loop_values;

        // A: the updater
        b.reset_flash();
        DeviceRun a = b.run({UPDATER_BIN, big.path, fifo}, fifo, "");
        if (a.status != "restarted")
            fail("A (image_updater): sandbox: " + a.status + "\n" + a.output.substr(0, 3000));
        b.check_flash("A (image_updater)", big, a);
        double ra = progress_rate("A (image_updater)", a, big.len, &updater_values);

        // B: the plain loop over the same mapping
        b.reset_flash();
        DeviceRun l = b.run({FLASH_LOOP_BIN, "--verify", big.path, fifo, "/dev/mtd0", std::to_string(big.data_offset),
                             std::to_string(big.len)},
                            fifo, "");
        if (l.status != "exited 0")
            fail("B (flash_loop): sandbox: " + l.status + "\n" + l.output.substr(0, 3000));
        b.check_flash("B (flash_loop)", big, l);
        double rl = progress_rate("B (flash_loop)", l, big.len, &loop_values);
        // the updater's values end with its outcome -1 after the block; so do the loop's
        if (updater_values != loop_values)
            fail("B (flash_loop): its values differ from the updater's");

        // C: flashcp
        b.reset_flash();
        const std::string timing = b.io + "/flashcp.time";
        DeviceRun c = b.run({RUN_TIMED_BIN, timing, opt.flashcp, b.io + "/data.bin", "/dev/mtd0"}, "", "");
        if (c.status != "exited 0")
            fail("C (flashcp): sandbox: " + c.status + "\n" + c.output.substr(0, 3000));
        b.check_flash("C (flashcp)", big, c, false);
        long long ns = -1;
        sscanf(testutil::read_file(timing).c_str(), "elapsed_ns %lld", &ns);
        if (ns <= 0)
            fail("C (flashcp): no time in " + timing);
        double rc = static_cast<double>(big.len) / kMiB / (static_cast<double>(ns) / 1e9);

        // D: private memory with a small and a large image
        long mem[2][2];
        const BenchImage *imgs[2] = {&small_img, &large_img};
        for (int k = 0; k < 2; ++k) {
            b.reset_flash();
            DeviceRun m = b.run({UPDATER_BIN, imgs[k]->path, fifo}, fifo, "image_updater");
            if (m.status != "restarted")
                fail("D (image_updater): sandbox: " + m.status + "\n" + m.output.substr(0, 3000));
            b.check_flash("D (image_updater)", *imgs[k], m);
            if (m.memory.samples == 0)
                fail("D (image_updater): the updater's process was never sampled");
            mem[k][0] = m.memory.anon_kb;
            mem[k][1] = m.memory.rss_anon_kb;
        }
        anon_small = std::max(anon_small, mem[0][0]);
        rss_small = std::max(rss_small, mem[0][1]);
        anon_large = std::max(anon_large, mem[1][0]);
        rss_large = std::max(rss_large, mem[1][1]);

        // E: the signature check
        int status;
        std::string text = run_capture({VERIFY_BENCH_BIN, "5"}, b.dir, &status);
        double ms = -1;
        size_t at = text.find(": ");
        if (status != 0 || at == std::string::npos || sscanf(text.c_str() + at + 2, "%lf ms", &ms) != 1)
            fail("E (verify_bench): exit " + std::to_string(status) + ": " + text);
        verify_ms.push_back(ms);

        rate_updater.push_back(ra);
        rate_loop.push_back(rl);
        rate_flashcp.push_back(rc);
        ratio_loop.push_back(ra / rl);
        ratio_flashcp.push_back(ra / rc);
        printf("round %d: updater %.1f MiB/s, loop %.1f MiB/s, flashcp %.1f MiB/s; anonymous %ld/%ld kB; "
               "verify %.1f ms\n",
               round, ra, rl, rc, mem[0][0], mem[1][0], ms);
        fflush(stdout);
    }

    auto range = [](const std::vector<double> &v, int decimals) {
        return "(" + fmt(*std::min_element(v.begin(), v.end()), decimals) + " .. " +
               fmt(*std::max_element(v.begin(), v.end()), decimals) + ")";
    };
    auto fmt1 = [](double v) { return fmt(v, 1) + " "; };
    auto fmt2x = [](double v) { return fmt(v, 2) + "x "; };
    double r_loop = median(ratio_loop), r_flashcp = median(ratio_flashcp);
    long long sz_host, sz_uclibc, sz_nosig;
    std::string s_host = stripped_size(UPDATER_BIN, b.dir, &sz_host);
    std::string s_uclibc = stripped_size(opt.uclibc, b.dir, &sz_uclibc);
    std::string s_nosig = stripped_size(opt.uclibc_nosig, b.dir, &sz_nosig);
    long growth = anon_large - anon_small;

    printf("\n%-52s %-26s %s\n", "figure", "median (min .. max)", "aim");
    auto row = [](const std::string &name, const std::string &value, const std::string &aim) {
        printf("%-52s %-26s %s\n", name.c_str(), value.c_str(), aim.c_str());
    };
    row("(a) image_updater flash writing, MiB/s", fmt1(median(rate_updater)) + range(rate_updater, 1), "");
    row("(b) plain loop with the same read-back, MiB/s", fmt1(median(rate_loop)) + range(rate_loop, 1), "");
    row("(c) flashcp (erase, write, verify), MiB/s", fmt1(median(rate_flashcp)) + range(rate_flashcp, 1), "");
    row("    writer / plain loop (per round)", fmt2x(r_loop) + range(ratio_loop, 2),
        ">= 0.95x: " + mark(r_loop >= 0.95));
    row("    writer / flashcp (per round)", fmt2x(r_flashcp) + range(ratio_flashcp, 2),
        ">= 1.5x: " + mark(r_flashcp >= 1.5));
    row("(d) image_updater private memory, 1 MiB image",
        std::to_string(anon_small) + " kB (RssAnon " + std::to_string(rss_small) + " kB)",
        "< 1 MiB: " + mark(anon_small < 1024));
    row("    24 MiB image", std::to_string(anon_large) + " kB (RssAnon " + std::to_string(rss_large) + " kB)",
        "< 1 MiB: " + mark(anon_large < 1024));
    row("    growth from 1 to 24 MiB", std::to_string(growth) + " kB", "flat (within 64 kB): " + mark(growth <= 64));
    row("(e) verify a 30 MiB signed image, ms", fmt1(median(verify_ms)) + range(verify_ms, 1), "");
    row("(f) image_updater stripped (host, signed images)", s_host, "");
    row("    image_updater_uclibc stripped (signed images)", s_uclibc, "");
    row("    image_updater_uclibc stripped (no signatures)", s_nosig,
        sz_nosig < 0 ? "< 100 KB: not measured" : "< 100 KB: " + mark(sz_nosig < 100000));
    printf("ARM: the emulated board is measured with make bench ARM=1 (bench/arm.sh)\n");
    printf("\n(a), (b): erase blocks 2..256 over the time from the first to the last progress value read from the"
           " FIFO;\n(c): 16 MiB over flashcp's whole run; (d): largest smaps_rollup Anonymous over %d runs each;"
           " (e): verify_bench's\nmedian of 5, median over rounds. Every program ran in updater_sandbox against the"
           " same flash_sim partition.\n",
           opt.rounds);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    try {
        return run_bench(opt);
    } catch (const std::exception &e) {
        fprintf(stderr, "flash_bench: %s\n", e.what());
        return 1;
    }
}
