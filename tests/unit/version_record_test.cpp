// The version record: reading block versions and paths, rewriting a version.
#include "image_extra_seam.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

using testutil::CaptureOutput;
using testutil::TempDir;

namespace
{

// Builds one [block_N_attribute] section. An empty version or path leaves that key out:
// block_section(1, "5", "") yields only the section line and "block_1_version = 5".
std::string block_section(int n, const std::string &version, const std::string &path)
{
    std::ostringstream s;
    s << "[block_" << n << "_attribute]\n";
    if (!version.empty())
        s << "block_" << n << "_version = " << version << "\n";
    if (!path.empty())
        s << "block_" << n << "_path = " << path << "\n";
    return s.str();
}

// Sections for every n from `from` to `to` inclusive, with version n + 100 and path /dev/mtdN. So
// blocks(0, 1) gives versions 100 and 101. A range with from > to gives "".
std::string blocks(int from, int to)
{
    std::string text;
    for (int n = from; n <= to; n++)
        text += block_section(n, std::to_string(n + 100), "/dev/mtd" + std::to_string(n));
    return text;
}

// Each test gets a fresh directory and points the shared global version_record_path into it. The
// destructor restores the default path so the next test does not read a file that is gone.
struct VersionRecord : ::testing::Test {
    TempDir dir;
    // Declared after dir so it can be built from it. version_record_path keeps record.c_str(), so
    // this string must outlive every call.
    std::string record = dir / "image_version.ini";
    local_block_info info[VERSION_RECORD_MAX_BLOCKS];
    // -7 is a value no call leaves behind, so a test can tell get_local_image_info wrote the
    // count.
    int32_t count = -7;
    std::string out, err;

    VersionRecord() { version_record_path = record.c_str(); }
    ~VersionRecord() override { version_record_path = "/mnt/mtd/image_version.ini"; }

