// stream_bench: an update from a stream beside the same update from an image
// file, on the simulated device with redundant slots. `make bench` runs it
// after flash_bench (bench/run.sh builds what it needs first).
//
//   stream_bench [--rounds N] [--nand] [--arm-lib DIR]
//
// The device, one flash_sim for every run: mtd1 and mtd2 (32 MiB each, 64 KiB
// erase blocks, no erase delay; NAND with 2 KiB pages with --nand) are the
// pair "rootfs" of /etc/image_updater/slots.conf; env1 and env2 (64 KiB) hold
// the redundant bootloader environment (/etc/fw_env.config, 8 KiB copies);
// the kernel command line (a host file bound at /proc/cmdline) says
// image_slot=a, so every flash block goes to mtd2. Before every run the
// environment is written again from the host (slot a booted, nothing on
// trial: MEMERASE and a write through the partition files) and the
// statistics reset. Every program runs inside updater_sandbox with the pause
// library preloaded (pauses divided by 1000, at least 5 ms), as flash_bench's.
//
// The update, the same content in every form: an 8 MiB flash block for
// /dev/mtd1 (slot a's name: written to mtd2) and a file set (/mnt/mtd/app/
// app.bin, 640 KiB; /mnt/mtd/app/app.conf, 4 KiB of text; the removal of
// /mnt/mtd/app/old.bin, planted before the run). Its bytes are ARM code: the
// shared libraries of the cross toolchain's C and C++ libraries in --arm-lib
// (Debian's libc6-armhf-cross, libstdc++6-armhf-cross, libgcc-s1-armhf-cross),
// one after the other, repeated. Built with the image builder
// (tools/image_builder.h), which image_pack uses, with the device key's
// signature and a manifest (board-a, version 7): the image file, and the
// streams in 64 KiB chunks, raw or zstd at level 3 (image_pack --stream
// [--zstd 3]).
//
// Each round runs, one after the other:
//   G  the image file (image_updater IMAGE FIFO), the stream of raw chunks
//      and the stream of zstd chunks, each through a pipe as the starter
//      gives it: /bin/sh -c 'cat "$2" | exec "$0" - "$1"'; the order of the
//      three rotating from round to round
//   H  stream_read_bench over G's raw and zstd streams (5 runs each): the
//      updater's stream reader, the chunk digests and zstd's decompression
//      alone, from memory
//   I  private memory: streams of 1 and 24 MiB of flash data alone (the same
//      ARM bytes, 64 KiB chunks), raw and zstd
// and once, after the rounds:
//   J  sizes: the image file against its streams (raw, zstd 3, zstd 19) for
//      the ARM content and for pseudo-random bytes
//
// Figures:
//   G  apply time: from the moment the updater opened its progress channel
//      (libopen_stamp.so, preloaded: right before it maps the image or reads
//      the stream's header) to the arrival of its outcome -1, with
//      CLOCK_MONOTONIC on both sides; stream / file per round. Split at the
//      progress values: to the first erase block's value (the image's
//      check, or the stream's header and first chunk), erase blocks
//      2..128 (the member's flash writing in MiB/s), and the rest (the file
//      set, the environment's switch, two scaled pauses of 5 ms). What a
//      stream adds to each erase block (the time per erase block of its
//      writing less the file's) beside what the reader takes for one chunk
//      from memory (H)
//   H  stream_read_bench's medians; zstd's against G's flash writing from
//      the file in the same round
//   I  the largest "Anonymous:" of /proc/PID/smaps_rollup (RssAnon of
//      /proc/PID/status beside it) over the run, sampled about every 0.2 ms
//      as flash_bench's (d); the largest over the rounds
//   J  bytes
// Every run is checked: the sandbox's status, the progress values, the
// outcome, one erase per erase block and the data on mtd2 and nothing on
// mtd1, the environment switched to slot b, the file set's files. A failed
// check stops the benchmark with exit status 1. The aims are printed beside
// the figures; missing them fails nothing.
//
// FLASH_BENCH_TRACE=1 prints each sandbox command line.

#include "bench_device.h"
#include "flash_sim_process.h"
#include "image_builder.h"
#include "test_util.h"
#include "uboot_env.h"

