// UBI volumes as flash targets on the simulated device (flash_sim's UBI
// mode, its sysfs view at /sys): mtd3 is attached as ubi0, whose volumes
// ubi0_0 "kernel" (dynamic, 4 LEBs), ubi0_1 "rootfs" (static, 3 LEBs) and
// ubi0_2 "data" (dynamic, 2 LEBs) hold data of their own; mtd2 is a raw
// partition. A volume block is written with UBI_IOCVOLUP and read back;
// what cannot be written (a volume too small, an offset, a volume in use, the
// raw partition under UBI) is refused before any block of the image is
// written. Slots of two volumes, with the environment in two more, and an
// update cut in the middle (the updater killed).
#include "device_run.h"
#include "image_builder.h"
#include "scenario.h"
#include "slots_device.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace e2e
{
namespace
{

namespace fs = std::filesystem;
using imgbuild::Bytes;

// A logical erase block on 64 KiB NOR erase blocks: UBI's two headers of 64
// bytes each come off.
constexpr uint32_t kLeb = 0xff80;

std::string hex(uint64_t v)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// What reading a volume gives: a dynamic volume's data, then erased bytes to
// its end; a static volume's data exactly.
Bytes as_read(const UbiVolume &v, const Bytes &data)
{
    Bytes out = data;
    if (!v.is_static)
        out.resize(static_cast<size_t>(v.reserved_ebs) * v.usable_eb_size, 0xFF);
    return out;
}

// The simulated device: its partitions, volumes and their starting contents.
struct Device {
    std::vector<FlashPart> flash = {partition("mtd2", 4 * kEraseBlock), partition("mtd3", 32 * kEraseBlock)};
    std::vector<UbiVolume> volumes = {
        {"ubi0_0", "kernel", 4, kLeb, false}, {"ubi0_1", "rootfs", 3, kLeb, true}, {"ubi0_2", "data", 2, kLeb, false}};
    std::map<std::string, Bytes> contents = {{"ubi0_0", imgbuild::pattern(kLeb + 100, 1)},
                                             {"ubi0_1", imgbuild::pattern(2 * kLeb + 7, 2)},
                                             {"ubi0_2", imgbuild::pattern(300, 3)}};
    std::vector<std::string> control;
    std::vector<Plant> plants;
    bool sysfs = true;
    std::vector<std::string> sandbox_args;
    // The device's shell in place of the updater ("$0" the updater, "$1" the
    // image, "$2" the FIFO).
    std::string script;

    const UbiVolume &volume(const std::string &node) const
    {
        for (const UbiVolume &v : volumes)
            if (v.node == node)
                return v;
        throw std::runtime_error("no volume " + node);
    }
};

class UbiVolumes : public ::testing::Test
{
protected:
    RunResult run(const imgbuild::Image &image, const Device &d)
    {
        const std::string here = folder_ / std::to_string(runs_++);
        fs::create_directories(here);
        RunOptions o;
        o.image = imgbuild::build(image);
        o.flash = d.flash;
        o.ubi_attach = {{"mtd3", "ubi0"}};
        o.ubi_volumes = d.volumes;
        o.ubi_sysfs = d.sysfs;
        for (const auto &[node, bytes] : d.contents) {
            testutil::write_bytes(here + "/" + node, bytes);
            o.flash_init[node] = here + "/" + node;
        }
        o.flash_control = d.control;
        o.plants = d.plants;
        o.sandbox_args = d.sandbox_args;
        if (!d.script.empty()) {
            o.program = "/bin/sh";
            o.argv_override = std::vector<std::string>{"-c", d.script, UPDATER_BIN, "{image}", "{fifo}"};
            o.sandbox_args.push_back("--ro-bind");
            o.sandbox_args.push_back(fs::path(UPDATER_BIN).parent_path().string());
        }
        return run_device(o);
    }

    // Every volume but `written` as it was: its contents, and never an update.
    void expect_untouched(const RunResult &r, const Device &d, const std::string &written = "")
    {
        for (const UbiVolume &v : d.volumes) {
            if (v.node == written)
                continue;
            const UbiVolumeResult &u = r.ubi.at(v.node);
            EXPECT_EQ(u.read_errno, 0) << v.node;
            EXPECT_EQ(u.contents, as_read(v, d.contents.count(v.node) ? d.contents.at(v.node) : Bytes{})) << v.node;
            EXPECT_EQ(u.stats.number("updates_started"), 0) << v.node;
            EXPECT_EQ(u.stats.number("writes"), 0) << v.node;
        }
        // UBI's own partition: never erased or written around UBI
        EXPECT_EQ(stats(r, "mtd3")["erases"], "0");
        EXPECT_EQ(stats(r, "mtd3")["writes"], "0");
    }

    static std::map<std::string, std::string> stats(const RunResult &r, const std::string &part)
    {
        return testutil::parse_flash_stats(r.flash_stats)[part].fields;
    }

    testutil::TempDir folder_;
    int runs_ = 0;
};

// ---------------------------------------------------------------------------
// A volume written

struct VolumeWrite {
    const char *name;
    std::string named; // the device the image names
    std::string node;  // the volume that is written
    uint32_t len;
    std::vector<int32_t> values; // before the outcome
    std::vector<Plant> plants;
};

void PrintTo(const VolumeWrite &c, std::ostream *os)
{
    *os << c.name;
}

class VolumeWriteRow : public UbiVolumes, public ::testing::WithParamInterface<VolumeWrite>
{
};

TEST_P(VolumeWriteRow, ReplacesTheVolumeWholeAndReadsItBack)
{
    const VolumeWrite &c = GetParam();
    Device d;
    d.plants = c.plants;
    const UbiVolume &v = d.volume(c.node);
    const Bytes data = imgbuild::pattern(c.len, 9);
    imgbuild::Image image;
    image.blocks = {imgbuild::flash(c.named, data)};
    const RunResult r = run(image, d);

    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(r.values, with_outcome(c.values, -1)) << r.describe();
    const UbiVolumeResult &u = r.ubi.at(c.node);
    EXPECT_EQ(u.read_errno, 0);
    EXPECT_EQ(u.contents, as_read(v, data));
    EXPECT_EQ(u.stats.number("data_bytes"), static_cast<long>(v.is_static ? c.len : v.reserved_ebs * kLeb));
    EXPECT_EQ(u.stats.number("upd_marker"), 0);
    EXPECT_EQ(u.stats.number("updates_started"), 1);
    EXPECT_EQ(u.stats.number("updates_completed"), 1);
    // UBI_IOCVOLUP with the block's length, then the data in pieces of one
    // logical erase block, each in one write
    std::string writes, events = "U" + hex(c.len);
    for (uint32_t at = 0; at < c.len; at += kLeb) {
        const uint32_t piece = std::min(kLeb, c.len - at);
        writes += (writes.empty() ? "" : ",") + std::to_string(piece);
        events += ",W" + hex(piece);
    }
    EXPECT_EQ(u.stats.fields.at("write_sizes"), writes);
    EXPECT_EQ(u.stats.fields.at("events"), events + ",D");
    // each logical erase block that held data was given back once
    std::vector<uint64_t> ec(v.reserved_ebs, 0);
    for (uint32_t k = 0; k * kLeb < d.contents.at(c.node).size(); k++)
        ec[k] = 1;
    EXPECT_EQ(u.stats.numbers("ec"), ec);
    expect_untouched(r, d, c.node);

    char line[160];
    std::snprintf(line, sizeof line, "%s  offset 0 len %x  erasesize %x...................................\n",
                  c.named.c_str(), c.len, kLeb);
    EXPECT_TRUE(contains(r.output, line)) << r.output;
    std::snprintf(line, sizeof line,
                  "UBI volume %s \"%s\" (%s, %u logical erase blocks of 0x%x): replaced by 0x%x bytes \n",
                  v.node.c_str(), v.name.c_str(), v.is_static ? "static" : "dynamic", v.reserved_ebs, kLeb, c.len);
    EXPECT_TRUE(contains(r.output, line)) << r.output;
    EXPECT_TRUE(contains(r.output, "all **********cnt =" + std::to_string(c.len / kLeb) + "******* \n"));
    EXPECT_FALSE(contains(r.output, "error of")) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    , VolumeWriteRow,
    ::testing::Values(
        VolumeWrite{"DynamicTwoLebsAndAHalf", "/dev/ubi0_0", "ubi0_0", 2 * kLeb + kLeb / 2, {55, 100, 100}, {}},
        VolumeWrite{"DynamicWhole", "/dev/ubi0_0", "ubi0_0", 4 * kLeb, {32, 54, 76, 98, 100}, {}},
        VolumeWrite{"StaticShorterThanALeb", "/dev/ubi0_1", "ubi0_1", 1000, {100}, {}},
        VolumeWrite{"StaticWhole", "/dev/ubi0_1", "ubi0_1", 3 * kLeb, {40, 70, 100, 100}, {}},
        VolumeWrite{"StaticEmptied", "/dev/ubi0_1", "ubi0_1", 0, {100}, {}},
        // the device, not the name: a link that leads to the volume
        VolumeWrite{"NamedThroughALink",
                    "/tmp/kernel",
                    "ubi0_0",
                    kLeb + 1,
                    {100, 100},
                    {Plant{"/tmp/kernel", 'l', "/dev/ubi0_0"}}}),
    [](const ::testing::TestParamInfo<VolumeWrite> &i) { return std::string(i.param.name); });

// A raw partition and a volume in one image: the raw partition exactly as
// without UBI (erase, write, flush per erase block, its lines), the volume
// after it; one progress plan over both.
TEST_F(UbiVolumes, RawPartitionThenVolume)
{
    Device d;
    const Bytes raw = imgbuild::pattern(2 * kEraseBlock, 4), vol = imgbuild::pattern(kLeb + kLeb / 2, 5);
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd2", raw), imgbuild::flash("/dev/ubi0_0", vol)};
    const RunResult r = run(image, d);

    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(r.values, (std::vector<int32_t>{32, 54, 55, 100, 100, -1}));
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), r.flash.at("mtd2").begin()));
    EXPECT_EQ(stats(r, "mtd2")["events"], "E0x0,W0x0+0x10000,F,E0x10000,W0x10000+0x10000,F");
    EXPECT_TRUE(contains(r.output, "/dev/mtd2  offset 0 len 20000  erasesize 10000.................................."
                                   ".\nall **********cnt =2******* \n"))
        << r.output;
    EXPECT_EQ(r.ubi.at("ubi0_0").contents, as_read(d.volume("ubi0_0"), vol));
    expect_untouched(r, d, "ubi0_0");
}