    // Writes the record first. read_again reads whatever file is already there.
    int read(const std::string &text)
    {
        testutil::write_file(record, text);
        return read_again();
    }
    // Only stdout is kept: reading messages go to out.
    int read_again()
    {
        CaptureOutput capture(CaptureOutput::Mode::Separate);
        int result = get_local_image_info(info, &count);
        capture.stop();
        out = capture.out();
        return result;
    }
    // Keeps stderr as well, where rewrite failures such as fopen or fsync errors are reported.
    int set(int32_t block, int32_t version)
    {
        CaptureOutput capture(CaptureOutput::Mode::Separate);
        int result = set_local_version(block, version);
        capture.stop();
        out = capture.out();
        err = capture.err();
        return result;
    }
};

// Reading stops at the absent block 4 and prints the version error, yet still returns 0 with the
// four complete blocks.
TEST_F(VersionRecord, FourBlocks)
{
    EXPECT_EQ(0, read(blocks(0, 3)));
    EXPECT_EQ(4, count);
    EXPECT_EQ("get_local_image_info get version error\n", out);
    EXPECT_EQ(103, info[3].version);
    EXPECT_STREQ("/dev/mtd3", info[3].path);
}

// Thirteen sections give ten entries and no message: reading stops once ten are filled, without
// probing for block 10.
TEST_F(VersionRecord, TenOrMoreBlocksReadTen)
{
    EXPECT_EQ(0, read(blocks(0, 12)));
    EXPECT_EQ(10, count);
    EXPECT_EQ("", out);
}

// One row: a name for the test, the record text, and the count and stdout it should give.
struct StopCase {
    const char *name;
    std::string text;
    int32_t count;
    const char *message;
};

// Makes gtest print a row by its name rather than dumping its bytes.
void PrintTo(const StopCase &row, std::ostream *os)
{
    *os << row.name;
}

class VersionRecordStops : public VersionRecord, public ::testing::WithParamInterface<StopCase>
{
};

// Every row returns 0. Only the count and the message tell the stops apart.
TEST_P(VersionRecordStops, AtTheFirstIncompleteBlock)
{
    EXPECT_EQ(0, read(GetParam().text));
    EXPECT_EQ(GetParam().count, count);
    EXPECT_EQ(GetParam().message, out);
}

// Gap: block 2 is missing, so block 3 is never reached. A version of -1 counts as missing. A
// version without a path stops with the path error. An empty file stops at block 0.
INSTANTIATE_TEST_SUITE_P(Cases, VersionRecordStops,
                         ::testing::Values(StopCase{"Gap", blocks(0, 1) + blocks(3, 3), 2,
                                                    "get_local_image_info get version error\n"},
                                           StopCase{"VersionMinusOne", blocks(0, 0) + block_section(1, "-1", "/p"), 1,
                                                    "get_local_image_info get version error\n"},
                                           StopCase{"VersionWithoutPath", blocks(0, 0) + block_section(1, "5", ""), 1,
                                                    "get_local_image_info get path error\n"},
                                           StopCase{"EmptyFile", "", 0, "get_local_image_info get version error\n"}),
                         [](const ::testing::TestParamInfo<StopCase> &param) { return param.param.name; });

// "0x10" reads as hex 16 and "010" as octal 8. "word" reads as 0, yet that block is still counted.
TEST_F(VersionRecord, VersionsReadInThePrefixConvention)
{
    EXPECT_EQ(0, read(block_section(0, "0x10", "/a") + block_section(1, "010", "/b") + block_section(2, "word", "/c")));
    ASSERT_EQ(3, count);
    EXPECT_EQ(16, info[0].version);
    EXPECT_EQ(8, info[1].version);
    EXPECT_EQ(0, info[2].version);
}

// Section and key names match whatever their case.
TEST_F(VersionRecord, NamesMatchWithoutRegardToCase)
{
    EXPECT_EQ(0, read("[BLOCK_0_ATTRIBUTE]\nBlock_0_Version = 3\nBLOCK_0_PATH = /dev/mtd0\n"));
    EXPECT_EQ(1, count);
    EXPECT_EQ(3, info[0].version);
}

// A 100-character path keeps only its first 63 characters.
TEST_F(VersionRecord, LongPathIsCutToTheEntry)
{
    std::string path(100, 'p');
    EXPECT_EQ(0, read(block_section(0, "1", path)));
    ASSERT_EQ(1, count);
    EXPECT_EQ(std::string(63, 'p'), info[0].path);
}

// With no file, reading returns -1 with count 0, and setting fails with the same message rather
// than creating the file.
TEST_F(VersionRecord, MissingFileIsNotCreated)
{
    EXPECT_EQ(-1, read_again());
    EXPECT_EQ(0, count);
    EXPECT_EQ("cannot parse file: " + record + "\n", out);
    EXPECT_EQ(-1, set(0, 1));
    EXPECT_EQ("cannot parse file: " + record + "\n", out);
    EXPECT_FALSE(testutil::exists(record));
}

// The rewrite keeps the sections but not comments. It writes the key padded to a column, and
// leaves the other blocks' versions and paths as they were.
TEST_F(VersionRecord, SettingAnExistingBlockRewritesTheFile)
{
    testutil::write_file(record, "# comment\n" + blocks(0, 3));
    EXPECT_EQ(0, set(2, 7));
    std::string text = testutil::read_file(record);
    EXPECT_EQ(std::string::npos, text.find("comment"));
    EXPECT_NE(std::string::npos, text.find("\n[block_2_attribute]\nblock_2_version                = 7\n")) << text;
    EXPECT_EQ(0, read_again());
    ASSERT_EQ(4, count);
    EXPECT_EQ(7, info[2].version);
    EXPECT_EQ(101, info[1].version);
    EXPECT_STREQ("/dev/mtd2", info[2].path);
}

// Setting a block with no section still returns 0, but block_5 appears nowhere in the file and the
// count stays 2.
TEST_F(VersionRecord, BlockWithoutSectionIsWrittenNowhereVisible)
{
    testutil::write_file(record, blocks(0, 1));
    EXPECT_EQ(0, set(5, 9));
    std::string text = testutil::read_file(record);
    EXPECT_EQ(std::string::npos, text.find("block_5")) << text;
    EXPECT_EQ(0, read_again());
    EXPECT_EQ(2, count);
}

TEST_F(VersionRecord, EmptyRecordGetsOneUnsectionedLine)
{
    testutil::write_file(record, "");
    EXPECT_EQ(0, set(0, 7));
    // With no sections, the line carries its section name as a prefix. The reader does not see it,
    // so the count below is 0.
    EXPECT_EQ("block_0_attribute:block_0_version = 7\n", testutil::read_file(record));
    EXPECT_EQ(0, read_again());
    EXPECT_EQ(0, count);
}

// Writing -1 makes block 1 read as missing, which ends the record after block 0.
TEST_F(VersionRecord, MinusOneReadsBackAsMissing)
{
    testutil::write_file(record, blocks(0, 1));
    EXPECT_EQ(0, set(1, -1));
    EXPECT_EQ(0, read_again());
    EXPECT_EQ(1, count);
}

TEST_F(VersionRecord, ReadOnlyFileSystemLeavesTheRecordAlone)
{
    testutil::write_file(record, blocks(0, 1));
    std::string before = testutil::read_file(record);
    // A child in its own mount namespace sees the folder as a read-only mount.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Making / private keeps the bind mount out of the parent's namespace. Exit code 100 marks
        // a failed setup, for example no privilege.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, dir.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            _exit(100);
        testutil::CaptureOutput capture(CaptureOutput::Mode::Separate);
        int result = set_local_version(0, 42);
        capture.stop();
        bool reported = capture.err() == "fopen config_path_name :: Read-only file system\n";
        // _exit skips gtest's exit handlers in the forked copy. Exit 0 only if the call failed and
        // reported the read-only error.
        _exit(result == -1 && reported ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // Unable to make the folder read-only here, so nothing was tested.
    if (WEXITSTATUS(status) == 100)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The parent sees the real, writable file: it must be byte for byte unchanged.
    EXPECT_EQ(before, testutil::read_file(record));
}

// The rewrite goes to a file beside the record, renamed over it: the record
// keeps its mode, a leftover from an earlier cut is reused, and a rewrite
// that cannot be written in full leaves the old record.
TEST_F(VersionRecord, RewriteReplacesTheRecordWhole)
{
    testutil::write_file(record, blocks(0, 3));
    // An unusual mode, to show the replacement file takes the record's mode.
    ASSERT_EQ(0, chmod(record.c_str(), 0640));
    // A stale .new file must be overwritten and then gone, not block the rewrite.
    testutil::write_file(record + ".new", "leftover of an earlier cut");
    struct stat before;
    ASSERT_EQ(0, stat(record.c_str(), &before));

    EXPECT_EQ(0, set(2, 7));
    struct stat after;
    ASSERT_EQ(0, stat(record.c_str(), &after));
    // A new inode shows the record was replaced by a rename, not rewritten in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(0640u, testutil::file_mode(record));
    EXPECT_FALSE(testutil::exists(record + ".new"));
    EXPECT_EQ(0, read_again());
    EXPECT_EQ(7, info[2].version);
}

TEST_F(VersionRecord, RewriteThatFallsShortKeepsTheOldRecord)
{
    testutil::write_file(record, blocks(0, 9));
    std::string before = testutil::read_file(record);
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit small = saved;
    // Ten blocks take far more than 64 bytes, so the rewrite cannot be written in full.
    small.rlim_cur = 64;
    // Ignoring SIGXFSZ turns the oversized write into an error return instead of killing the test
    // process.
    sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    int result = set(2, 7);
    // Limits are restored before any check, so later tests can write normally.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(-1, result);
    // The failure is reported at the fsync step, as err begins with that message.
    EXPECT_EQ(0u, err.find("fsync config_path_name :: ")) << err;
    EXPECT_EQ(before, testutil::read_file(record));
    EXPECT_FALSE(testutil::exists(record + ".new"));
}

} // namespace
