// Installing file sets: path splitting, directory creation, entry types.
#include "image_builder.h"
#include "image_extra_seam.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

using testutil::contains;

using imgbuild::Bytes;
using imgbuild::FileItem;
using testutil::CaptureOutput;
using testutil::TempDir;

namespace
{

struct DirCase {
    const char *path;
    int result;
    const char *dir;     // expected directory part
    const char *message; // expected output
};

class LastDir : public ::testing::TestWithParam<DirCase>
{
};

TEST_P(LastDir, SplitsOffTheDirectoryPart)
{
    const DirCase &c = GetParam();
    // The buffer is zeroed so that a row where the function writes nothing still reads as the
    // empty string expected; 128 bytes hold every path in the table.
    char dir[128];
    std::memset(dir, 0, sizeof dir);
    // Capture stops before the checks, so only what read_last_dir_from_path printed is compared.
    CaptureOutput out;
    EXPECT_EQ(c.result, read_last_dir_from_path(c.path, dir));
    out.stop();
    EXPECT_STREQ(c.dir, dir);
    EXPECT_EQ(c.message, out.all());
}

// The directory part is everything before the last slash: "/mnt/mtd/app/run.sh" gives
// "/mnt/mtd/app", and "/a/" gives "/a". A name without a slash and a file directly under / are
// refused with a message, and a null path returns -1 and prints nothing.
INSTANTIATE_TEST_SUITE_P(Paths, LastDir,
                         ::testing::Values(DirCase{"/mnt/mtd/app/run.sh", 1, "/mnt/mtd/app", ""},
                                           DirCase{"a/b", 1, "a", ""}, DirCase{"/a/", 1, "/a", ""},
                                           DirCase{"name", -1, "", "error of input path name \n"},
                                           DirCase{"/name", -1, "", "error  no file will be creat at / \n"},
                                           DirCase{nullptr, -1, "", ""}));

// check_dir_exist answers 1 for an existing directory, 0 for a missing one, and -1 when a
// component of the path is a regular file; only the missing case prints to standard output.
TEST(CheckDirExist, ThreeAnswers)
{
    TempDir dir;
    testutil::write_file(dir / "file", "x");
    // Separate mode keeps the two streams apart: the perror lines land in err and the "no dir"
    // line in out.
    CaptureOutput out(CaptureOutput::Mode::Separate);
    EXPECT_EQ(1, check_dir_exist(dir.path().c_str()));
    EXPECT_EQ(0, check_dir_exist((dir / "absent").c_str()));
    EXPECT_EQ(-1, check_dir_exist((dir / "file/sub").c_str()));
    out.stop();
    EXPECT_EQ("no dir 2\n", out.out());
    EXPECT_EQ("check_dir_exist\n: No such file or directory\ncheck_dir_exist\n: Not a directory\n", out.err());
}

// The created directory's mode passes through the umask, so it is pinned to 022 here to make the
// expected 0755 fixed; the old mask is restored after capture stops.
TEST(CheckAndMkdir, CreatesTheLastLevelUnderTheUmask)
{
    TempDir dir;
    mode_t old = umask(022);
    CaptureOutput out;
    // In "new/file" the directory part "new" is missing, so it is made, and the call reports 1.
    EXPECT_EQ(1, check_and_mkdir((dir / "new/file").c_str()));
    out.stop();
    umask(old);
    EXPECT_EQ(0755u, testutil::file_mode(dir / "new"));
    EXPECT_EQ("check_dir_exist\n: No such file or directory\nno dir 2\n", out.all());
}

// Only the last directory level is attempted: with "a" absent, the mkdir of "a/b" fails and
// prints, yet the call still returns 1. The failure first shows at the later open, as
// FailingEntryInTheMiddleEndsTheSet traces.
TEST(CheckAndMkdir, MissingGrandparentIsAttemptedButNotCreated)
{
    TempDir dir;
    CaptureOutput out;
    EXPECT_EQ(1, check_and_mkdir((dir / "a/b/file").c_str()));
    out.stop();
    EXPECT_FALSE(testutil::exists(dir / "a"));
    EXPECT_TRUE(contains(out.all(), "mkdir ---: No such file or directory\nmkdir " + dir / "a/b \n")) << out.all();
}

TEST(CheckAndMkdir, LongDirectoryPartsFitTheWholePathField)
{
    TempDir dir;
    // This builds a directory path of exactly 100 characters: the scratch path, a slash, then 99
    // minus its length 'd's. With a 20-character scratch path, 20 + 1 + 79 = 100. The scratch path
    // must be shorter than 99.
    std::string deep = dir.path() + "/" + std::string(99 - dir.path().size(), 'd');
    ASSERT_EQ(100u, deep.size()); // longer than 63
    CaptureOutput out;
    EXPECT_EQ(1, check_and_mkdir((deep + "/f").c_str()));
    // 100 + 1 + 40 = 141 characters is more than the path field holds, so -1; the path with "/f"
    // (102) fit and made the directory.
    EXPECT_EQ(-1, check_and_mkdir((deep + "/" + std::string(40, 'f')).c_str())); // 141 > the field
    out.stop();
    EXPECT_TRUE(testutil::exists(deep));
}

// A regular file in the place of the directory makes check_dir_exist answer -1, and
// check_and_mkdir passes it on.
TEST(CheckAndMkdir, SomethingElseInThePlaceOfTheDirectory)
{
    TempDir dir;
    testutil::write_file(dir / "file", "x");
    CaptureOutput out;
    EXPECT_EQ(-1, check_and_mkdir((dir / "file/inner").c_str()));
}

// update_file over a payload held in memory
struct Installed {
    int result;
    std::string out;
};

// file_set lays the items out as the payload update_file reads. A given count is passed on as the
// set's count, so a test can state zero or a negative count with no items.
Installed install(const std::vector<FileItem> &items, std::optional<int32_t> count = std::nullopt)
{
    Bytes payload = imgbuild::file_set(items, count);
    CaptureOutput out;
    // update_file reads the payload through the pointer; payload stays alive until the call
    // returns.
    int result = update_file(payload.data());
    out.stop();
    return {result, out.all()};
}

TEST(UpdateFile, CountsOfNoneDoNothing)
{
    // A zero and a negative count both return 1 and print nothing past the count line.
    for (int32_t count : {0, -3}) {
        Installed r = install({}, count);
        EXPECT_EQ(1, r.result);
        EXPECT_EQ("file cnt = " + std::to_string(count) + " \n", r.out);
    }
}

TEST(UpdateFile, CreatesOverwritesAndEmptiesWithMode0777)
{
    TempDir dir;
    testutil::write_file(dir / "old", "previous longer contents");
    chmod((dir / "old").c_str(), 0600);
    // Under umask 077 the expected 0777 shows the final mode does not follow the umask. "old"
    // starts at 0600 and must end at 0777 as well.
    mode_t old_mask = umask(077);
    Installed r = install({FileItem{dir / "new", FILE_ENTRY_WRITE, {'h', 'i'}},
                           FileItem{dir / "old", FILE_ENTRY_WRITE, {'n', 'e', 'w'}},
                           FileItem{dir / "empty", FILE_ENTRY_WRITE, {}}});
    umask(old_mask);
    EXPECT_EQ(1, r.result) << r.out;
    EXPECT_EQ("hi", testutil::read_file(dir / "new"));
    EXPECT_EQ("new", testutil::read_file(dir / "old"));
    EXPECT_EQ("", testutil::read_file(dir / "empty"));
    for (const char *name : {"new", "old", "empty"})
        EXPECT_EQ(0777u, testutil::file_mode(dir / name)) << name;
    // Before acting, the log names each entry's path and its type.
    EXPECT_TRUE(contains(r.out, "file cnt = 3 \nwant to " + dir / "new" + " type = 1 \n"));
}

// A removal of a name that is absent is reported with perror but does not fail the set: the result
// stays 1 and the later write still happens.
TEST(UpdateFile, RemovesAndReportsWhatIsAbsent)
{
    TempDir dir;
    testutil::write_file(dir / "present", "x");
    Installed r =
        install({FileItem{dir / "present", FILE_ENTRY_REMOVE, {}}, FileItem{dir / "absent", FILE_ENTRY_REMOVE, {}},
                 FileItem{dir / "after", FILE_ENTRY_WRITE, {'a'}}});
    EXPECT_EQ(1, r.result);
    EXPECT_FALSE(testutil::exists(dir / "present"));
    EXPECT_TRUE(contains(r.out, "remove " + dir / "present" + " \n"));
    EXPECT_TRUE(contains(r.out, "remove: No such file or directory\n" + dir / "absent" + " \n"));
    EXPECT_EQ("a", testutil::read_file(dir / "after")); // the set went on
}

// A no-op entry, an unknown type 3 and a negative type all leave the file as it was. Unknown types
// print an error, yet the set still returns 1.
TEST(UpdateFile, OtherTypesChangeNothing)
{
    TempDir dir;
    testutil::write_file(dir / "keep", "k");
    Installed r = install({FileItem{dir / "keep", FILE_ENTRY_NOTHING, {}}, FileItem{dir / "keep", 3, {}},
                           FileItem{dir / "keep", -1, {}}});
    EXPECT_EQ(1, r.result);
    EXPECT_EQ("k", testutil::read_file(dir / "keep"));
    EXPECT_TRUE(contains(r.out, "type = 2 \n==4==\n"));
    EXPECT_TRUE(contains(r.out, "error of type 3  \n"));
    EXPECT_TRUE(contains(r.out, "error of type -1  \n"));
}

TEST(UpdateFile, MissingParentIsCreated)
{
    TempDir dir;
    Installed r = install({FileItem{dir / "sub/file", FILE_ENTRY_WRITE, {'x'}}});
    EXPECT_EQ(1, r.result);
    EXPECT_EQ("x", testutil::read_file(dir / "sub/file"));
}

// The middle entry's grandparent "a" is missing, so check_and_mkdir answers 1 but open fails. The
// set then returns -1 with the first file written and the third never attempted.
TEST(UpdateFile, FailingEntryInTheMiddleEndsTheSet)
{
    TempDir dir;
    Installed r = install({FileItem{dir / "first", FILE_ENTRY_WRITE, {'1'}},
                           FileItem{dir / "a/b/grandchild", FILE_ENTRY_WRITE, {'2'}},
                           FileItem{dir / "third", FILE_ENTRY_WRITE, {'3'}}});
    EXPECT_EQ(-1, r.result);
    EXPECT_EQ("1", testutil::read_file(dir / "first"));
    EXPECT_FALSE(testutil::exists(dir / "third"));
    // the message chain of a missing grandparent
    EXPECT_TRUE(contains(r.out, "check_dir_exist\n: No such file or directory\nno dir 2\n"
                                "mkdir ---: No such file or directory\nmkdir " +
                                    dir / "a/b \nopen : No such file or directory\n"))
        << r.out;
}

// A bare name and a file directly under / are both refused by the path split, and update_file adds
// "error of <path>" before returning -1.
TEST(UpdateFile, PathsThatCannotBeInstalled)
{
    Installed bare = install({FileItem{"plainname", FILE_ENTRY_WRITE, {'x'}}});
    EXPECT_EQ(-1, bare.result);
    EXPECT_TRUE(contains(bare.out, "error of input path plainname \nerror of plainname \n"));
    Installed root = install({FileItem{"/rootfile", FILE_ENTRY_WRITE, {'x'}}});
    EXPECT_EQ(-1, root.result);
    EXPECT_TRUE(contains(root.out, "error  no file will be creat at / \nerror of /rootfile \n"));
}

// ---- installs that a power cut cannot tear ----

ino_t inode_of(const std::string &path)
{
    // lstat examines a link itself rather than what it names; 0 stands for a name that cannot be
    // examined.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(AtomicInstall, ReplacesTheFileWholeKeepingItsOwner)
{
    TempDir dir;
    testutil::write_file(dir / "target", "old contents");
    // Changing the owner to 1234:4321 needs the test to run as root.
    ASSERT_EQ(0, chown((dir / "target").c_str(), 1234, 4321));
    // The leftover "target.new" is longer than the new contents, so the exact "new" read
    // afterwards shows it was discarded rather than partly overwritten.
    testutil::write_file(dir / "target.new", "leftover of an earlier cut, longer than the new contents");
    // The inode is taken first, so the later comparison proves that a different file now holds the
    // name.
    ino_t before = inode_of(dir / "target");

    Installed r = install({FileItem{dir / "target", FILE_ENTRY_WRITE, {'n', 'e', 'w'}}});
    EXPECT_EQ(1, r.result) << r.out;
    EXPECT_EQ("new", testutil::read_file(dir / "target"));
    EXPECT_NE(before, inode_of(dir / "target")); // a new file took the name
    EXPECT_FALSE(testutil::exists(dir / "target.new"));
    EXPECT_EQ(0777u, testutil::file_mode(dir / "target"));
    struct stat st;
    ASSERT_EQ(0, stat((dir / "target").c_str(), &st));
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(4321u, st.st_gid);
}

// With a second hard link, replacing the name would leave "other name" on the old contents. The
// same inode and "new" read through the other name show the existing file is written instead.
TEST(AtomicInstall, HardLinkedFileIsRewrittenInPlace)
{
    TempDir dir;
    testutil::write_file(dir / "target", "old");
    ASSERT_EQ(0, link((dir / "target").c_str(), (dir / "other name").c_str()));
    ino_t before = inode_of(dir / "target");

    Installed r = install({FileItem{dir / "target", FILE_ENTRY_WRITE, {'n', 'e', 'w'}}});
    EXPECT_EQ(1, r.result) << r.out;
    EXPECT_EQ(before, inode_of(dir / "target"));
    EXPECT_EQ("new", testutil::read_file(dir / "other name"));
    EXPECT_FALSE(testutil::exists(dir / "target.new"));
}

// Links are created in order. A target beginning with '/' is placed under the scratch folder; any
// other target stays relative to the link's own folder.
struct LinkCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links; // link -> what it names
    const char *pointee;                                    // the file that gets the contents
    bool pointee_exists;
};

class AtomicInstallThroughLinks : public ::testing::TestWithParam<LinkCase>
{
};

TEST_P(AtomicInstallThroughLinks, LinksStayLinks)
{
    const LinkCase &c = GetParam();
    TempDir dir;
    // "real" is made so that both absolute and relative targets resolve inside it; in the Dangling
    // row real/file does not exist beforehand.
    ASSERT_EQ(0, mkdir((dir / "real").c_str(), 0755));
    if (c.pointee_exists)
        testutil::write_file(dir / c.pointee, "old");
    for (const auto &link : c.links) {
        std::string to = link.second[0] == '/' ? dir.path() + link.second : link.second;
        ASSERT_EQ(0, symlink(to.c_str(), (dir / link.first).c_str()));
    }

    // The installed path is the first link, so in Chain the write goes first -> second ->
    // real/file.
    Installed r = install({FileItem{dir / c.links.front().first, FILE_ENTRY_WRITE, {'n', 'e', 'w'}}});
    EXPECT_EQ(1, r.result) << r.out;
    EXPECT_EQ("new", testutil::read_file(dir / c.pointee));
    for (const auto &link : c.links) {
        struct stat st;
        ASSERT_EQ(0, lstat((dir / link.first).c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link.first;
    }
    // The temporary name is looked for beside the resolved file.
    EXPECT_FALSE(testutil::exists(dir / (std::string(c.pointee) + ".new")));
}

INSTANTIATE_TEST_SUITE_P(
    Links, AtomicInstallThroughLinks,
    ::testing::Values(LinkCase{"Absolute", {{"link", "/real/file"}}, "real/file", true},
                      LinkCase{"Relative", {{"link", "real/file"}}, "real/file", true},
                      LinkCase{"Chain", {{"first", "second"}, {"second", "/real/file"}}, "real/file", true},
                      LinkCase{"Dangling", {{"link", "real/file"}}, "real/file", false}),
    [](const ::testing::TestParamInfo<LinkCase> &param) { return param.param.name; });

// A directory at the target makes open fail with "Is a directory", and the entry returns -1.
TEST(AtomicInstall, DirectoryInThePlaceOfTheFileIsRefusedAsBefore)
{
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "target").c_str(), 0755));
    Installed r = install({FileItem{dir / "target", FILE_ENTRY_WRITE, {'x'}}});
    EXPECT_EQ(-1, r.result);
    EXPECT_TRUE(contains(r.out, "open : Is a directory\n")) << r.out;
}

