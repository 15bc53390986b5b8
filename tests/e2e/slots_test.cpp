// Redundant slots on the simulated device: /etc/image_updater/slots.conf
// pairs kernel (mtd2/mtd4) and rootfs (mtd3/mtd5); the bootloader
// environment is redundant on env1 and env2 (8 KiB at the start of a 64 KiB
// erase block each); mtd9 is in no pair. libubootenv takes a path under
// /dev/mtd for an MTD device and a regular file elsewhere for a file it
// writes in place (without erasing): the simulator's partitions are regular
// files, so the environment's copies are bound at /dev/env1 and /dev/env2. The booted slot comes from the
// kernel command line, a host file bound at /proc/cmdline. What the switch
// wrote is read back with Debian's fw_printenv on copies of the partitions.
#include "device_run.h"
#include "image_builder.h"
#include "power_cut_check.h"
#include "scenario.h"
#include "slots_device.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <sys/wait.h>
#include <filesystem>
#include <functional>

namespace e2e
{
namespace
{

namespace fs = std::filesystem;
using imgbuild::Bytes;

std::map<std::string, std::string> stats(const RunResult &r, const std::string &part)
{
    return testutil::parse_flash_stats(r.flash_stats)[part].fields;
}

Bytes pattern(uint8_t seed, size_t len)
{
    Bytes b(len);
    for (size_t k = 0; k < len; k++)
        b[k] = static_cast<uint8_t>(seed + k * 7);
    return b;
}

// Each flash block of the image: the device it names, and the one written
// with slot a or slot b booted.
struct Selection {
    const char *name;
    std::string cmdline;
    std::map<std::string, std::string> written; // named -> written
};

void PrintTo(const Selection &c, std::ostream *os)
{
    *os << c.name;
}

class SlotSelection : public Slots, public ::testing::WithParamInterface<Selection>
{
};

TEST_P(SlotSelection, WritesTheOtherSlotThenSwitchesInOneEnvironmentWrite)
{
    const Selection &c = GetParam();
    imgbuild::Image image;
    std::map<std::string, Bytes> data;
    uint8_t seed = 1;
    for (const auto &[named, written] : c.written) {
        data[named] = pattern(seed++, kEraseBlock + 0x100);
        image.blocks.push_back(imgbuild::flash("/dev/" + named, data[named]));
    }
    Device d;
    d.cmdline = c.cmdline;
    const SlotRun s = run(image, d);

    ASSERT_EQ(s.r.values.back(), -1) << s.r.describe();
    EXPECT_TRUE(s.r.restarted);
    const std::string booted = c.cmdline.find("image_slot=a") != std::string::npos ? "a" : "b";
    const std::string other = booted == "a" ? "b" : "a";
    EXPECT_TRUE(contains(s.r.console, "slots: booted slot " + booted + ", writing slot " + other + "\n"))
        << s.r.console;
    for (const auto &[named, written] : c.written) {
        const Bytes &flash = s.r.flash.at(written);
        EXPECT_TRUE(std::equal(data[named].begin(), data[named].end(), flash.begin())) << named << " -> " << written;
        EXPECT_TRUE(contains(s.r.output, "/dev/" + written + "  offset 0 len")) << s.r.output;
        if (named != written) {
            EXPECT_EQ(stats(s.r, named)["writes"], "0") << named << " must stay as it is";
            EXPECT_TRUE(contains(s.r.console, "slots: /dev/" + named + " written to /dev/" + written)) << s.r.console;
        }
    }
    // one write request reached the environment, and it reads back as set
    const int env_writes = std::stoi(stats(s.r, "env1")["writes"]) + std::stoi(stats(s.r, "env2")["writes"]);
    EXPECT_EQ(env_writes, 1) << s.r.flash_stats;
    const std::string expected =
        "bootcmd=run slot_boot\nbootcount=0\nbootlimit=3\nimage_slot=" + other + "\nupgrade_available=1\n";
    EXPECT_EQ(s.env_after, expected);
    EXPECT_TRUE(contains(s.r.console, "slots: next boot: slot " + other + " on trial")) << s.r.console;
}

INSTANTIATE_TEST_SUITE_P(
    , SlotSelection,
    ::testing::Values(
        Selection{"BootedA", "console=ttyAMA0 image_slot=a\n", {{"mtd2", "mtd4"}, {"mtd5", "mtd5"}, {"mtd9", "mtd9"}}},
        Selection{"BootedB", "image_slot=b console=ttyAMA0", {{"mtd4", "mtd2"}, {"mtd5", "mtd3"}, {"mtd9", "mtd9"}}}),
    [](const ::testing::TestParamInfo<Selection> &i) { return std::string(i.param.name); });

// Refusals: nothing is erased or written anywhere, the environment stays,
// the outcome is -2 and the board restarts.
struct Refusal {
    const char *name;
    Device device;
    std::string message; // on the console after "error of slots: "
};

Device with(std::function<void(Device &)> change)
{
    Device d;
    change(d);
    return d;
}

void PrintTo(const Refusal &c, std::ostream *os)
{
    *os << c.name;
}

class SlotRefusal : public Slots, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(SlotRefusal, TouchesNothing)
{
    const Refusal &c = GetParam();
    imgbuild::Image image;
    image.blocks.push_back(imgbuild::flash("/dev/mtd2", pattern(3, 0x100)));
    image.blocks.push_back(imgbuild::flash("/dev/mtd9", pattern(4, 0x100)));
    const SlotRun s = run(image, c.device);

