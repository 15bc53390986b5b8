// The power-cut models on their own, driven by this test without the
// updater: power_cut_fs (the flash file system; which install disciplines
// survive every cut) and flash_sim's journal (replaying it gives the
// contents at every cut).
#include "flash_sim_process.h"
#include "image_builder.h"
#include "power_cut_check.h"
#include "power_cut_fs_process.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>

using namespace powercut;
using testutil::TempDir;

namespace
{

// ---- power_cut_fs ------------------------------------------------------------

void check_call(bool ok, const std::string &what)
{
    if (!ok)
        throw std::runtime_error(what + ": " + std::strerror(errno));
}

void fsync_path(const std::string &path, int flags)
{
    const int fd = open(path.c_str(), flags);
    check_call(fd >= 0, "open " + path);
    check_call(fsync(fd) == 0, "fsync " + path);
    close(fd);
}

// How a file is installed: the flushes and the order a program chooses.
struct Discipline {
    bool in_place = false;               // truncate and write the target itself
    bool fsync_file = true;              // fsync the written file
    bool fsync_before_rename = true;     // ... before renaming it over the target
    bool fsync_dir = true;               // fsync the directory after the rename
    bool fsync_parent_of_new_dir = true; // fsync the parent after a mkdir
};

void write_fd(int fd, const std::string &data, const std::string &path)
{
    check_call(fchmod(fd, 0777) == 0, "fchmod " + path);
    check_call(write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "write " + path);
}

// Installs data at root/rel (its directory is made when missing).
void install(const std::string &root, const std::string &rel, const std::string &data, const Discipline &d)
{
    const std::string path = root + "/" + rel;
    const std::string dir = path.substr(0, path.rfind('/'));
    if (!testutil::exists(dir)) {
        check_call(mkdir(dir.c_str(), 0755) == 0, "mkdir " + dir);
        if (d.fsync_parent_of_new_dir)
            fsync_path(dir.substr(0, dir.rfind('/')), O_RDONLY | O_DIRECTORY);
    }
    const std::string written = d.in_place ? path : path + ".new";
    const int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0777);
    check_call(fd >= 0, "open " + written);
    write_fd(fd, data, written);
    if (d.fsync_file && (d.in_place || d.fsync_before_rename))
        check_call(fsync(fd) == 0, "fsync " + written);
    if (!d.in_place)
        check_call(rename(written.c_str(), path.c_str()) == 0, "rename " + written);
    if (d.fsync_file && !d.in_place && !d.fsync_before_rename)
        check_call(fsync(fd) == 0, "fsync " + written);
    close(fd);
    if (d.fsync_dir)
        fsync_path(dir, O_RDONLY | O_DIRECTORY);
}

// Replaces "f" (old contents) and creates "d/g" in a new directory.
const std::vector<PathChange> kChanges = {
    {"f", file("old contents\n", 0644), file("new, longer contents\n", 0777)},
    {"d", std::nullopt, dir()},
    {"d/g", std::nullopt, file("g\n", 0777)},
};

struct DisciplineCase {
    const char *name;
    Discipline discipline;
    bool torn;           // some cut leaves a file neither old nor new
    bool durable_at_end; // the finished install survives a cut
};

std::ostream &operator<<(std::ostream &os, const DisciplineCase &c)
{
    return os << c.name;
}

Discipline with(std::function<void(Discipline &)> change)
{
    Discipline d;
    change(d);
    return d;
}

// Runs the discipline on a model filled with "f"; returns the trace.
std::vector<Cut> record_install(const Discipline &d)
{
    TempDir tmp;
    const std::string fixture = tmp / "fixture";
    mkdir(fixture.c_str(), 0755);
    testutil::write_file(fixture + "/f", "old contents\n");
    chmod((fixture + "/f").c_str(), 0644);
    testutil::PowerCutFsProcess model(tmp.path(), fixture, tmp / "trace");
    install(model.mount(), "f", "new, longer contents\n", d);
    install(model.mount(), "d/g", "g\n", d);
    model.stop();
    return parse_trace(testutil::read_file(model.trace()));
}

class InstallDiscipline : public ::testing::TestWithParam<DisciplineCase>
{
};