#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <sys/ioctl.h>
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
using benchdev::median;
using benchdev::spread;
using benchdev::with_commas;
using imgbuild::Bytes;
using ubootenv::kEnvSize;

constexpr uint32_t kEraseSize = 64 * 1024;
constexpr uint32_t kPartitionSize = 32 * kMiB;
constexpr uint32_t kMemberLen = 8 * kMiB;
constexpr uint32_t kChunk = 64 * 1024;
constexpr int kLevel = 3, kHighLevel = 19;
constexpr uint32_t kMemSizes[] = {1 * kMiB, 24 * kMiB};

const char *const kSlotsConf = "[bootloader]\n"
                               "env_config = /etc/fw_env.config\n"
                               "[pair.rootfs]\n"
                               "a = /dev/mtd1\n"
                               "b = /dev/mtd2\n";
const char *const kEnvConfig = "/dev/env1 0x0 0x2000 0x10000 1\n"
                               "/dev/env2 0x0 0x2000 0x10000 1\n";
const char *const kCmdline = "console=ttyAMA0 root=/dev/mtdblock1 image_slot=a rw\n";
const char *const kArmLibs[] = {"libc.so.6", "libstdc++.so.6", "libm.so.6", "ld-linux-armhf.so.3", "libgcc_s.so.1"};

struct Options {
    int rounds = 5;
    bool nand = false;
    std::string arm_lib = "/usr/arm-linux-gnueabihf/lib";
};

// ---- content ----

// len bytes of src from offset on, src repeated.
Bytes cycle(const Bytes &src, size_t offset, size_t len)
{
    Bytes out(len);
    for (size_t k = 0; k < len; ++k)
        out[k] = src[(offset + k) % src.size()];
    return out;
}