// Without /sys the device cannot tell a volume from an MTD partition: the
// block goes the raw way, which fails on MEMGETINFO (a volume answers no MTD
// request) before anything reaches the volume.
TEST_F(UbiVolumes, WithoutSysfsAVolumeIsTakenForAnMtdDeviceAndFails)
{
    Device d;
    d.sysfs = false;
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/ubi0_0", imgbuild::pattern(kLeb, 6))};
    const RunResult r = run(image, d);

    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(r.values, std::vector<int32_t>{-2});
    EXPECT_TRUE(contains(r.output, "error of MEMGETINFO on /dev/ubi0_0: no erase size \n")) << r.output;
    expect_untouched(r, d);
}

// ---------------------------------------------------------------------------
// Refused before any block of the image is written: the image's first block
// (the raw mtd2) is not written either.

struct Refusal {
    const char *name;
    std::vector<imgbuild::Block> blocks; // after the raw block
    std::vector<std::string> control;
    std::vector<std::string> lines; // every "error of flash: " line, in order
};

void PrintTo(const Refusal &c, std::ostream *os)
{
    *os << c.name;
}

class RefusalRow : public UbiVolumes, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(RefusalRow, WritesNothingOfAnyBlock)
{
    const Refusal &c = GetParam();
    Device d;
    d.control = c.control;
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd2", imgbuild::pattern(kEraseBlock, 7))};
    image.blocks.insert(image.blocks.end(), c.blocks.begin(), c.blocks.end());
    const RunResult r = run(image, d);

    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(r.values, std::vector<int32_t>{-2});
    EXPECT_TRUE(contains(r.console, "error of pf_image_updat \n")) << r.console;
    std::string refusals;
    for (const std::string &l : lines(r.output))
        if (l.compare(0, 16, "error of flash: ") == 0)
            refusals += l + "\n";
    std::string expected;
    for (const std::string &l : c.lines)
        expected += l;
    EXPECT_EQ(refusals, expected);
    EXPECT_FALSE(contains(r.output, "witer image offset")) << "no block was started";
    EXPECT_EQ(stats(r, "mtd2")["erases"], "0");
    EXPECT_EQ(stats(r, "mtd2")["writes"], "0");
    EXPECT_EQ(r.flash.at("mtd2"), Bytes(4 * kEraseBlock, 0xFF));
    expect_untouched(r, d);
}

