// The console log: opened on the console device as it is, never created.
#include "image_extra_seam.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdio>

using testutil::TempDir;

namespace
{

struct Console : ::testing::Test {
    TempDir dir;
    std::string path = dir / "console";
    Console() { console_path = path.c_str(); }
    ~Console() override { console_path = "/dev/console"; }
};

// A /dev without the node: the run falls back to standard output, and no
// regular file appears where the console should be.
TEST_F(Console, MissingDeviceIsNotCreated)
{
    EXPECT_EQ(nullptr, open_console());
    EXPECT_FALSE(testutil::exists(path));
}

TEST_F(Console, AnExistingOneIsWrittenAsItIs)
{
    testutil::write_file(path, "earlier lines\n");
    FILE *console = open_console();
    ASSERT_NE(nullptr, console);
    fputs("input", console);
    fclose(console);
    // written from its start, without truncation, as a device would take it
    EXPECT_EQ("inputer lines\n", testutil::read_file(path));
}

} // namespace
