// image_updater_uclibc must behave exactly as image_updater. Each scenario
// runs both programs on their own simulated device, at the same time, and
// compares everything the device shows afterwards: console log, standard
// output and error, progress values and outcome, partitions and flash
// statistics, files under /mnt, panel frames and line settings, the
// drop_caches request and the restart.
//
// With signed images built in, the same for a device holding a key: a signed
// image applied, a tampered one and one met by an unreadable key refused.
//
// The static program cannot take the pause library, so it runs with its real
// pauses (about a minute); the scenarios are few and CTest runs them in
// parallel. Its pauses cannot be listed, only checked to have taken at least
// as long as the ones the glibc program asked for.
#include "device_run.h"
#include "image_builder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

namespace
{

using e2e::RunOptions;
using e2e::RunResult;
using imgbuild::Bytes;
using imgbuild::FileItem;

constexpr uint32_t kErase = 64 * 1024;

// Run-specific details: the scratch folder, the program's own path, the
// memory figures and the image's mapping address.
std::string normalise(std::string text, const RunResult &r, const std::string &program)
{
    auto replace_all = [](std::string s, const std::string &from, const std::string &to) {
        for (size_t p = 0; !from.empty() && (p = s.find(from, p)) != std::string::npos; p += to.size())
            s.replace(p, from.size(), to);
        return s;
    };
    text = replace_all(text, program, "{program}");
    text = replace_all(text, r.dir, "{dir}");
    static const std::regex memory("(v0\\.1:(Before|After ) free: total )[^\n]*");
    static const std::regex mapping("file_data = 0x[0-9a-f]+");
    static const std::regex base("baseaddr = [0-9a-f]+---(0x[0-9a-f]+|\\(nil\\))");
    text = std::regex_replace(text, memory, "$1{figures}");
    text = std::regex_replace(text, mapping, "file_data = {address}");
    text = std::regex_replace(text, base, "baseaddr = {address}---{address}");
    return text;
}

struct Scenario {
    const char *name;
    RunOptions options;
    int32_t outcome; // last value on the channel; 0: none expected
};

std::vector<Scenario> scenarios()
{
    std::vector<Scenario> list;

    // Every subsystem on the success path: two partitions over several erase
    // blocks (one partial), a skipped block, a file set that creates,
    // overwrites, removes and leaves files, the version record restored
    // from its backup, both panel ports.
    {
        RunOptions o;
        o.flash = {{"mtd0", 4 * kErase, kErase}, {"mtd1", 2 * kErase, kErase, 0x00}};
        imgbuild::Image img;
        img.blocks.push_back(imgbuild::flash("/dev/mtd0", imgbuild::pattern(2 * kErase + 4099, 1)));
        img.blocks.push_back(imgbuild::skipped("bootloader"));
        img.blocks.push_back(imgbuild::flash("/dev/mtd1", imgbuild::pattern(kErase, 2), kErase));
        img.blocks.push_back(imgbuild::files(
            "settings",
            {FileItem("/mnt/mtd/conf/motd", FILE_ENTRY_WRITE, e2e::to_bytes("hello device\n")),
             FileItem("/mnt/mtd/app.conf", FILE_ENTRY_WRITE, e2e::to_bytes("mode=new\n")),
             FileItem("/mnt/mtd/old.bin", FILE_ENTRY_REMOVE), FileItem("/mnt/mtd/keep", FILE_ENTRY_NOTHING)}));
        o.image = imgbuild::build(img);
        o.mtd_fixture = {{"app.conf", "mode=old\n"},
                         {"old.bin", "stale"},
                         {"keep", "kept"},
                         {"image_version.ini.bak", "[block_0_attribute]\nblock_0_version = 3\n"}};
        list.push_back({"flash_files_and_record", o, -1});
    }
    // A flash write fails (I/O error in perror form) and there is no
    // console: the run's log falls back to standard output.
    {
        RunOptions o;
        o.flash = {{"mtd0", 4 * kErase, kErase}};
        o.flash_control = {"write-fail mtd0 " + std::to_string(kErase)};
        o.console = false;
        imgbuild::Image img;
        img.blocks.push_back(imgbuild::flash("/dev/mtd0", imgbuild::pattern(3 * kErase, 3)));
        o.image = imgbuild::build(img);
        list.push_back({"flash_write_fails_without_console", o, -2});
    }
    // The file set meets a read-only file system, and panel port 3 is
    // missing: the failure path and the reboot request's error path.
    {
        RunOptions o;
        o.mtd_readonly = true;
        o.panel_ports = {2};
        o.mtd_fixture = {{"image_version.ini", "[block_0_attribute]\nblock_0_version = 1\n"},
                         {"image_version.ini.bak", "backup"}};
        imgbuild::Image img;
        img.blocks.push_back(
            imgbuild::files("settings", {FileItem("/mnt/mtd/new.txt", FILE_ENTRY_WRITE, e2e::to_bytes("x"))}));
        o.image = imgbuild::build(img);
        list.push_back({"read_only_files_one_panel_port", o, -2});
    }
    // A malformed image is refused before anything is touched.
    {
        RunOptions o;
        o.flash = {{"mtd0", 2 * kErase, kErase}};
        imgbuild::Image img;
        img.blocks.push_back(imgbuild::flash("/dev/mtd0", imgbuild::pattern(kErase, 4)));
        img.table_len = 0x7fff0000;
        o.image = imgbuild::build(img);
        list.push_back({"malformed_image", o, -2});
    }
    // No FIFO at the channel path: the open fails before the image.
    {
        RunOptions o;
        o.channel_missing = true;
        o.image = imgbuild::build(imgbuild::Image{});
        list.push_back({"channel_missing", o, 0});
    }
#ifdef UPDATER_SIGNATURES
    // Signed images on a device holding the key (the static program's
    // libsodium comes from the glibc-built archive through compat/).
    const imgbuild::Seed seed = imgbuild::test_seed(1);
    auto signed_image = [&] {
        imgbuild::Image img;
        img.blocks.push_back(imgbuild::flash("/dev/mtd0", imgbuild::pattern(2 * kErase + 4099, 5)));
        img.blocks.push_back(
            imgbuild::files("settings", {FileItem("/mnt/mtd/conf/motd", FILE_ENTRY_WRITE, e2e::to_bytes("signed\n"))}));
        return imgbuild::sign(imgbuild::build(img), seed);
    };
    auto key_device = [&](const std::string &key_file) {
        RunOptions o;
        o.flash = {{"mtd0", 4 * kErase, kErase}};
        o.mtd_fixture = {{"app.conf", "mode=old\n"}};
        o.device_key = key_file;
        return o;
    };
    // The signature verifies: the image is applied as an unsigned one would be.
    {
        RunOptions o = key_device(imgbuild::key_hex(imgbuild::public_key(seed)) + "\n");
        o.image = signed_image();
        list.push_back({"signed_image_applied", o, -1});
    }
    // One payload byte changed after signing: refused before anything is
    // touched. The key in capitals and with a DOS line end.
    {
        std::string key = imgbuild::key_hex(imgbuild::public_key(seed));
        for (char &c : key)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        RunOptions o = key_device(key + "\r\n");
        o.image = signed_image();
        o.image[o.image.size() / 2] ^= 0x10;
        list.push_back({"tampered_signed_image_refused", o, -2});
    }
    // Which signed images the device accepts: a device of family board-a
    // with version floor 5 and a key file of two keys (the rotation's old
    // and new) with comments. The floor is read and written with 64-bit
    // numbers, printed through each C library's own printf.
    auto manifest_image = [&](const std::string &compatible, uint64_t version) {
        imgbuild::Image img;
        img.blocks.push_back(imgbuild::flash("/dev/mtd0", imgbuild::pattern(2 * kErase + 4099, 5)));
        img.blocks.push_back(
            imgbuild::files("settings", {FileItem("/mnt/mtd/conf/motd", FILE_ENTRY_WRITE, e2e::to_bytes("signed\n"))}));
        return imgbuild::sign(imgbuild::add_manifest(imgbuild::build(img), compatible, version), seed);
    };
    auto board_device = [&] {
        RunOptions o = key_device("# new key\n" + imgbuild::key_hex(imgbuild::public_key(imgbuild::test_seed(2))) +
                                  "\n\n# old key\r\n" + imgbuild::key_hex(imgbuild::public_key(seed)) + "\n");
        o.mtd_fixture["image_floor"] = "5\n";
        o.plants.push_back(e2e::Plant{"/etc/image_updater/compatible", 'f', "board-a\n"});
        return o;
    };
    {
        RunOptions o = board_device();
        o.image = manifest_image("board-a", 0x123456789ull);
        list.push_back({"newer_image_raises_floor", o, -1});
    }
    {
        RunOptions o = board_device();
        o.image = manifest_image("board-a", 4);
        list.push_back({"older_image_refused", o, -2});
    }
    {
        RunOptions o = board_device();
        o.image = manifest_image("board-b", 6);
        list.push_back({"other_boards_image_refused", o, -2});
    }
    // The key path is a directory: every image is refused with the C
    // library's own words for the read error.
    {
        RunOptions o = key_device("");
        o.device_key_unreadable = true;
        o.image = signed_image();
        list.push_back({"unreadable_device_key_refuses", o, -2});
    }
#endif
    return list;
}

// Test names and failure messages show the scenario's name.
void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.name;
}