INSTANTIATE_TEST_SUITE_P(
    , RefusalRow,
    ::testing::Values(
        Refusal{"DataLargerThanTheVolume",
                {imgbuild::flash("/dev/ubi0_1", imgbuild::pattern(3 * kLeb + 1, 8))},
                {},
                {"error of flash: /dev/ubi0_1 is UBI volume ubi0_1 \"rootfs\" of 0x2fe80 bytes (3 logical erase "
                 "blocks of 0xff80): 0x2fe81 bytes of data do not fit \n"}},
        Refusal{"OffsetOtherThanZero",
                {imgbuild::flash("/dev/ubi0_0", imgbuild::pattern(100, 8), kLeb)},
                {},
                {"error of flash: /dev/ubi0_0 is UBI volume ubi0_0 \"kernel\": a volume is written whole, from "
                 "offset 0, not from flash_offset 0xff80 \n"}},
        Refusal{"VolumeMounted",
                {imgbuild::flash("/dev/ubi0_0", imgbuild::pattern(100, 8))},
                {"hold ubi0_0 rw"},
                {"error of flash: /dev/ubi0_0 is UBI volume ubi0_0 \"kernel\" is in use: mounted, or open for "
                 "writing elsewhere \n"}},
        Refusal{"RawPartitionUnderUbi",
                {imgbuild::flash("/dev/mtd3", imgbuild::pattern(kEraseBlock, 8))},
                {},
                {"error of flash: /dev/mtd3 is MTD device 3, attached to UBI as ubi0: its erase blocks are UBI's, "
                 "an image writes its volumes (/dev/ubi0_N) \n"}},
        // every refused block has its line; a block that would pass is not
        // written either
        Refusal{"EveryRefusedBlock",
                {imgbuild::flash("/dev/mtd3", imgbuild::pattern(kEraseBlock, 8)),
                 imgbuild::flash("/dev/ubi0_0", imgbuild::pattern(kLeb, 8)),
                 imgbuild::flash("/dev/ubi0_2", imgbuild::pattern(2 * kLeb + 1, 8))},
                {},
                {"error of flash: /dev/mtd3 is MTD device 3, attached to UBI as ubi0: its erase blocks are UBI's, "
                 "an image writes its volumes (/dev/ubi0_N) \n",
                 "error of flash: /dev/ubi0_2 is UBI volume ubi0_2 \"data\" of 0x1ff00 bytes (2 logical erase "
                 "blocks of 0xff80): 0x1ff01 bytes of data do not fit \n"}}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

// A process of the device holds the volume open for reading: seen among the
// processes' open files, refused before the first block.
TEST_F(UbiVolumes, VolumeOpenInAProcessIsRefusedBeforeTheFirstBlock)
{
    Device d;
    d.script = "exec 3</dev/ubi0_0\n\"$0\" \"$1\" \"$2\" 3<&-\n";
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd2", imgbuild::pattern(kEraseBlock, 7)),
                    imgbuild::flash("/dev/ubi0_0", imgbuild::pattern(kLeb, 8))};
    const RunResult r = run(image, d);

    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(r.values, std::vector<int32_t>{-2});
    EXPECT_TRUE(contains(r.output, "error of flash: /dev/ubi0_0 is UBI volume ubi0_0 \"kernel\" is open in process "))
        << r.output;
    EXPECT_EQ(stats(r, "mtd2")["writes"], "0");
    expect_untouched(r, d);
}

// A user that is no process (the kernel's ubiblock, say) holding the volume
// for reading is seen only by UBI itself, when the volume's turn comes: its
// update is refused and the volume kept, but the blocks before it were
// written.
TEST_F(UbiVolumes, ReaderOnlyUbiSeesIsRefusedAtTheVolumesTurn)
{
    Device d;
    d.control = {"hold ubi0_0 ro"};
    const Bytes raw = imgbuild::pattern(kEraseBlock, 7);
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd2", raw), imgbuild::flash("/dev/ubi0_0", imgbuild::pattern(kLeb, 8))};
    const RunResult r = run(image, d);

    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(r.values, (std::vector<int32_t>{55, 55, -2}));
    EXPECT_TRUE(contains(r.output, "error of flash: /dev/ubi0_0 is UBI volume ubi0_0 \"kernel\" is in use: UBI refused "
                                   "the update (Device or resource busy), nothing of it was written \n"))
        << r.output;
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), r.flash.at("mtd2").begin()));
    EXPECT_EQ(r.ubi.at("ubi0_0").stats.fields.at("events"), "U" + hex(kLeb) + "!EBUSY");
    expect_untouched(r, d);
}

