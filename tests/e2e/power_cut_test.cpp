// Power cuts during an update, end to end. The device's /mnt/mtd is
// power_cut_fs, the model of the flash file system that records what a cut
// after each operation may leave, and mtd0 is flash_sim with a journal. One
// update (a flash block, then a file set that overwrites a file, creates one
// in a new directory, removes one and writes through a symbolic link, with
// the version record and its backup present) is recorded once; every cut
// point is then checked.
//
// The file checks are the acceptance test of the atomic install: they fail
// while the updater installs in place (truncate, then write). The recorded
// trace of that in-place install is kept in data/in_place_install.trace, and
// the last test shows that the checks catch its torn files. To record it
// again: POWER_CUT_KEEP_TRACE=/path/to/file e2e_tests --gtest_filter='PowerCutUpdate.*'
#include "device_run.h"
#include "image_builder.h"
#include "power_cut_check.h"
#include "scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

using imgbuild::Bytes;
using imgbuild::FileItem;
using namespace powercut;

namespace e2e
{
namespace
{

constexpr uint32_t kErase = 0x1000;
constexpr uint8_t kOldFlash = 0x5a;

const std::string kRecord = "[block_0_attribute]\nblock_0_version = 3\nblock_0_path = /dev/mtd0\n\n";
const std::string kBackup = "[block_0_attribute]\nblock_0_version = 2\nblock_0_path = /dev/mtd0\n\n";
const IniKeys kRecordKeys = {{"block_0_attribute", {"block_0_version", "block_0_path"}}};

const std::string kMotdOld = "Welcome to the device.\n";
const std::string kMotdNew = "Welcome! Firmware 2.0 is installed on this device.\n";
const std::string kPanelOld = "brightness = 3\n";
const std::string kPanelNew = "brightness = 5\ncontrast = 2\n";
const std::string kPlugin = "port = 7000\n";

Bytes bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

const Bytes &kernel()
{
    static const Bytes data = imgbuild::pattern(3 * kErase, 11);
    return data;
}

// Every path of the flash file system, before and after the update.
std::vector<PathChange> changes()
{
    return {
        {"etc", dir(), dir()},
        {"etc/motd", file(kMotdOld, 0644), file(kMotdNew, 0777)},
        {"opt", dir(), dir()},
        {"opt/README", file("optional packages\n", 0644), file("optional packages\n", 0644)},
        {"opt/plugins", std::nullopt, dir()},
        {"opt/plugins/remote.conf", std::nullopt, file(kPlugin, 0777)},
        {"old.bin", file("obsolete module\n", 0644), std::nullopt},
        {"conf", dir(), dir()},
        {"conf/panel.conf", file(kPanelOld, 0644), file(kPanelNew, 0777)},
        {"panel.conf", link("conf/panel.conf"), link("conf/panel.conf")},
        {"image_version.ini", file(kRecord, 0644), file(kRecord, 0644)},
        {"image_version.ini.bak", file(kBackup, 0644), std::nullopt},
    };
}

RunOptions update(const std::string &journal)
{
    imgbuild::Image image;
    image.blocks = {
        imgbuild::flash("/dev/mtd0", kernel()),
        imgbuild::files("settings", {FileItem{"/mnt/mtd/etc/motd", FILE_ENTRY_WRITE, bytes(kMotdNew)},
                                     FileItem{"/mnt/mtd/opt/plugins/remote.conf", FILE_ENTRY_WRITE, bytes(kPlugin)},
                                     FileItem{"/mnt/mtd/old.bin", FILE_ENTRY_REMOVE},
                                     FileItem{"/mnt/mtd/panel.conf", FILE_ENTRY_WRITE, bytes(kPanelNew)}})};
    RunOptions o;
    o.image = imgbuild::build(image);
    o.flash = {partition("mtd0", 4 * kErase, kOldFlash, kErase)};
    o.flash_control = {"journal " + journal};
    o.power_cut_model = true;
    for (const PathChange &c : changes())
        if (c.before && c.before->type == 'f')
            o.mtd_fixture_files[c.path] = FixtureFile{c.before->data, c.before->mode};
    o.mtd_fixture_links["panel.conf"] = "conf/panel.conf";
    return o;
}

// The update, recorded once for all the tests below.
class PowerCutUpdate : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder_ = new testutil::TempDir;
        const std::string journal = *folder_ / "flash.journal";
        run_ = new RunResult(run_device(update(journal)));
        journal_ = testutil::read_file(journal);
        trace_ = testutil::read_file(run_->power_cut_trace);
        if (const char *keep = std::getenv("POWER_CUT_KEEP_TRACE"))
            testutil::write_file(keep, trace_);
    }
    static void TearDownTestSuite()
    {
        delete run_;
        delete folder_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(run_->restarted) << run_->describe();
        ASSERT_FALSE(run_->values.empty()) << run_->describe();
        ASSERT_EQ(-1, run_->values.back()) << run_->describe();
        ASSERT_NO_THROW(cuts_ = parse_trace(trace_));
    }