TEST_P(InstallDiscipline, CutsShowWhatTheDisciplineProtects)
{
    const DisciplineCase &c = GetParam();
    const std::vector<Cut> cuts = record_install(c.discipline);
    ASSERT_EQ(std::vector<Finding>{}.size(), check_applied(cuts, kChanges).size())
        << describe(check_applied(cuts, kChanges));
    EXPECT_EQ("", describe(check_unlisted(cuts, kChanges)));
    const std::vector<Finding> torn = check_paths(cuts, kChanges);
    EXPECT_EQ(c.torn, !torn.empty()) << describe(torn);
    const std::vector<Finding> lost = check_final_durable(cuts, kChanges);
    EXPECT_EQ(c.durable_at_end, lost.empty()) << describe(lost);
}

INSTANTIATE_TEST_SUITE_P(
    PowerCutFs, InstallDiscipline,
    ::testing::Values(
        DisciplineCase{"NewFileFsyncRenameFsyncDirectory", Discipline(), false, true},
        DisciplineCase{"NoDirectoryFsync", with([](Discipline &d) { d.fsync_dir = d.fsync_parent_of_new_dir = false; }),
                       false, false},
        DisciplineCase{"NewDirectoryNotFlushedInItsParent",
                       with([](Discipline &d) { d.fsync_parent_of_new_dir = false; }), false, false},
        DisciplineCase{"RenameBeforeFsync", with([](Discipline &d) { d.fsync_before_rename = false; }), true, true},
        DisciplineCase{"NoFileFsync", with([](Discipline &d) { d.fsync_file = false; }), true, false},
        DisciplineCase{"InPlaceTruncateWriteFsync", with([](Discipline &d) { d.in_place = true; }), true, true}),
    [](const ::testing::TestParamInfo<DisciplineCase> &p) { return std::string(p.param.name); });

// The in-place install: a cut right after the truncation leaves the file
// empty, one after the write but before the fsync either contents.
TEST(PowerCutFs, InPlaceInstallIsEmptyAfterTheTruncation)
{
    const std::vector<Cut> cuts = record_install(with([](Discipline &d) { d.in_place = true; }));
    const auto truncation =
        std::find_if(cuts.begin(), cuts.end(), [](const Cut &c) { return c.op == "truncate \"/f\" 0"; });
    ASSERT_NE(cuts.end(), truncation);
    std::vector<std::string> states;
    for (const State &s : possible_states(*truncation, "f"))
        states.push_back(describe(s));
    EXPECT_EQ((std::vector<std::string>{"file 0644 \"old contents\\n\" (13 bytes)", "file 0644 \"\" (0 bytes)"}),
              states);
    EXPECT_EQ("file 0644 \"old contents\\n\" (13 bytes)", describe(State{true, 0, truncation->durable.at("f")}));
}

struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(umask(m)) {}
    ~Umask() { umask(old); }
};

// The trace numbers every changing request in order, with its arguments.
TEST(PowerCutFs, TraceRecordsEveryOperation)
{
    Umask mask(022); // the modes below are after it
    TempDir tmp;
    std::vector<Cut> cuts;
    {
        testutil::PowerCutFsProcess model(tmp.path(), "", tmp / "trace");
        const std::string m = model.mount();
        install(m, "a/x", "12345", Discipline());
        check_call(symlink("a/x", (m + "/l").c_str()) == 0, "symlink");
        check_call(unlink((m + "/l").c_str()) == 0, "unlink");
        check_call(unlink((m + "/a/x").c_str()) == 0, "unlink");
        check_call(rmdir((m + "/a").c_str()) == 0, "rmdir");
        model.stop();
        cuts = parse_trace(testutil::read_file(model.trace()));
    }
    std::vector<std::string> ops;
    for (const Cut &c : cuts)
        ops.push_back(std::to_string(c.number) + " " + c.op);
    EXPECT_EQ(
        (std::vector<std::string>{"0 start", "1 mkdir \"/a\" 0755", "2 fsyncdir \"/\"", "3 create \"/a/x.new\" 0755",
                                  "4 chmod \"/a/x.new\" 0777", "5 write \"/a/x.new\" 0+5", "6 fsync \"/a/x.new\"",
                                  "7 rename \"/a/x.new\" \"/a/x\"", "8 fsyncdir \"/a\"", "9 symlink \"/l\" \"a/x\"",
                                  "10 unlink \"/l\"", "11 unlink \"/a/x\"", "12 rmdir \"/a\""}),
        ops);
    // After the fsync of the directory, the durable view names the file.
    EXPECT_EQ("12345", cuts[8].durable.at("a/x").data);
    // The removals were never flushed: every cut after them may still hold
    // the file.
    EXPECT_EQ(2u, possible_states(cuts.back(), "a/x").size());
}