// A write that falls short (the file-size limit stands in for a full file
// system) fails the entry and leaves the old file and no temporary file.
TEST(AtomicInstall, ShortWriteKeepsTheOldFile)
{
    TempDir dir;
    testutil::write_file(dir / "target", "old");
    // The current file-size limit is saved so that both it and the SIGXFSZ handler can be restored
    // before any check runs.
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit small = saved;
    small.rlim_cur = 4096; // room for the captured output, not for the contents
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which would end the process by default. Ignored, the
    // write fails instead, and the 100000 bytes cannot fit in 4096.
    sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    Installed r = install({FileItem{dir / "target", FILE_ENTRY_WRITE, Bytes(100000, 'x')}});
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(-1, r.result);
    EXPECT_TRUE(contains(r.out, "write file " + dir / "target" + " \n")) << r.out;
    EXPECT_EQ("old", testutil::read_file(dir / "target"));
    EXPECT_FALSE(testutil::exists(dir / "target.new"));
}

// ---- links and nodes a local user could plant ----
//
// The folder `user` belongs to uid 1000 and is writable by everyone, as
// /tmp is; `rootonly` is root's alone and holds `secret` (root, mode 0600).
// What the user plants there must neither receive the contents nor change
// what root's own files hold.

constexpr uid_t kUser = 1000;