    static testutil::TempDir *folder_;
    static RunResult *run_;
    static std::string journal_;
    static std::string trace_;
    std::vector<Cut> cuts_;
};

testutil::TempDir *PowerCutUpdate::folder_;
RunResult *PowerCutUpdate::run_;
std::string PowerCutUpdate::journal_;
std::string PowerCutUpdate::trace_;

TEST_F(PowerCutUpdate, TheUpdateIsApplied)
{
    EXPECT_EQ("", describe(check_applied(cuts_, changes())));
    EXPECT_EQ(kMotdNew, run_->mnt_file("mtd/etc/motd").value_or("<absent>"));
    EXPECT_EQ('l', run_->mnt.at("mtd/panel.conf").type);
    EXPECT_FALSE(run_->mnt_file("mtd/image_version.ini.bak"));
}

// Every path holds its old or its new contents at every cut: never empty,
// shorter or mixed; a created file is absent or whole, a removed one whole
// or absent, the link a link. Nothing but "<path>.new" files appears.
TEST_F(PowerCutUpdate, EveryCutLeavesEachFileOldOrNew)
{
    EXPECT_EQ("", describe(check_paths(cuts_, changes())));
    EXPECT_EQ("", describe(check_unlisted(cuts_, changes())));
}

TEST_F(PowerCutUpdate, VersionRecordOrBackupIsReadableAtEveryCut)
{
    EXPECT_EQ("", describe(check_version_record(cuts_, "image_version.ini", "image_version.ini.bak", kRecordKeys)));
}

// Once the run is over, a cut loses nothing of the update.
TEST_F(PowerCutUpdate, FinishedUpdateIsDurable)
{
    EXPECT_EQ("", describe(check_final_durable(cuts_, changes())));
}

// The flash block is written in place, erase block by erase block: a cut
// leaves the blocks before it new, the one it falls in erased or partly
// written, the later ones old. Nothing protects that block; the shapes
// document what a cut leaves.
TEST_F(PowerCutUpdate, FlashCutsFollowEraseBlockOrder)
{
    const FlashJournal j = parse_flash_journal(journal_);
    ASSERT_FALSE(j.ops.empty());
    const std::vector<uint8_t> old = flash_after_cut(j, "mtd0", 0);
    ASSERT_EQ(std::vector<uint8_t>(4 * kErase, kOldFlash), old);
    std::set<std::string> shapes;
    for (long k = 0; k <= j.ops.back().number; k++) {
        const std::vector<uint8_t> flash = flash_after_cut(j, "mtd0", k);
        const std::vector<BlockState> states = block_states(flash, old, kernel(), 0, kErase);
        EXPECT_TRUE(in_place_shape(states)) << "cut " << k << ": " << shape_text(states);
        EXPECT_TRUE(std::equal(old.begin() + 3 * kErase, old.end(), flash.begin() + 3 * kErase)) << "cut " << k;
        shapes.insert(shape_text(states));
    }
    EXPECT_TRUE(shapes.count("OOO") && shapes.count("EOO") && shapes.count("NEO") && shapes.count("NNN"))
        << ::testing::PrintToString(shapes);
    // The whole journal replayed is what the partition holds after the run.
    EXPECT_EQ(run_->flash.at("mtd0"), flash_after_cut(j, "mtd0", j.ops.back().number));
}

// The trace of the same update installed in place (truncate, write, fsync):
// the checks find the torn files, while the version record stays readable.
TEST(PowerCutInPlaceInstall, ChecksFindTheTornFiles)
{
    const std::vector<Cut> cuts = parse_trace(testutil::read_file(E2E_DATA_DIR "/in_place_install.trace"));
    EXPECT_EQ("", describe(check_applied(cuts, changes())));
    const std::vector<Finding> torn = check_paths(cuts, changes());
    std::set<std::string> empty_at_some_cut;
    for (const Finding &f : torn) {
        EXPECT_TRUE(f.state.present && f.state.node.type == 'f') << f.path << " " << f.problem;
        if (f.state.present && f.state.node.data.empty())
            empty_at_some_cut.insert(f.path);
    }
    EXPECT_EQ((std::set<std::string>{"etc/motd", "conf/panel.conf", "opt/plugins/remote.conf"}), empty_at_some_cut)
        << describe(torn, 100);
    EXPECT_EQ("", describe(check_version_record(cuts, "image_version.ini", "image_version.ini.bak", kRecordKeys)));
    std::set<std::string> not_durable;
    for (const Finding &f : check_final_durable(cuts, changes()))
        not_durable.insert(f.path);
    // Names created or removed without an fsync of their directory.
    EXPECT_EQ((std::set<std::string>{"opt/plugins", "opt/plugins/remote.conf", "old.bin", "image_version.ini.bak"}),
              not_durable);
}

} // namespace
} // namespace e2e