// ---------------------------------------------------------------------------
// Slots of two volumes, the environment in two more

const char *const kSlotsConf = "[bootloader]\nenv_config = /etc/fw_env.config\n"
                               "[pair.system]\na = /dev/ubi0_0\nb = /dev/ubi0_1\n";
const char *const kEnvConfig = "/dev/ubi0_2 0x0 0x2000\n/dev/ubi0_3 0x0 0x2000\n";

class SlotsOfVolumes : public UbiVolumes
{
protected:
    Device slots_device()
    {
        Device d;
        d.volumes = {{"ubi0_0", "a", 4, kLeb, false},
                     {"ubi0_1", "b", 4, kLeb, false},
                     {"ubi0_2", "env", 1, kLeb, false},
                     {"ubi0_3", "env2", 1, kLeb, false}};
        d.contents = {{"ubi0_0", a_},
                      {"ubi0_1", imgbuild::pattern(kLeb, 11)},
                      {"ubi0_2", env_copy({"bootcmd=run slot_boot", "bootlimit=3", "image_slot=a"}, 1, kEnvSize)}};
        d.plants = {{"/etc/image_updater/slots.conf", 'f', kSlotsConf}, {"/etc/fw_env.config", 'f', kEnvConfig}};
        const std::string cmdline = folder_ / "cmdline";
        testutil::write_file(cmdline, "console=ttyAMA0 image_slot=a\n");
        d.sandbox_args = {"--ro-bind", cmdline + ":/proc/cmdline"};
        return d;
    }

