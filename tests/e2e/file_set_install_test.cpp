// File sets installed on the device's flash file system, end to end. Faults
// of the file system (read-only, full, a missing parent) are rows of the fault
// matrix.
#include "device_run.h"
#include "image_builder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>

using imgbuild::Bytes;
using imgbuild::FileItem;

namespace e2e
{
namespace
{

// Wraps the items in a single files block named "set", builds the image and runs the device on it.
// Fixture keys are paths under /mnt/mtd (such as "old" or "app/bin/.keep") with their text and
// mode. The default leaves the flash file system empty.
RunResult install(const std::vector<FileItem> &items, const std::map<std::string, FixtureFile> &fixture = {})
{
    imgbuild::Image image;
    image.blocks = {imgbuild::files("set", items)};
    RunOptions o;
    o.image = imgbuild::build(image);
    o.mtd_fixture_files = fixture;
    return run_device(o);
}

// Sets the process umask for the object's lifetime. When it goes out of scope it puts back the
// earlier mask, which umask returned.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(umask(m)) {}
    ~Umask() { umask(old); }
};

TEST(FileSetInstall, EveryEntryTypeInOneSet)
{
    Umask mask(022); // the sandboxed run inherits it
    // "old" starts longer than its new text, so the expected "n" shows that a write replaces a
    // file rather than writing over its start. The ".keep" fixture puts app/bin in place before
    // the run.
    RunResult r = install(
        {FileItem{"/mnt/mtd/new", FILE_ENTRY_WRITE, {'h', 'i'}}, FileItem{"/mnt/mtd/old", FILE_ENTRY_WRITE, {'n'}},
         FileItem{"/mnt/mtd/empty", FILE_ENTRY_WRITE, {}}, FileItem{"/mnt/mtd/gone", FILE_ENTRY_REMOVE, {}},
         FileItem{"/mnt/mtd/absent", FILE_ENTRY_REMOVE, {}}, FileItem{"/mnt/mtd/keep", FILE_ENTRY_NOTHING, {}},
         FileItem{"/mnt/mtd/keep", 5, {}}, FileItem{"/mnt/mtd/app/bin/tool", FILE_ENTRY_WRITE, {'t'}},
         FileItem{"/mnt/mtd/app/cfg", FILE_ENTRY_WRITE, {'c'}}},
        {{"old", {"previous, longer", 0600}},
         {"gone", {"x", 0644}},
         {"keep", {"k", 0640}},
         {"app/bin/.keep", {"", 0644}}});
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ((std::vector<int32_t>{-1}), r.values); // file sets send no percentages

    EXPECT_EQ("hi", r.mnt.at("mtd/new").data);
    EXPECT_EQ("n", r.mnt.at("mtd/old").data);
    EXPECT_EQ("", r.mnt.at("mtd/empty").data);
    // Under the 022 mask, written files come out 0777 whatever mode the file they replace had
    // ("old" was 0600).
    for (const char *f : {"mtd/new", "mtd/old", "mtd/empty", "mtd/app/bin/tool", "mtd/app/cfg"})
        EXPECT_EQ(0777u, r.mnt.at(f).mode) << f;
    EXPECT_FALSE(r.mnt_file("mtd/gone"));
    EXPECT_EQ("k", r.mnt.at("mtd/keep").data);
    // The FILE_ENTRY_NOTHING entry leaves both text and mode as the fixture set them.
    EXPECT_EQ(0640u, r.mnt.at("mtd/keep").mode);

    EXPECT_TRUE(contains(r.output, "remove /mnt/mtd/gone \n"));
    // Removing a file that is not there is reported but does not stop the set.
    EXPECT_TRUE(contains(r.output, "remove: No such file or directory\n/mnt/mtd/absent \n")) << r.output;
    EXPECT_TRUE(contains(r.output, "want to /mnt/mtd/keep type = 2 \n==4==\n"));
    // The unknown type 5 is reported too, and the set still goes on: the two app entries after it
    // are written, as the mode loop above checks.
    EXPECT_TRUE(contains(r.output, "want to /mnt/mtd/keep type = 5 \nerror of type 5  \n"));
}

TEST(FileSetInstall, MissingParentIsCreatedUnderTheUmask)
{
    Umask mask(027);
    RunResult r = install({FileItem{"/mnt/mtd/newdir/file", FILE_ENTRY_WRITE, {'x'}}});
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ((std::vector<int32_t>{-1}), r.values);
    EXPECT_EQ('d', r.mnt.at("mtd/newdir").type);
    // 0777 with the 027 mask cleared gives 0750 for the folder made for the missing parent. The
    // file itself is still 0777, as in the test above.
    EXPECT_EQ(0750u, r.mnt.at("mtd/newdir").mode);
    EXPECT_EQ(0777u, r.mnt.at("mtd/newdir/file").mode);
    EXPECT_TRUE(contains(r.output, "check_dir_exist\n: No such file or directory\nno dir 2\n"));
}

// One refused path: the row's name becomes the test name, path is the first entry's path, and
// message is text the output must contain.
struct BadPath {
    const char *name;
    const char *path;
    const char *message;
};

// Lets gtest print a row by its name alone.
void PrintTo(const BadPath &row, std::ostream *os)
{
    *os << row.name;
}

class UninstallablePath : public ::testing::TestWithParam<BadPath>
{
};

TEST_P(UninstallablePath, EndsTheSet)
{
    // A good entry follows the bad one. The -2 and the missing "after" file show that a refused
    // path ends the whole set rather than skipping just that entry.
    RunResult r = install(
        {FileItem{GetParam().path, FILE_ENTRY_WRITE, {'x'}}, FileItem{"/mnt/mtd/after", FILE_ENTRY_WRITE, {'a'}}});
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ((std::vector<int32_t>{-2}), r.values);
    EXPECT_TRUE(contains(r.output, GetParam().message)) << r.output;
    EXPECT_FALSE(r.mnt_file("mtd/after"));
}

INSTANTIATE_TEST_SUITE_P(Table, UninstallablePath,
                         ::testing::Values(BadPath{"DirectlyUnderRoot", "/rootfile",
                                                   "error  no file will be creat at / \nerror of /rootfile \n"},
                                           // a relative path is refused with the image, before anything
                                           BadPath{"WithoutSlash", "plainname",
                                                   "entry 0 at 0x4: path \"plainname\" does not begin with / \n"}),
                         [](const ::testing::TestParamInfo<BadPath> &param) { return param.param.name; });

} // namespace
} // namespace e2e
