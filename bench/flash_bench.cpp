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

#include "bench_device.h"
#include "flash_sim_process.h"
#include "image_builder.h"
#include "test_util.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using benchdev::DeviceRun;
using benchdev::fail;
using benchdev::fmt;
using benchdev::kMiB;
using benchdev::le32;
using benchdev::median;
using benchdev::run_capture;
using benchdev::spread;
using benchdev::with_commas;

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

struct Bench {
    Options opt;
    std::string dir;
    benchdev::Sandbox sandbox;
    testutil::FlashSimProcess *flash = nullptr;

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
    const std::string io = b.dir + "/io";
    b.sandbox.io = io;
    b.sandbox.out = b.dir + "/out";
    mkdir(io.c_str(), 0755);
    mkdir(b.sandbox.out.c_str(), 0755);

    BenchImage big = make_image(io + "/image.bin", kFlashLen, 1);
    BenchImage small_img = make_image(io + "/mem-1.bin", kMemSmall, 2);
    BenchImage large_img = make_image(io + "/mem-24.bin", kMemLarge, 3);
    testutil::write_bytes(io + "/data.bin", big.data);

    testutil::FlashSimProcess flash(b.dir, {{"mtd0", kPartitionSize, kEraseSize, 0xFF, opt.nand ? 2048u : 0u}});
    b.flash = &flash;
    b.sandbox.args = {"--dev",     "mtd0=" + flash.path("mtd0"),  "--bind",    io,
                      "--ro-bind", benchdev::dir_of(UPDATER_BIN), "--ro-bind", benchdev::dir_of(FLASH_LOOP_BIN)};

    std::vector<double> rate_updater, rate_loop, rate_flashcp, ratio_loop, ratio_flashcp, verify_ms;
    long anon_small = -1, anon_large = -1, rss_small = -1, rss_large = -1;
    std::string verify_line;
    const std::string fifo = io + "/chan";

    printf("flash_bench: %d rounds of A B C D E; 16 MiB flash block, mtd0 of 32 MiB with 64 KiB erase blocks (%s)\n",
           opt.rounds, opt.nand ? "NAND, 2 KiB pages" : "NOR");
    for (int round = 1; round <= opt.rounds; ++round) {
        std::vector<int32_t> updater_values, loop_values;

        // A: the updater
        b.reset_flash();
        DeviceRun a = b.sandbox.run({UPDATER_BIN, big.path, fifo}, fifo, "");
        if (a.status != "restarted")
            fail("A (image_updater): sandbox: " + a.status + "\n" + a.output.substr(0, 3000));
        b.check_flash("A (image_updater)", big, a);
        double ra = progress_rate("A (image_updater)", a, big.len, &updater_values);

        // B: the plain loop over the same mapping
        b.reset_flash();
        DeviceRun l = b.sandbox.run({FLASH_LOOP_BIN, "--verify", big.path, fifo, "/dev/mtd0",
                                     std::to_string(big.data_offset), std::to_string(big.len)},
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
        const std::string timing = io + "/flashcp.time";
        DeviceRun c = b.sandbox.run({RUN_TIMED_BIN, timing, opt.flashcp, io + "/data.bin", "/dev/mtd0"}, "", "");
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
            DeviceRun m = b.sandbox.run({UPDATER_BIN, imgs[k]->path, fifo}, fifo, "image_updater");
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
    row("(a) image_updater flash writing, MiB/s", fmt1(median(rate_updater)) + spread(rate_updater, 1), "");
    row("(b) plain loop with the same read-back, MiB/s", fmt1(median(rate_loop)) + spread(rate_loop, 1), "");
    row("(c) flashcp (erase, write, verify), MiB/s", fmt1(median(rate_flashcp)) + spread(rate_flashcp, 1), "");
    row("    writer / plain loop (per round)", fmt2x(r_loop) + spread(ratio_loop, 2),
        ">= 0.95x: " + mark(r_loop >= 0.95));
    row("    writer / flashcp (per round)", fmt2x(r_flashcp) + spread(ratio_flashcp, 2),
        ">= 1.5x: " + mark(r_flashcp >= 1.5));
    row("(d) image_updater private memory, 1 MiB image",
        std::to_string(anon_small) + " kB (RssAnon " + std::to_string(rss_small) + " kB)",
        "< 1 MiB: " + mark(anon_small < 1024));
    row("    24 MiB image", std::to_string(anon_large) + " kB (RssAnon " + std::to_string(rss_large) + " kB)",
        "< 1 MiB: " + mark(anon_large < 1024));
    row("    growth from 1 to 24 MiB", std::to_string(growth) + " kB", "flat (within 64 kB): " + mark(growth <= 64));
    row("(e) verify a 30 MiB signed image, ms", fmt1(median(verify_ms)) + spread(verify_ms, 1), "");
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