    // What fw_printenv reads from the two environment volumes' first bytes.
    std::string env_after(const RunResult &r)
    {
        const std::string dir = folder_ / ("env" + std::to_string(runs_));
        fs::create_directories(dir);
        for (const char *node : {"ubi0_2", "ubi0_3"}) {
            const Bytes &v = r.ubi.at(node).contents;
            testutil::write_bytes(dir + "/" + node, Bytes(v.begin(), v.begin() + std::min<size_t>(kEnvSize, v.size())));
        }
        testutil::write_file(dir + "/fw_env.config", dir + "/ubi0_2 0x0 0x2000\n" + dir + "/ubi0_3 0x0 0x2000\n");
        return fw_printenv(dir + "/fw_env.config");
    }

    const Bytes a_ = imgbuild::pattern(3 * kLeb, 10);
    const Bytes b_ = imgbuild::pattern(3 * kLeb + kLeb / 2, 12);
    imgbuild::Image image_ = [this] {
        imgbuild::Image i;
        i.blocks = {imgbuild::flash("/dev/ubi0_0", b_)};
        return i;
    }();
};

TEST_F(SlotsOfVolumes, WritesTheVolumeOfTheSlotNotBootedThenSwitches)
{
    const Device d = slots_device();
    const RunResult r = run(image_, d);

    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(r.values, (std::vector<int32_t>{40, 70, 100, 100, -1})) << r.describe();
    EXPECT_TRUE(contains(r.console, "slots: booted slot a, writing slot b\n")) << r.console;
    EXPECT_TRUE(contains(r.console, "slots: /dev/ubi0_0 written to /dev/ubi0_1 (pair system, slot b)\n"));
    EXPECT_TRUE(contains(r.output, "/dev/ubi0_1  offset 0 len 37e40  erasesize ff80....")) << r.output;
    EXPECT_EQ(r.ubi.at("ubi0_1").contents, as_read(d.volume("ubi0_1"), b_));
    EXPECT_EQ(r.ubi.at("ubi0_0").contents, as_read(d.volume("ubi0_0"), a_));
    EXPECT_EQ(r.ubi.at("ubi0_0").stats.number("updates_started"), 0);
    // the one environment write: an update of the second copy's volume
    EXPECT_EQ(r.ubi.at("ubi0_2").stats.number("updates_started"), 0);
    EXPECT_EQ(r.ubi.at("ubi0_3").stats.number("updates_completed"), 1);
    EXPECT_EQ(env_after(r), kNewEnv);
    EXPECT_TRUE(contains(r.console, "slots: next boot: slot b on trial")) << r.console;
}