class SameAsGlibc : public ::testing::TestWithParam<Scenario>
{
};

TEST_P(SameAsGlibc, DeviceEndsUpTheSame)
{
    const Scenario &s = GetParam();

    RunOptions glibc = s.options;
    glibc.program = UPDATER_BIN;
    RunOptions uclibc = s.options;
    uclibc.program = UPDATER_UCLIBC_BIN;
    uclibc.timeout_s = 180;

    auto started = std::chrono::steady_clock::now();
    auto uclibc_run = std::async(std::launch::async, [&] {
        RunResult r = e2e::run_device(uclibc);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return std::make_pair(r, took);
    });
    RunResult g = e2e::run_device(glibc);
    auto [u, uclibc_seconds] = uclibc_run.get();

    SCOPED_TRACE("glibc run:\n" + g.describe() + "\nuClibc-ng run:\n" + u.describe());

    // The reference run itself went as the scenario intends.
    ASSERT_TRUE(g.restarted) << g.sandbox_status;
    if (s.outcome != 0) {
        ASSERT_FALSE(g.values.empty());
        EXPECT_EQ(g.values.back(), s.outcome);
    }
    for (const auto &port : g.panel)
        EXPECT_EQ(port.second.frames, 100) << "port " << port.first;

    EXPECT_TRUE(u.restarted) << u.sandbox_status;
    EXPECT_EQ(u.sandbox_status, g.sandbox_status);
    EXPECT_EQ(normalise(u.console, u, UPDATER_UCLIBC_BIN), normalise(g.console, g, UPDATER_BIN));
    EXPECT_EQ(normalise(u.output, u, UPDATER_UCLIBC_BIN), normalise(g.output, g, UPDATER_BIN));
    EXPECT_EQ(u.values, g.values);
    EXPECT_EQ(u.eof, g.eof);
    EXPECT_EQ(u.starter_exit, g.starter_exit);
    EXPECT_EQ(u.drop_caches, g.drop_caches);

    EXPECT_EQ(u.flash.size(), g.flash.size());
    for (const auto &part : g.flash)
        EXPECT_TRUE(u.flash[part.first] == part.second) << "partition " << part.first << " differs";
    EXPECT_EQ(u.flash_stats, g.flash_stats);

    ASSERT_EQ(u.mnt.size(), g.mnt.size());
    for (const auto &entry : g.mnt) {
        auto it = u.mnt.find(entry.first);
        ASSERT_NE(it, u.mnt.end()) << entry.first;
        EXPECT_EQ(it->second.type, entry.second.type) << entry.first;
        EXPECT_EQ(it->second.mode, entry.second.mode) << entry.first;
        EXPECT_EQ(it->second.data, entry.second.data) << entry.first;
    }

    ASSERT_EQ(u.panel.size(), g.panel.size());
    for (const auto &port : g.panel) {
        const e2e::PortReport &up = u.panel[port.first];
        EXPECT_EQ(up.frames, port.second.frames) << "port " << port.first;
        EXPECT_EQ(up.bad, port.second.bad) << "port " << port.first;
        EXPECT_EQ(up.bytes, port.second.bytes) << "port " << port.first;
        EXPECT_EQ(up.termios, port.second.termios) << "port " << port.first;
    }

    // The static program really paused: at least as long as the glibc
    // program asked for in total.
    std::vector<double> pauses = e2e::pause_seconds(g);
    ASSERT_FALSE(pauses.empty());
    double asked = std::accumulate(pauses.begin(), pauses.end(), 0.0);
    EXPECT_GE(uclibc_seconds, asked - 0.5);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SameAsGlibc, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &p) { return std::string(p.param.name); });

} // namespace