// This builds the layout the section comment describes; the chown calls need the test to run as
// root.
struct Planted {
    TempDir dir;
    Planted()
    {
        EXPECT_EQ(0, mkdir((dir / "user").c_str(), 0777));
        // mkdir's mode is filtered by the umask, so chmod sets the exact 01777, sticky bit
        // included, afterwards.
        EXPECT_EQ(0, chmod((dir / "user").c_str(), 01777));
        EXPECT_EQ(0, chown((dir / "user").c_str(), kUser, kUser));
        EXPECT_EQ(0, mkdir((dir / "rootonly").c_str(), 0700));
        testutil::write_file(dir / "rootonly/secret", "secret", 0600);
    }
    // A link in `user`, owned by uid (lchown: the link itself).
    void link(const std::string &name, const std::string &to, uid_t uid = kUser)
    {
        ASSERT_EQ(0, symlink(to.c_str(), (dir / ("user/" + name)).c_str()));
        // The link is created by root, and lchown then hands the link itself to uid; the "owned by
        // uid 1000, not root" messages refer to that owner.
        ASSERT_EQ(0, lchown((dir / ("user/" + name)).c_str(), uid, uid));
    }
    void fifo(const std::string &name)
    {
        ASSERT_EQ(0, mkfifo((dir / ("user/" + name)).c_str(), 0666));
        ASSERT_EQ(0, chown((dir / ("user/" + name)).c_str(), kUser, kUser));
    }
    // Type, mode, owner, contents and the folder's list of names are all checked, so a new name
    // appearing in rootonly through a link also fails the test.
    void expect_secret_untouched()
    {
        struct stat st;
        ASSERT_EQ(0, lstat((dir / "rootonly/secret").c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ("secret", testutil::read_file(dir / "rootonly/secret"));
        EXPECT_EQ(std::vector<std::string>{"secret"}, names_in(dir / "rootonly"));
    }
    // The names are sorted so that the comparison does not depend on the order the directory is
    // listed in.
    static std::vector<std::string> names_in(const std::string &path)
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(path))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Each row holds a setup step, the entry installed, update_file's expected result, a fragment its
// output must contain, and optional further checks.
struct PlantCase {
    const char *name;
    std::function<void(Planted &)> plant;
    int32_t type;     // the entry's type
    const char *path; // under the scratch folder
    int result;       // update_file's
    const char *message;
    std::function<void(Planted &)> after; // what else must hold
};

// PrintTo makes gtest show a row by its name instead of the bytes of its std::function members.
void PrintTo(const PlantCase &c, std::ostream *os)
{
    *os << c.name;
}

class PlantedByAUser : public ::testing::TestWithParam<PlantCase>
{
};

TEST_P(PlantedByAUser, NothingReachesRootsFiles)
{
    const PlantCase &c = GetParam();
    Planted p;
    c.plant(p);
    // The second entry, "user/after", is a marker: it is written only if the set went on past the
    // first entry.
    Installed r = install(
        {FileItem{p.dir / c.path, c.type, {'n', 'e', 'w'}}, FileItem{p.dir / "user/after", FILE_ENTRY_WRITE, {'a'}}});
    EXPECT_EQ(c.result, r.result) << r.out;
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    // an entry that fails ends the set
    EXPECT_EQ(c.result == 1, testutil::exists(p.dir / "user/after"));
    p.expect_secret_untouched();
    if (c.after)
        c.after(p);
}

// lstat looks at the name itself, so a dangling link still counts; an absent name gives false.
bool is_link(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlantedByAUser,
    ::testing::Values(
        // a leftover "<path>.new" of any kind is removed, never followed
        PlantCase{"LinkAtTheTemporaryName",
                  [](Planted &p) {
                      testutil::write_file(p.dir / "user/file", "old");
                      // The user's link at the temporary name points at root's secret; the install
                      // must still succeed while the secret stays as it was.
                      p.link("file.new", p.dir / "rootonly/secret");
                  },
                  FILE_ENTRY_WRITE, "user/file", 1, "want to",
                  [](Planted &p) {
                      EXPECT_EQ("new", testutil::read_file(p.dir / "user/file"));
                      EXPECT_EQ(0777u, testutil::file_mode(p.dir / "user/file"));
                      EXPECT_FALSE(testutil::exists(p.dir / "user/file.new"));
                      // is_link checks the name itself, so a dangling link left at the temporary
                      // name would also fail here.
                      EXPECT_FALSE(is_link(p.dir / "user/file.new"));
                  }},
        PlantCase{"FifoAtTheTemporaryName", [](Planted &p) { p.fifo("file.new"); }, FILE_ENTRY_WRITE, "user/file", 1,
                  "want to", [](Planted &p) { EXPECT_EQ("new", testutil::read_file(p.dir / "user/file")); }},
        // the user's link at the target, or at a directory of the path
        PlantCase{"LinkAtTheTarget", [](Planted &p) { p.link("file", p.dir / "rootonly/secret"); }, FILE_ENTRY_WRITE,
                  "user/file", -1, "/user/file is owned by uid 1000, not root: not followed \n",
                  [](Planted &p) { EXPECT_TRUE(is_link(p.dir / "user/file")); }},
        PlantCase{"LinkAtADirectoryOnTheWay",
                  [](Planted &p) { p.link("sub", p.dir / "rootonly"); },
                  FILE_ENTRY_WRITE,
                  "user/sub/secret",
                  -1,
                  "/user/sub is owned by uid 1000, not root: not followed \ncheck_dir_exist\n: Permission denied\n",
                  {}},
        PlantCase{"MissingParentBehindALink",
                  [](Planted &p) { p.link("sub", p.dir / "rootonly"); },
                  FILE_ENTRY_WRITE,
                  "user/sub/made/file",
                  -1,
                  "/user/sub is owned by uid 1000, not root",
                  {}},
        PlantCase{"RemovalThroughALink",
                  [](Planted &p) { p.link("sub", p.dir / "rootonly"); },
                  FILE_ENTRY_REMOVE,
                  "user/sub/secret",
                  -1,
                  "not root: not followed \nremove: Permission denied\n",
                  {}},
        // a removal takes the link itself away, not what it names
        PlantCase{"LinkAsTheRemovedName", [](Planted &p) { p.link("file", p.dir / "rootonly/secret"); },
                  FILE_ENTRY_REMOVE, "user/file", 1, "remove ",
                  [](Planted &p) { EXPECT_FALSE(is_link(p.dir / "user/file")); }},
        // nodes that would block an open, or take the write elsewhere
        PlantCase{"FifoAtTheTarget",
                  [](Planted &p) { p.fifo("file"); },
                  FILE_ENTRY_WRITE,
                  "user/file",
                  -1,
                  "/user/file: not a regular file \n",
                  {}},
        // root's own link is still followed, and stays a link
        PlantCase{"RootsLinkAtTheTarget",
                  [](Planted &p) {
                      testutil::write_file(p.dir / "user/real", "old");
                      // A link owned by uid 0 with the relative target "real" resolves inside user
                      // and is followed.
                      p.link("file", "real", 0);
                  },
                  FILE_ENTRY_WRITE, "user/file", 1, "want to",
                  [](Planted &p) {
                      // The link stays a link after the write, and the contents land in the file
                      // it names.
                      EXPECT_TRUE(is_link(p.dir / "user/file"));
                      EXPECT_EQ("new", testutil::read_file(p.dir / "user/real"));
                  }}),
    [](const ::testing::TestParamInfo<PlantCase> &param) { return param.param.name; });

} // namespace