// The updater killed in the middle of the volume update (after its second
// progress value, the volume slowed down so that the kill lands inside the
// update): the volume keeps UBI's update marker and refuses reads, slot a
// and the environment are as they were. The next update (on the volume as
// the cut left it) succeeds and switches.
TEST_F(SlotsOfVolumes, CutMidUpdateLeavesTheVolumeMarkedAndTheNextUpdateSucceeds)
{
    Device d = slots_device();
    d.control = {"ubi-write-delay-ms 200"};
    d.script = "mkfifo /tmp/progress\n"
               "\"$0\" \"$1\" /tmp/progress & updater=$!\n"
               "exec 4</tmp/progress\n"
               "n=0\n"
               "while [ $n -lt 2 ] && [ \"$(dd bs=4 count=1 status=none <&4 | wc -c)\" = 4 ]; do n=$((n + 1)); done\n"
               "kill -9 $updater\n"
               "wait $updater\n"
               "echo \"killed after $n\" >/mnt/mtd/cut\n";
    const RunResult cut = run(image_, d);

    ASSERT_EQ(cut.mnt_file("mtd/cut").value_or(""), "killed after 2\n") << cut.describe();
    EXPECT_TRUE(cut.values.empty());
    const UbiVolumeResult &b = cut.ubi.at("ubi0_1");
    EXPECT_EQ(b.stats.number("upd_marker"), 1);
    EXPECT_EQ(b.stats.number("updates_interrupted"), 1);
    EXPECT_EQ(b.stats.number("updates_completed"), 0);
    EXPECT_LT(b.stats.number("upd_received"), b.stats.number("upd_bytes"));
    EXPECT_EQ(b.read_errno, EBADF) << "reads of a marked volume are refused";
    // what reached the volume before the cut: its first logical erase blocks
    EXPECT_TRUE(std::equal(b_.begin(), b_.begin() + 2 * kLeb, b.lebs.begin()));
    EXPECT_EQ(cut.ubi.at("ubi0_0").contents, as_read(d.volume("ubi0_0"), a_));
    for (const char *node : {"ubi0_0", "ubi0_2", "ubi0_3"})
        EXPECT_EQ(cut.ubi.at(node).stats.number("updates_started"), 0) << node;
    EXPECT_EQ(env_after(cut), kOldEnv);
    for (uint64_t ec : b.stats.numbers("ec"))
        EXPECT_LE(ec, 1u) << "one unmap of what the volume held, nothing else";

    // the next update, on the flash as the cut left it
    Device again = slots_device();
    again.contents["ubi0_1"] = b.lebs;
    again.control = {"upd-marker ubi0_1"};
    const RunResult r = run(image_, again);

    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(r.values, (std::vector<int32_t>{40, 70, 100, 100, -1})) << r.describe();
    EXPECT_EQ(r.ubi.at("ubi0_1").stats.number("upd_marker"), 0);
    EXPECT_EQ(r.ubi.at("ubi0_1").contents, as_read(d.volume("ubi0_1"), b_));
    EXPECT_EQ(r.ubi.at("ubi0_0").contents, as_read(d.volume("ubi0_0"), a_));
    EXPECT_EQ(env_after(r), kNewEnv);
}

} // namespace
} // namespace e2e