    EXPECT_EQ(s.r.values, std::vector<int32_t>{-2}) << s.r.describe();
    EXPECT_TRUE(s.r.restarted);
    EXPECT_TRUE(contains(s.r.console, "error of slots: " + c.message)) << s.r.console;
    for (const auto &[part, contents] : s.r.flash) {
        EXPECT_EQ(stats(s.r, part)["erases"], "0") << part;
        EXPECT_EQ(stats(s.r, part)["writes"], "0") << part;
    }
    EXPECT_EQ(s.r.flash.at("env1"), c.device.env1);
    EXPECT_EQ(s.r.flash.at("env2"), c.device.env2);
}

INSTANTIATE_TEST_SUITE_P(
    , SlotRefusal,
    ::testing::Values(
        Refusal{"ConfIsADirectory", with([](Device &d) { d.conf_is_dir = true; }),
                "cannot read /etc/image_updater/slots.conf"},
        Refusal{"SyntaxError", with([](Device &d) { d.slots_conf = "[pair.kernel\na = /dev/mtd2\n"; }),
                "/etc/image_updater/slots.conf is not a readable INI file"},
        Refusal{"UnknownSection", with([](Device &d) { d.slots_conf += "[pairs.boot]\na = /dev/mtd9\n"; }),
                "unknown section [pairs.boot]"},
        Refusal{"PairWithoutB", with([](Device &d) {
                    d.slots_conf = "[pair.kernel]\na = /dev/mtd2\nb = /dev/mtd4\n[pair.rootfs]\nb = /dev/mtd5\n";
                }),
                "[pair.rootfs] needs both a and b"},
        Refusal{"MemberTwice", with([](Device &d) { d.slots_conf += "[pair.extra]\na = /dev/mtd9\nb = /dev/mtd4\n"; }),
                "/dev/mtd4 is named twice"},
        Refusal{"NoPair", with([](Device &d) { d.slots_conf = "[bootloader]\nenv_config = /etc/fw_env.config\n"; }),
                "no [pair.NAME] section"},
        Refusal{"MissingDevice", with([](Device &d) {
                    d.members = {"mtd2", "mtd3", "mtd4"};
                }),
                "[pair.rootfs] /dev/mtd5: No such file or directory"},
        Refusal{"NoSlotOnCommandLine", with([](Device &d) { d.cmdline = "console=ttyAMA0 root=/dev/mtdblock3\n"; }),
                "the booted slot cannot be told"},
        Refusal{"UnknownSlot", with([](Device &d) { d.cmdline = "image_slot=c\n"; }), "the booted slot cannot be told"},
        Refusal{"TwoSlots", with([](Device &d) { d.cmdline = "image_slot=a image_slot=b\n"; }),
                "the booted slot cannot be told"},
        Refusal{"NoEnvConfig", with([](Device &d) { d.env_config.clear(); }),
                "cannot read /etc/fw_env.config: No such file or directory"},
        Refusal{"EnvironmentOnAnMtdPathThatIsNoCharacterDevice", with([](Device &d) {
                    d.env_config = "/dev/mtd9 0x0 0x2000 0x10000 1\n/dev/env2 0x0 0x2000 0x10000 1\n";
                }),
                "/dev/mtd9 in /etc/fw_env.config is not a character device"},
        // The slot not booted is the only one known to boot until the booted
        // one confirms: writing it could leave no good slot to fall back to.
        Refusal{"BootedSlotStillOnTrial", with([](Device &d) {
                    d.env1 = env_copy({"bootcount=1", "bootlimit=3", "image_slot=a", "upgrade_available=1"}, 1);
                }),
                "slot a is still on trial (upgrade_available set)"},
        Refusal{"NoValidEnvironment", with([](Device &d) { d.env1 = Bytes(kEraseBlock, 0xFF); }),
                "cannot read the bootloader environment of /etc/fw_env.config"}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

// A failed flash block never reaches the environment: the old slot keeps
// booting.
TEST_F(Slots, FailedBlockLeavesTheEnvironmentUntouched)
{
    imgbuild::Image image;
    image.blocks.push_back(imgbuild::flash("/dev/mtd2", pattern(5, 2 * kEraseBlock)));
    Device d;
    d.flash_control = {"write-fail mtd4 0x10000 always"};
    const SlotRun s = run(image, d);

    EXPECT_EQ(s.r.values.back(), -2) << s.r.describe();
    EXPECT_EQ(stats(s.r, "mtd4")["write_fails"], "1");
    EXPECT_EQ(stats(s.r, "env1")["writes"], "0");
    EXPECT_EQ(stats(s.r, "env2")["writes"], "0");
    EXPECT_EQ(s.env_after, kOldEnv);
    EXPECT_FALSE(contains(s.r.console, "next boot")) << s.r.console;
}

// Both copies hold an environment, so the copy to write is not erased. On the
// simulator's partitions (regular files to libubootenv, which then writes
// without erasing) the write programs over old bits and the copy's CRC
// fails; libubootenv still answers success. The read-back catches it: -2, and
// the older valid copy still boots slot a.
TEST_F(Slots, EnvironmentThatDoesNotReadBackFailsTheUpdate)
{
    imgbuild::Image image;
    image.blocks.push_back(imgbuild::flash("/dev/mtd2", pattern(6, 0x100)));
    Device d;
    d.env2 = env_copy({"bootcmd=run slot_boot", "bootlimit=3", "image_slot=a", "old=1"}, 0);
    const SlotRun s = run(image, d);

    EXPECT_EQ(s.r.values.back(), -2) << s.r.describe();
    EXPECT_TRUE(s.r.restarted);
    EXPECT_TRUE(contains(s.r.console, "error of slots: the bootloader environment does not read back as written"))
        << s.r.console;
    EXPECT_EQ(s.env_after, kOldEnv);
}

// A power cut at every operation of the run on the environment's partitions
// (flash_sim's journal), and halfway through each write: the environment
// reads as the old one or as the new one, never as nothing.
TEST_F(Slots, PowerCutDuringTheSwitchLeavesTheOldOrTheNewEnvironment)
{
    imgbuild::Image image;
    image.blocks.push_back(imgbuild::flash("/dev/mtd2", pattern(7, kEraseBlock)));
    Device d;
    const std::string journal = folder_ / "flash.journal";
    d.flash_control = {"journal " + journal};
    const SlotRun s = run(image, d);
    ASSERT_EQ(s.r.values.back(), -1) << s.r.describe();

    const powercut::FlashJournal j = powercut::parse_flash_journal(read_file(journal));
    int env_ops = 0, olds = 0, news = 0;
    for (const powercut::FlashJournal::Op &op : j.ops) {
        if (op.part != "env1" && op.part != "env2")
            continue;
        env_ops++;
        for (int torn = 0; torn < 2; torn++) {
            Bytes e1 = powercut::flash_after_cut(j, "env1", op.number - 1);
            Bytes e2 = powercut::flash_after_cut(j, "env2", op.number - 1);
            Bytes &target = op.part == "env1" ? e1 : e2;
            if (op.erase)
                std::fill_n(target.begin() + op.offset, torn ? op.length / 2 : op.length, uint8_t{0xff});
            const size_t programmed = torn ? op.data.size() / 2 : op.data.size();
            for (size_t k = 0; k < programmed; k++)
                target[op.offset + k] &= op.data[k];
            const std::string env = printenv(folder_ / "cut", e1, e2);
            SCOPED_TRACE("cut in operation " + std::to_string(op.number) + (torn ? ", halfway" : ""));
            EXPECT_TRUE(env == kOldEnv || env == kNewEnv) << env;
            (env == kOldEnv ? olds : news)++;
        }
    }
    EXPECT_GE(env_ops, 1);
    EXPECT_GE(olds, 1);
    EXPECT_GE(news, 1);
    EXPECT_EQ(s.env_after, kNewEnv);
}

// ---- image-update --mark-good on the device ----

// What image_mark_good meets, run through the starter script inside the
// device, with the environment's copies on the simulated flash.
struct MarkGood {
    const char *name;
    std::vector<std::string> vars; // copy 1; empty: no valid environment
    std::string slots_conf;        // empty: none
    char booted;                   // image_slot= on the command line
    std::string before;            // shell lines run first, as root
    std::vector<Plant> plants;
    int status;
    std::string output;
    std::string env_after; // "": the copies are unchanged
};

void PrintTo(const MarkGood &c, std::ostream *os)
{
    *os << c.name;
}

class MarkGoodRun : public Slots, public ::testing::WithParamInterface<MarkGood>
{
};

std::string dir_of_file(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

// The run's exit status, from the sandbox's "exited N"; -1 for any other end.
int exit_status(const RunResult &r)
{
    return r.sandbox_status.compare(0, 7, "exited ") == 0 ? std::stoi(r.sandbox_status.substr(7)) : -1;
}

// /var/lock as most boards have it: writable by every user, sticky.
const std::vector<std::string> kVarLock = {"--var-lock", "1777"};

// The user holds libubootenv's lock, on a file of their own that a link in
// /var/lock leads to; root must neither wait for it nor truncate it. (The
// holders sleep without the pause library, which would cut them short.)
const std::string kHoldLibubootenvLock =
    "setpriv --reuid=1000 --regid=1000 --clear-groups flock /var/lock/fw_printenv.lock -c "
    "'touch /tmp/held; LD_PRELOAD= exec sleep 600' &\nuntil [ -e /tmp/held ]; do :; done\n";
const std::vector<Plant> kUsersLockFile = {
    Plant{"/mnt/user", 'd', "", 01777, 1000, 1000},
    Plant{"/mnt/user/lock", 'f', "the user's", 0644, 1000, 1000},
    Plant{"/var/lock/fw_printenv.lock", 'l', "/mnt/user/lock", 0777, 1000, 1000},
};
// A link in /var/lock to a file only root may write (the kernel's
// fs.protected_symlinks, which would refuse to follow it in a sticky folder,
// is off on many boards, and on this machine).
const std::vector<Plant> kLockLinkToRootsFile = {
    Plant{"/mnt/rootonly", 'd', "", 0700, 0, 0},
    Plant{"/mnt/rootonly/secret", 'f', "secret", 0600, 0, 0},
    Plant{"/var/lock/fw_printenv.lock", 'l', "/mnt/rootonly/secret", 0777, 1000, 1000},
};

TEST_P(MarkGoodRun, ConfirmsOnlyTheBootedSlotsTrial)
{
    const MarkGood &c = GetParam();
    Device d;
    d.slots_conf = c.slots_conf;
    d.cmdline = std::string("console=ttyAMA0 image_slot=") + c.booted + "\n";
    d.env1 = c.vars.empty() ? Bytes(kEraseBlock, 0xFF) : env_copy(c.vars, 1);
    d.tweak = [&c](RunOptions &o) {
        o.image.clear();
        o.program = "/bin/sh";
        o.argv_override =
            std::vector<std::string>{"-c", c.before + "IMAGE_MARK_GOOD=" + std::string(MARK_GOOD_BIN) + " exec sh " +
                                               std::string(SOURCE_DIR) + "/scripts/image-update --mark-good"};
        o.reader = RunOptions::Reader::NeverOpen;
        o.plants.insert(o.plants.end(), c.plants.begin(), c.plants.end());
        for (const std::string &dir : {dir_of_file(MARK_GOOD_BIN), std::string(SOURCE_DIR) + "/scripts"}) {
            o.sandbox_args.push_back("--ro-bind");
            o.sandbox_args.push_back(dir);
        }
        o.sandbox_args.insert(o.sandbox_args.end(), kVarLock.begin(), kVarLock.end());
    };
    const SlotRun s = run(imgbuild::Image{}, d);
    EXPECT_EQ(c.status, exit_status(s.r)) << s.r.describe();
    EXPECT_EQ(c.output, s.r.output);
    EXPECT_EQ(d.env1, s.r.flash.at("env1")) << "copy 1 is never written: the write goes to the other copy";
    if (c.env_after.empty()) {
        EXPECT_EQ(d.env2, s.r.flash.at("env2"));
    } else {
        EXPECT_EQ(c.env_after, s.env_after);
    }
    if (auto lock = s.r.mnt_file("user/lock")) {
        EXPECT_EQ("the user's", *lock);
    }
    if (auto secret = s.r.mnt_file("rootonly/secret")) {
        EXPECT_EQ("secret", *secret);
    }
}

const std::vector<std::string> kOnTrialB = {"bootcount=2", "bootlimit=3", "image_slot=b", "upgrade_available=1"};
const std::string kConfirmedB = "bootcount=0\nbootlimit=3\nimage_slot=b\nupgrade_available=0\n";

INSTANTIATE_TEST_SUITE_P(
    , MarkGoodRun,
    ::testing::Values(
        MarkGood{"OnTrial", kOnTrialB, kSlotsConf, 'b', "", {}, 0, "mark-good: slot b confirmed\n", kConfirmedB},
        MarkGood{"NotOnTrial",
                 {"bootcount=0", "image_slot=a", "upgrade_available=0"},
                 kSlotsConf,
                 'a',
                 "",
                 {},
                 4,
                 "mark-good: no slot on trial: nothing to confirm\n",
                 ""},
        MarkGood{"NoSlots",
                 kOnTrialB,
                 "",
                 'b',
                 "",
                 {},
                 5,
                 "mark-good: no /etc/image_updater/slots.conf: no slots to confirm\n",
                 ""},
        MarkGood{"NoEnvironment",
                 {},
                 kSlotsConf,
                 'b',
                 "",
                 {},
                 1,
                 "mark-good: cannot read the bootloader environment of /etc/fw_env.config (-61)\n",
                 ""},
        // after the switch and before the restart slot a still runs: b has
        // not booted, and confirming it would end the trial of a slot that
        // may not boot at all
        MarkGood{"TrialOfASlotThatDidNotBoot",
                 {"bootcount=0", "image_slot=b", "upgrade_available=1"},
                 kSlotsConf,
                 'a',
                 "",
                 {},
                 3,
                 "mark-good: slot b is on trial, but slot a booted: nothing confirmed\n",
                 ""},
        MarkGood{"UpdateRunning",
                 kOnTrialB,
                 kSlotsConf,
                 'b',
                 "flock /run/image_updater.lock -c 'touch /tmp/held; LD_PRELOAD= exec sleep 600' &\n"
                 "until [ -e /tmp/held ]; do :; done\n",
                 {},
                 2,
                 "mark-good: an update is running: nothing confirmed; try again after it\n",
                 ""},
        // slots.conf as iniparser reads it, for the updater and for
        // --mark-good alike: a comment after the value, a quoted value
        MarkGood{"ConfWithAHashComment",
                 kOnTrialB,
                 "[bootloader]\nenv_config = /etc/fw_env.config # the two copies\n[pair.kernel]\na = /dev/mtd2\n"
                 "b = /dev/mtd4\n",
                 'b',
                 "",
                 {},
                 0,
                 "mark-good: slot b confirmed\n",
                 kConfirmedB},
        MarkGood{"ConfWithAQuotedPath",
                 kOnTrialB,
                 "[bootloader]\nenv_config = \"/etc/fw_env.config\"\n[pair.kernel]\na = /dev/mtd2\nb = /dev/mtd4\n",
                 'b',
                 "",
                 {},
                 0,
                 "mark-good: slot b confirmed\n",
                 kConfirmedB},
        // libubootenv's lock file, held or planted by a user, decides nothing
        MarkGood{"LibubootenvLockHeldByAUser", kOnTrialB, kSlotsConf, 'b', kHoldLibubootenvLock, kUsersLockFile, 0,
                 "mark-good: slot b confirmed\n", kConfirmedB},
        MarkGood{"LibubootenvLockALinkToRootsFile", kOnTrialB, kSlotsConf, 'b', "", kLockLinkToRootsFile, 0,
                 "mark-good: slot b confirmed\n", kConfirmedB}),
    [](const ::testing::TestParamInfo<MarkGood> &i) { return std::string(i.param.name); });

// ---- a local user against the slot update ----

struct SlotAttack {
    const char *name;
    std::string device; // what the image's flash block names
    std::string before; // the user's preparation, as root's shell runs it
    std::vector<Plant> plants;
};

void PrintTo(const SlotAttack &c, std::ostream *os)
{
    *os << c.name;
}

class SlotAttacks : public Slots, public ::testing::WithParamInterface<SlotAttack>
{
};

// Slot a runs; the image's one block is for the kernel pair. Whatever the
// user planted or holds, the block goes to mtd4 (slot b), the environment is
// switched once, and nothing else is touched.
TEST_P(SlotAttacks, TheUpdateGoesToTheOtherSlotAndTouchesNothingElse)
{
    const SlotAttack &c = GetParam();
    imgbuild::Image image;
    const Bytes data = pattern(9, kEraseBlock + 0x100);
    image.blocks = {imgbuild::flash(c.device, data)};
    Device d;
    d.tweak = [&c](RunOptions &o) {
        o.plants.insert(o.plants.end(), c.plants.begin(), c.plants.end());
        o.sandbox_args.insert(o.sandbox_args.end(), kVarLock.begin(), kVarLock.end());
        if (!c.before.empty()) {
            o.program = "/bin/sh";
            o.argv_override = std::vector<std::string>{"-c", c.before + "exec \"$0\" \"$2\" \"$1\"", UPDATER_BIN,
                                                       "{fifo}", "{image}"};
            o.sandbox_args.push_back("--ro-bind");
            o.sandbox_args.push_back(dir_of_file(UPDATER_BIN));
        }
    };
    const SlotRun s = run(image, d);
    ASSERT_TRUE(s.r.restarted) << s.r.describe();
    ASSERT_FALSE(s.r.values.empty()) << s.r.describe();
    EXPECT_EQ(-1, s.r.values.back()) << s.r.describe();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), s.r.flash.at("mtd4").begin()));
    EXPECT_EQ(Bytes(2 * kEraseBlock, 0xFF), s.r.flash.at("mtd2")) << "the booted slot was written";
    EXPECT_EQ(kNewEnv, s.env_after);
    if (auto lock = s.r.mnt_file("user/lock")) {
        EXPECT_EQ("the user's", *lock);
    }
    if (auto secret = s.r.mnt_file("rootonly/secret")) {
        EXPECT_EQ("secret", *secret);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , SlotAttacks,
    ::testing::Values(
        // the booted slot's device under another spelling, or through a link
        SlotAttack{"MemberSpelledOtherwise", "/dev//mtd2", "", {}},
        SlotAttack{"MemberThroughALink", "/tmp/kernel", "", {Plant{"/tmp/kernel", 'l', "/dev/mtd2", 0777, 0, 0}}},
        SlotAttack{"LibubootenvLockHeldByAUser", "/dev/mtd2", kHoldLibubootenvLock, kUsersLockFile},
        SlotAttack{"LibubootenvLockALinkToRootsFile", "/dev/mtd2", "", kLockLinkToRootsFile}),
    [](const ::testing::TestParamInfo<SlotAttack> &i) { return std::string(i.param.name); });

// An image of file sets alone writes nothing of the slot not booted: the
// environment must not send the next boot there.
TEST_F(Slots, FileSetsAloneLeaveTheEnvironmentAsItIs)
{
    imgbuild::Image image;
    image.blocks = {imgbuild::files("set", {imgbuild::FileItem{"/mnt/mtd/app.conf", FILE_ENTRY_WRITE, Bytes(3, 'n')}})};
    const SlotRun s = run(image, Device{});
    ASSERT_TRUE(s.r.restarted) << s.r.describe();
    EXPECT_EQ((std::vector<int32_t>{-1}), s.r.values) << s.r.describe();
    EXPECT_EQ("nnn", s.r.mnt_file("mtd/app.conf").value_or("<absent>"));
    EXPECT_TRUE(contains(s.r.console, "slots: no block went to slot b: the bootloader environment stays as it is\n"))
        << s.r.console;
    EXPECT_EQ(kOldEnv, s.env_after);
}

} // namespace
} // namespace e2e