Bytes arm_code(const std::string &dir)
{
    Bytes all;
    for (const char *name : kArmLibs) {
        const std::string path = dir + "/" + name;
        if (access(path.c_str(), R_OK) != 0)
            fail(path + ": " + strerror(errno) +
                 " (the ARM content: Debian's libc6-armhf-cross and libstdc++6-armhf-cross, which bench/run.sh "
                 "installs)");
        Bytes b = testutil::read_bytes(path);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

// A configuration file's text: n bytes of "key = value" lines.
Bytes config_text(size_t n)
{
    std::string s;
    for (int k = 0; s.size() < n; ++k)
        s += "option_" + std::to_string(k) + " = value " + std::to_string(k * 37 % 1000) + " # setting " +
             std::to_string(k) + "\n";
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

// What one update carries: the member's data and the file set's files.
struct Content {
    Bytes member;
    Bytes app, conf;
};

Content make_content(const Bytes &source, const Bytes &conf_source)
{
    Content c;
    c.member = cycle(source, 0, kMemberLen);
    c.app = cycle(source, source.size() / 3, 640 * 1024);
    c.conf = conf_source;
    return c;
}

std::vector<imgbuild::Block> blocks_of(const Content &c, bool with_file_set = true)
{
    std::vector<imgbuild::Block> blocks = {imgbuild::flash("/dev/mtd1", c.member)};
    if (with_file_set)
        blocks.push_back(imgbuild::files("app", {imgbuild::FileItem{"/mnt/mtd/app/app.bin", FILE_ENTRY_WRITE, c.app},
                                                 imgbuild::FileItem{"/mnt/mtd/app/app.conf", FILE_ENTRY_WRITE, c.conf},
                                                 imgbuild::FileItem{"/mnt/mtd/app/old.bin", FILE_ENTRY_REMOVE, {}}}));
    return blocks;
}

const imgbuild::Seed &seed()
{
    static const imgbuild::Seed s = imgbuild::test_seed(7);
    return s;
}

// Signed, with the manifest, as the device key wants it.
Bytes image_file(const std::vector<imgbuild::Block> &blocks)
{
    imgbuild::Image image;
    image.blocks = blocks;
    return imgbuild::sign(imgbuild::add_manifest(imgbuild::build(image), "board-a", 7), seed());
}

// level 0: raw chunks
Bytes stream_file(const std::vector<imgbuild::Block> &blocks, int level)
{
    imgbuild::Stream s;
    s.blocks = blocks;
    s.chunk_size = kChunk;
    s.zstd_level = level;
    s.manifest = imgbuild::manifest_bytes("board-a", 7);
    s.seed = seed();
    return imgbuild::build_stream(s);
}

// ---- the device ----

enum class Form { File, Raw, Zstd };
const char *const kFormName[] = {"file", "raw", "zstd"};
constexpr int kForms = 3;

struct Update {
    std::string path; // the image or stream file
    Form form;
    const Content *content;
    uint32_t member_len;
    bool file_set;
};

struct Outcome {
    double apply_s = 0;   // channel open to outcome
    double start_s = 0;   // channel open to the first erase block's value
    double blocks_s = 0;  // the first erase block's value to the last's
    double rest_s = 0;    // the last erase block's value to the outcome
    double flash_mib = 0; // erase blocks 2.. over blocks_s, MiB/s
    long anon_kb = -1, rss_anon_kb = -1;
};

struct Device {
    std::string dir, io, key_file, stamp_file;
    benchdev::Sandbox sandbox;
    testutil::FlashSimProcess *flash = nullptr;
    int mnt_number = 0;

    // The environment as on a device booted from slot a with nothing on
    // trial: env1 holds it, env2 is erased; the statistics zeroed.
    void restore()
    {
        const Bytes copies[2] = {
            ubootenv::env_copy({"bootcmd=run slot_boot", "bootlimit=3", "image_slot=a"}, 1, kEraseSize),
            Bytes(kEraseSize, 0xFF)};
        for (int k = 0; k < 2; ++k) {
            const std::string path = flash->path(k ? "env2" : "env1");
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            struct erase_info_user erase = {0, kEraseSize};
            bool ok =
                fd >= 0 && ioctl(fd, MEMERASE, &erase) == 0 &&
                (k == 1 || pwrite(fd, copies[k].data(), copies[k].size(), 0) == static_cast<ssize_t>(copies[k].size()));
            int err = errno;
            if (fd >= 0)
                close(fd);
            if (!ok)
                fail("restoring " + path + ": " + strerror(err));
        }
        if (!flash->control("reset-stats"))
            fail("flash_sim refused reset-stats");
    }

    Outcome apply(const Update &u, bool sample_memory)
    {
        const std::string what =
            std::string(kFormName[static_cast<int>(u.form)]) + ", " + std::to_string(u.member_len / kMiB) + " MiB";
        restore();
        unlink(stamp_file.c_str());
        const std::string fifo = io + "/chan";
        const std::string mnt = dir + "/mnt." + std::to_string(++mnt_number);
        std::vector<std::string> extra = {"--preload",    OPEN_STAMP_LIB,
                                          "--env",        "OPEN_STAMP_PATH=" + fifo,
                                          "--env",        "OPEN_STAMP_FILE=" + stamp_file,
                                          "--plant",      "f:644:0:0:/mnt/mtd/app/old.bin=" + io + "/old.bin",
                                          "--device-key", key_file};
        if (u.file_set) {
            extra.push_back("--mnt-out");
            extra.push_back(mnt);
        }
        std::vector<std::string> program;
        if (u.form == Form::File)
            program = {UPDATER_BIN, u.path, fifo};
        else
            program = {"/bin/sh", "-c", "cat \"$2\" | exec \"$0\" - \"$1\"", UPDATER_BIN, fifo, u.path};
        DeviceRun r = sandbox.run(program, fifo, sample_memory ? "image_updater" : "", extra);
        check(what, u, r, mnt);

        long long open_ns = -1;
        if (sscanf(testutil::read_file(stamp_file).c_str(), "open_ns %lld", &open_ns) != 1 || open_ns <= 0)
            fail(what + ": no stamp of the channel's open in " + stamp_file);
        // check() saw one value per erase block, then 100 and -1
        const size_t blocks = u.member_len / kEraseSize;
        const double opened = static_cast<double>(open_ns) / 1e9, first = r.values.front().first,
                     last = r.values[blocks - 1].first, end = r.values.back().first;
        Outcome o;
        o.apply_s = end - opened;
        o.start_s = first - opened;
        o.blocks_s = last - first;
        o.rest_s = end - last;
        o.flash_mib = static_cast<double>(u.member_len - kEraseSize) / kMiB / o.blocks_s;
        if (sample_memory) {
            if (r.memory.samples == 0)
                fail(what + ": the updater's process was never sampled");
            o.anon_kb = r.memory.anon_kb;
            o.rss_anon_kb = r.memory.rss_anon_kb;
        }
        if (u.file_set)
            testutil::remove_tree(mnt);
        return o;
    }

    void check(const std::string &what, const Update &u, const DeviceRun &r, const std::string &mnt)
    {
        auto bad = [&](const std::string &why) {
            fail(what + ": " + why + " (sandbox: " + r.status + ")\n" + r.output.substr(0, 3000));
        };
        if (r.status != "restarted")
            bad("the updater did not end by restarting the device");
        size_t positive = 0;
        for (const auto &v : r.values)
            positive += v.second >= 0;
        const size_t blocks = u.member_len / kEraseSize;
        if (r.values.empty() || r.values.back().second != -1 || positive != blocks + 1 ||
            r.values.size() != blocks + 2 || r.values[blocks].second != 100)
            bad(std::to_string(r.values.size()) + " values; expected one per erase block, 100, then -1");
        auto stats = flash->stats();
        const testutil::FlashStats &b = stats["mtd2"];
        if (b.number("erases") != static_cast<long>(blocks) || b.number("bytes") != static_cast<long>(u.member_len) ||
            stats["mtd1"].number("bytes") != 0 || stats["mtd1"].number("erases") != 0)
            bad("mtd2 saw " + std::to_string(b.number("erases")) + " erases and " + std::to_string(b.number("bytes")) +
                " bytes, mtd1 " + std::to_string(stats["mtd1"].number("bytes")) + " bytes");
        const Bytes now = flash->contents("mtd2");
        const Bytes &want = u.content->member; // its first member_len bytes
        if (now.size() < u.member_len || want.size() < u.member_len ||
            memcmp(now.data(), want.data(), u.member_len) != 0)
            bad("mtd2 does not hold the member's data");
        const Bytes env2 = flash->contents("env2");
        const std::string text(env2.begin(), env2.begin() + kEnvSize);
        if (text.find("image_slot=b") == std::string::npos || text.find("upgrade_available=1") == std::string::npos)
            bad("the environment was not switched to slot b");
        if (!u.file_set)
            return;
        const std::string app = mnt + "/mtd/app/";
        if (testutil::read_bytes(app + "app.bin") != u.content->app ||
            testutil::read_bytes(app + "app.conf") != u.content->conf || testutil::exists(app + "old.bin"))
            bad("the file set's files are not as the image has them");
    }
};

// ---- output ----

std::string mark(bool ok)
{
    return ok ? "met" : "MISSED";
}

void row(const std::string &name, const std::string &value, const std::string &aim)
{
    printf("%-56s %-28s %s\n", name.c_str(), value.c_str(), aim.c_str());
}

std::string of(const std::vector<double> &v, int decimals, const char *unit = "")
{
    return fmt(median(v), decimals) + unit + " " + spread(v, decimals);
}

std::string ms_of(const std::vector<double> &s)
{
    std::vector<double> ms;
    for (double v : s)
        ms.push_back(v * 1e3);
    return of(ms, 1);
}

// The figures of stream_read_bench's line.
struct ReaderRates {
    double reader = 0, digest = 0, zstd = 0;
};

ReaderRates read_rates(const std::string &stream, const std::string &scratch)
{
    int status;
    const std::string text = benchdev::run_capture({STREAM_READ_BENCH_BIN, stream, "5"}, scratch, &status);
    ReaderRates r;
    const size_t at = text.find("reader ");
    if (status != 0 || at == std::string::npos ||
        sscanf(text.c_str() + at, "reader %lf MiB/s, digest %lf MiB/s", &r.reader, &r.digest) != 2)
        fail("stream_read_bench: exit " + std::to_string(status) + ": " + text);
    const size_t z = text.find("zstd ", at);
    if (z != std::string::npos)
        sscanf(text.c_str() + z, "zstd %lf MiB/s", &r.zstd);
    return r;
}

void usage(FILE *to)
{
    fprintf(to, "usage: stream_bench [--rounds N] [--nand] [--arm-lib DIR]\n"
                "  --rounds N     rounds of G H I (default 5, 1..99)\n"
                "  --nand         the slots' partitions are NAND flash with 2 KiB pages\n"
                "  --arm-lib DIR  the ARM shared libraries the update is made of\n"
                "                 (default /usr/arm-linux-gnueabihf/lib)\n"
                "Applies the same update from an image file and from streams of raw and of zstd chunks\n"
                "on the simulated device with redundant slots, interleaved, and prints their apply times,\n"
                "the streams' private memory, the stream reader's rates and the streams' sizes.\n");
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
        if (i + 1 >= argc || (a != "--rounds" && a != "--arm-lib")) {
            fprintf(stderr, "stream_bench: %s %s\n", a.c_str(), i + 1 >= argc ? "needs a value" : "is no option");
            usage(stderr);
            exit(2);
        }
        std::string v = argv[++i];
        if (a == "--rounds") {
            char *end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            if (!end || *end || n < 1 || n > 99) {
                fprintf(stderr, "stream_bench: --rounds wants 1..99: %s\n", v.c_str());
                exit(2);
            }
            o.rounds = static_cast<int>(n);
        } else {
            o.arm_lib = v;
        }
    }
    return o;
}

// Sizes of one content: the image file and its streams.
struct Sizes {
    size_t image, raw, level, high;
};

Sizes sizes_of(const Content &c)
{
    const std::vector<imgbuild::Block> b = blocks_of(c);
    return Sizes{image_file(b).size(), stream_file(b, 0).size(), stream_file(b, kLevel).size(),
                 stream_file(b, kHighLevel).size()};
}

void size_rows(const char *what, const Sizes &s)
{
    auto pct = [&](size_t n) {
        return with_commas(static_cast<long long>(n)) + " (" +
               fmt(100.0 * static_cast<double>(n) / static_cast<double>(s.image), 1) + " %)";
    };
    row(std::string("(j) ") + what + ": image file, bytes", with_commas(static_cast<long long>(s.image)), "");
    row("    stream, raw chunks", pct(s.raw), "");
    row("    stream, zstd " + std::to_string(kLevel), pct(s.level), "");
    row("    stream, zstd " + std::to_string(kHighLevel), pct(s.high), "");
}

int run_bench(const Options &opt)
{
    const std::string load_before = benchdev::load_average();
    const double started = benchdev::now_s();
    testutil::TempDir scratch;
    Device d;
    d.dir = scratch.path();
    d.io = d.dir + "/io";
    d.stamp_file = d.io + "/stamp";
    d.sandbox.io = d.io;
    d.sandbox.out = d.dir + "/out";
    mkdir(d.io.c_str(), 0755);
    mkdir(d.sandbox.out.c_str(), 0755);

    const Bytes arm = arm_code(opt.arm_lib);
    const Content content = make_content(arm, config_text(4096));
    testutil::write_file(d.io + "/old.bin", "the old program\n");
    testutil::write_file(d.io + "/slots.conf", kSlotsConf);
    testutil::write_file(d.io + "/fw_env.config", kEnvConfig);
    testutil::write_file(d.io + "/cmdline", kCmdline);
    d.key_file = d.io + "/ed25519.pub";
    testutil::write_file(d.key_file, imgbuild::key_hex(imgbuild::public_key(seed())) + "\n");

    // G: the image file and its two streams
    const std::vector<imgbuild::Block> blocks = blocks_of(content);
    std::vector<Update> timed;
    for (Form form : {Form::File, Form::Raw, Form::Zstd}) {
        Update u{d.io + "/update." + kFormName[static_cast<int>(form)], form, &content, kMemberLen, true};
        testutil::write_bytes(u.path, form == Form::File ? image_file(blocks)
                                                         : stream_file(blocks, form == Form::Zstd ? kLevel : 0));
        timed.push_back(u);
    }
    // I: streams of flash data alone, each the first len bytes of the largest
    std::vector<Update> memory;
    Content mem_content;
    mem_content.member = cycle(arm, 0, kMemSizes[1]);
    for (uint32_t len : kMemSizes)
        for (Form form : {Form::Raw, Form::Zstd}) {
            Content c;
            c.member = Bytes(mem_content.member.begin(), mem_content.member.begin() + len);
            Update u{d.io + "/mem-" + std::to_string(len / kMiB) + "." + kFormName[static_cast<int>(form)], form,
                     &mem_content, len, false};
            testutil::write_bytes(u.path, stream_file(blocks_of(c, false), form == Form::Zstd ? kLevel : 0));
            memory.push_back(u);
        }

    const uint32_t page = opt.nand ? 2048u : 0u;
    testutil::FlashSimProcess flash(d.dir, {{"mtd1", kPartitionSize, kEraseSize, 0xFF, page},
                                            {"mtd2", kPartitionSize, kEraseSize, 0xFF, page},
                                            {"env1", kEraseSize, kEraseSize, 0xFF, 0},
                                            {"env2", kEraseSize, kEraseSize, 0xFF, 0}});
    d.flash = &flash;
    d.sandbox.args = {"--dev",     "mtd1=" + flash.path("mtd1"),
                      "--dev",     "mtd2=" + flash.path("mtd2"),
                      "--dev",     "env1=" + flash.path("env1"),
                      "--dev",     "env2=" + flash.path("env2"),
                      "--bind",    d.io,
                      "--ro-bind", benchdev::dir_of(UPDATER_BIN),
                      "--ro-bind", d.io + "/cmdline:/proc/cmdline",
                      "--plant",   "f:644:0:0:/etc/image_updater/slots.conf=" + d.io + "/slots.conf",
                      "--plant",   "f:644:0:0:/etc/fw_env.config=" + d.io + "/fw_env.config"};

    // per form: apply time and its parts, flash writing; per stream form and
    // round: stream / file
    std::vector<double> apply[kForms], start[kForms], rest[kForms], rate[kForms], ratio[kForms];
    std::vector<double> reader_raw, reader_zstd, digest_rate, zstd_rate, zstd_over_flash;
    // ms per 64 KiB erase block: the stream's writing over the file's, and
    // the reader's time over one chunk from memory
    std::vector<double> extra[kForms], reader_ms[kForms];
    std::map<std::pair<uint32_t, int>, std::pair<long, long>> mem; // (MiB, form) -> (Anonymous, RssAnon) kB

    printf("stream_bench: %d rounds of G H I; an 8 MiB flash block for a slot pair's member and a file set of "
           "644 KiB;\nmtd1/mtd2 of 32 MiB with 64 KiB erase blocks (%s), streams in 64 KiB chunks, zstd level %d\n",
           opt.rounds, opt.nand ? "NAND, 2 KiB pages" : "NOR", kLevel);
    for (int round = 1; round <= opt.rounds; ++round) {
        Outcome o[kForms];
        for (int k = 0; k < kForms; ++k) {
            const int f = (k + round - 1) % kForms;
            o[f] = d.apply(timed[static_cast<size_t>(f)], false);
        }
        for (int f = 0; f < kForms; ++f) {
            apply[f].push_back(o[f].apply_s);
            start[f].push_back(o[f].start_s);
            rest[f].push_back(o[f].rest_s);
            rate[f].push_back(o[f].flash_mib);
            ratio[f].push_back(o[f].apply_s / o[0].apply_s);
        }
        const ReaderRates raw = read_rates(timed[1].path, d.dir);
        const ReaderRates z = read_rates(timed[2].path, d.dir);
        if (z.zstd <= 0)
            fail("stream_read_bench: the zstd stream has no zstd chunk");
        reader_raw.push_back(raw.reader);
        reader_zstd.push_back(z.reader);
        digest_rate.push_back(raw.digest);
        zstd_rate.push_back(z.zstd);
        zstd_over_flash.push_back(z.zstd / o[0].flash_mib);
        const double chunk_mib = static_cast<double>(kChunk) / kMiB;
        for (int f = 1; f < kForms; ++f) {
            extra[f].push_back(chunk_mib * (1 / o[f].flash_mib - 1 / o[0].flash_mib) * 1e3);
            reader_ms[f].push_back(chunk_mib / (f == 1 ? raw.reader : z.reader) * 1e3);
        }
        for (const Update &u : memory) {
            Outcome m = d.apply(u, true);
            auto &slot =
                mem.emplace(std::make_pair(u.member_len / kMiB, static_cast<int>(u.form)), std::make_pair(-1L, -1L))
                    .first->second;
            slot.first = std::max(slot.first, m.anon_kb);
            slot.second = std::max(slot.second, m.rss_anon_kb);
        }
        printf("round %d: file/raw/zstd %.1f/%.1f/%.1f ms; stream memory %ld/%ld kB (24 MiB raw/zstd); zstd %.0f "
               "MiB/s\n",
               round, o[0].apply_s * 1e3, o[1].apply_s * 1e3, o[2].apply_s * 1e3, mem[{24, 1}].first,
               mem[{24, 2}].first, z.zstd);
        fflush(stdout);
    }

    // J: sizes, the ARM content's and pseudo-random bytes'
    const Sizes arm_sizes = sizes_of(content);
    const Content random = make_content(imgbuild::pattern(4 * kMiB, 9), imgbuild::pattern(4096, 10));
    const Sizes random_sizes = sizes_of(random);

    printf("\n%-56s %-28s %s\n", "figure", "median (min .. max)", "aim");
    row("(g) apply time, ms: image file", ms_of(apply[0]), "");
    row("    stream, raw chunks", ms_of(apply[1]), "");
    row("    stream, zstd chunks", ms_of(apply[2]), "");
    row("    raw stream / file (per round)", of(ratio[1], 2, "x"), "<= 1.1x: " + mark(median(ratio[1]) <= 1.1));
    row("    zstd stream / file (per round)", of(ratio[2], 2, "x"), "<= 1.1x: " + mark(median(ratio[2]) <= 1.1));
    row("    to the first erase block, ms: file / raw / zstd",
        fmt(median(start[0]) * 1e3, 1) + " / " + fmt(median(start[1]) * 1e3, 1) + " / " +
            fmt(median(start[2]) * 1e3, 1),
        "");
    row("    member's flash writing, MiB/s: file / raw / zstd",
        fmt(median(rate[0]), 1) + " / " + fmt(median(rate[1]), 1) + " / " + fmt(median(rate[2]), 1), "");
    row("    erase block's extra time, ms: raw / zstd", fmt(median(extra[1]), 3) + " / " + fmt(median(extra[2]), 3),
        "");
    row("    stream reader per chunk from memory, ms: raw / zstd",
        fmt(median(reader_ms[1]), 3) + " / " + fmt(median(reader_ms[2]), 3), "");
    row("    file set and switch, ms: file / raw / zstd",
        fmt(median(rest[0]) * 1e3, 1) + " / " + fmt(median(rest[1]) * 1e3, 1) + " / " + fmt(median(rest[2]) * 1e3, 1),
        "");
    row("(h) zstd decompression alone, MiB/s", of(zstd_rate, 1), "");
    row("    flash writing from the file (g), MiB/s", of(rate[0], 1), "");
    row("    decompression / flash writing (per round)", of(zstd_over_flash, 2, "x"),
        ">= 1x: " + mark(median(zstd_over_flash) >= 1));
    row("    SHA-256 of the chunks alone, MiB/s", of(digest_rate, 1), "");
    row("    stream reader, raw stream, MiB/s", of(reader_raw, 1), "");
    row("    stream reader, zstd stream, MiB/s", of(reader_zstd, 1), "");
    for (int form = 1; form <= 2; ++form) {
        const long small = mem[{1, form}].first, large = mem[{24, form}].first;
        const std::string name = kFormName[form];
        for (uint32_t len : kMemSizes) {
            const auto &m = mem[{len / kMiB, form}];
            row((len == kMemSizes[0] ? "(i) stream private memory, " + name + " chunks, " : "    ") +
                    std::to_string(len / kMiB) + " MiB",
                std::to_string(m.first) + " kB (RssAnon " + std::to_string(m.second) + " kB)",
                "< 1 MiB: " + mark(m.first < 1024));
        }
        row("    growth from 1 to 24 MiB", std::to_string(large - small) + " kB",
            "flat (within 64 kB): " + mark(large - small <= 64));
    }
    size_rows("ARM code", arm_sizes);
    size_rows("random bytes", random_sizes);
    printf("\n(g): from the progress channel's open to the outcome -1, %d rounds; (h): stream_read_bench's medians of "
           "5 per round;\n(i): largest smaps_rollup Anonymous over %d runs each; (j): signed, with the manifest.\n"
           "Load average %s before, %s after; %.0f s in all.\n",
           opt.rounds, opt.rounds, load_before.c_str(), benchdev::load_average().c_str(), benchdev::now_s() - started);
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
        fprintf(stderr, "stream_bench: %s\n", e.what());
        return 1;
    }
}
