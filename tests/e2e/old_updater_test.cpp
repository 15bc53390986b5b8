// A stream file given as an image to an updater that knows only the image
// container: refused before anything is written, with a key and without.
//
// The stream's trailer holds one directory entry, of a type no such updater
// interprets, and neither a block table nor a signature section: without a
// key the updater stops at "error of find block head", with one at its
// "unsigned" refusal. The older updater is the one of kBeforeStreams, the last
// commit before streams, built from `git archive` of that commit by
// scripts/build-updater-at.sh into a cache (once; later runs find it there);
// this tree's image_updater, whose image path is the same, is checked beside
// it.
#include "device_run.h"
#include "image_builder.h"
#include "scenario.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

using imgbuild::Bytes;
using imgbuild::FileItem;

namespace e2e
{
namespace
{

const char kBeforeStreams[] = "3b135b6";

const imgbuild::Seed &device_seed()
{
    static const imgbuild::Seed seed = imgbuild::test_seed(1);
    return seed;
}

// A signed stream of zstd chunks: a flash block for mtd0 and a file set.
Bytes a_stream()
{
    imgbuild::Stream s;
    s.blocks = {imgbuild::flash("/dev/mtd0", imgbuild::pattern(2 * kEraseBlock, 31)),
                imgbuild::files("settings", {FileItem{"/mnt/mtd/streamed.txt", FILE_ENTRY_WRITE, Bytes(100, 's')},
                                             FileItem{"/mnt/mtd/old.bin", FILE_ENTRY_REMOVE}})};
    s.manifest = imgbuild::manifest_bytes("board-a", 9);
#ifdef UPDATER_ZSTD
    s.zstd_level = 3;
#endif
    s.seed = device_seed();
    return imgbuild::build_stream(s);
}

class OldUpdater : public ::testing::Test
{
protected:
    // The updater of kBeforeStreams, built once for the test program.
    static std::string &program()
    {
        static std::string path;
        return path;
    }

    static void SetUpTestSuite()
    {
        testutil::TempDir dir;
        const pid_t pid = testutil::spawn({std::string(SOURCE_DIR) + "/scripts/build-updater-at.sh", kBeforeStreams},
                                          dir / "out", dir / "err");
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            const auto lines = testutil::lines(testutil::read_file(dir / "out"));
            if (!lines.empty())
                program() = lines.back();
        }
        if (program().empty())
            std::fprintf(stderr, "scripts/build-updater-at.sh %s failed:\n%s", kBeforeStreams,
                         testutil::read_file(dir / "err").c_str());
    }
};

TEST_F(OldUpdater, RefusesAStreamBeforeWritingAnything)
{
    ASSERT_FALSE(program().empty()) << "the updater of " << kBeforeStreams << " could not be built";
    struct Case {
        const char *name;
        std::string updater;
        bool key;
        const char *line; // on standard output
    };
    const Case cases[] = {
        {"before streams, no key", program(), false, "error of find block head\n"},
        {"before streams, a key", program(), true,
         "error of image: unsigned: no signature section (type 0x2519) among the section entries \n"},
        {"this tree's, no key", UPDATER_BIN, false, "error of find block head\n"},
        {"this tree's, a key", UPDATER_BIN, true, "error of image: unsigned: no signature section (type 0x2519)"},
    };
    const Bytes stream = a_stream();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions o;
        o.program = c.updater;
        o.image = stream;
        o.flash = {partition("mtd0", 4 * kEraseBlock)};
        o.mtd_fixture["old.bin"] = "old bytes";
        if (c.key)
            o.device_key = imgbuild::key_hex(imgbuild::public_key(device_seed())) + "\n";
        const RunResult r = run_device(o);
        EXPECT_EQ(std::vector<int32_t>{-2}, r.values) << r.describe();
        EXPECT_TRUE(contains(r.output, c.line)) << r.output;
        EXPECT_TRUE(contains(r.console, "error of pf_image_updat \n")) << r.console;
        EXPECT_FALSE(contains(r.output, "find block app")) << r.output;
        EXPECT_TRUE(contains(r.flash_stats, " erases=0 ")) << r.flash_stats;
        EXPECT_TRUE(contains(r.flash_stats, " writes=0 ")) << r.flash_stats;
        EXPECT_TRUE(r.flash.at("mtd0") == Bytes(4 * kEraseBlock, 0xFF));
        EXPECT_FALSE(r.mnt.count("mtd/streamed.txt"));
        EXPECT_EQ("old bytes", r.mnt_file("mtd/old.bin").value_or("<absent>"));
        EXPECT_TRUE(r.restarted) << r.sandbox_status;
    }
}

} // namespace
} // namespace e2e