// ---- flash_sim's journal ------------------------------------------------------

constexpr uint32_t kErase = 0x1000;

void erase(int fd, uint32_t start, uint32_t length)
{
    erase_info_user e{start, length};
    ioctl(fd, MEMERASE, &e); // a refused or failing erase is logged by nobody
}

TEST(FlashJournal, ReplayGivesTheContentsAfterEveryOperation)
{
    TempDir tmp;
    testutil::FlashSimProcess sim(tmp.path(), {{"mtd0", 4 * kErase, kErase, 0x5a}, {"mtd1", 2 * kErase, kErase, 0xff}},
                                  {"--journal", tmp / "journal"});
    ASSERT_TRUE(sim.control("write-short mtd0 0x1800 once"));
    ASSERT_TRUE(sim.control("erase-fail mtd0 2 once"));
    const int fd = open(sim.path("mtd0").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<std::vector<uint8_t>> seen = {sim.contents("mtd0")};
    const std::vector<uint8_t> data = imgbuild::pattern(kErase, 3);
    for (uint32_t block = 1; block < 3; block++) {
        erase(fd, block * kErase, kErase);
        seen.push_back(sim.contents("mtd0"));
        ASSERT_EQ(static_cast<ssize_t>(kErase / 2), pwrite(fd, data.data(), kErase / 2, block * kErase));
        seen.push_back(sim.contents("mtd0"));
        pwrite(fd, data.data() + kErase / 2, kErase / 2, block * kErase + kErase / 2); // short once
        seen.push_back(sim.contents("mtd0"));
    }
    close(fd);
    const FlashJournal j = parse_flash_journal(testutil::read_file(tmp / "journal"));
    // The failed erase (block 2) changed nothing and is not an operation.
    ASSERT_EQ(5u, j.ops.size());
    seen.erase(seen.begin() + 4);
    for (long k = 0; k < static_cast<long>(seen.size()); k++)
        EXPECT_EQ(seen[static_cast<size_t>(k)], flash_after_cut(j, "mtd0", k)) << "cut " << k;
    EXPECT_EQ(std::vector<uint8_t>(2 * kErase, 0xff), flash_after_cut(j, "mtd1", 5));
}

// A journal started through the control file begins with the contents of
// that moment and numbers from 1.
TEST(FlashJournal, ControlLineStartsAFreshJournal)
{
    TempDir tmp;
    testutil::FlashSimProcess sim(tmp.path(), {{"mtd0", 2 * kErase, kErase, 0x00}});
    const int fd = open(sim.path("mtd0").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    erase(fd, 0, kErase);
    ASSERT_TRUE(sim.control("journal " + (tmp / "journal")));
    ASSERT_EQ(3, pwrite(fd, "abc", 3, 0x10));
    ASSERT_TRUE(sim.control("journal off"));
    ASSERT_EQ(1, pwrite(fd, "d", 1, 0x20));
    close(fd);
    EXPECT_FALSE(sim.control("journal /nonexistent/dir/journal"));
    const FlashJournal j = parse_flash_journal(testutil::read_file(tmp / "journal"));
    ASSERT_EQ(1u, j.ops.size());
    EXPECT_EQ(1, j.ops[0].number);
    std::vector<uint8_t> want(2 * kErase, 0x00);
    std::fill_n(want.begin(), kErase, 0xff);
    EXPECT_EQ(want, flash_after_cut(j, "mtd0", 0));
    std::copy_n("abc", 3, want.begin() + 0x10);
    EXPECT_EQ(want, flash_after_cut(j, "mtd0", 1));
}

} // namespace
