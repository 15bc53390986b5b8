// Mapping an image file into the handle, and giving the mapping back.
#include "image_builder.h"
#include "image_extra_seam.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

using testutil::CaptureOutput;
using testutil::TempDir;

namespace
{

struct HeadFixture : ::testing::Test {
    TempDir dir;
    image_head head;
    HeadFixture() { std::memset(&head, 0, sizeof head); }
    ~HeadFixture() override { relesse_image_head(&head); }

    std::string sized_file(const std::string &name, off_t len)
    {
        std::string path = dir / name;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, ftruncate(fd, len));
        close(fd);
        return path;
    }
};

// One file handed to get_image_head: its length decides (no file at all is
// the system's error); an accepted image's trailer is its last 124 bytes.
struct HeadCase {
    const char *name;
    off_t len; // -1: no file at the path
    int result;
    long tail_at;        // accepted: the trailer's offset in the mapping
    const char *message; // in the output (refused: the reason)
};

void PrintTo(const HeadCase &c, std::ostream *os)
{
    *os << c.name;
}

class ImageLength : public HeadFixture, public ::testing::WithParamInterface<HeadCase>
{
};

TEST_P(ImageLength, IsAcceptedOnlyBetweenTrailerAndLimit)
{
    const HeadCase &c = GetParam();
    std::string path = c.len < 0 ? dir / "absent.bin" : sized_file("image.bin", c.len);
    CaptureOutput out;
    int result = get_image_head(path.c_str(), &head);
    out.stop();
    EXPECT_EQ(c.result, result) << out.all();
    EXPECT_NE(std::string::npos, out.all().find("input image name is " + path + " \n"));
    EXPECT_NE(std::string::npos, out.all().find(c.message)) << out.all();
    if (c.result == 0) {
        ASSERT_NE(nullptr, head.data);
        EXPECT_EQ(c.len, head.len);
        EXPECT_EQ(static_cast<const void *>(head.data + c.len - 124), static_cast<const void *>(head.tail));
        EXPECT_EQ(static_cast<const void *>(head.data + c.tail_at), static_cast<const void *>(head.tail));
        EXPECT_NE(std::string::npos, out.all().find("file_data = 0x"));
    } else {
        EXPECT_EQ(nullptr, head.data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ImageLength,
    ::testing::Values(HeadCase{"AtTheLimit", 31457280, 0, 31457156, "file len = 31457280\n"},
                      HeadCase{"OneByteOverTheLimit", 31457281, -1, 0, "error max len \n"},
                      // 4 GiB plus a few bytes must not pass as a small file once narrowed
                      HeadCase{"FourGiBAndMore", (off_t(1) << 32) + 200, -1, 0, "error max len \n"},
                      HeadCase{"AThousandBytes", 1000, 0, 876, "file len = 1000\n"},
                      HeadCase{"JustTheTrailer", 124, 0, 0, "file len = 124\n"},
                      HeadCase{"OneByteShortOfTheTrailer", 123, -1, 0, "shorter than the 124-byte trailer"},
                      HeadCase{"Empty", 0, -1, 0, "shorter than the 124-byte trailer"},
                      HeadCase{"MissingFile", -1, -1, 0,
                               "open pf_image_update_read_image : No such file or directory\n"}),
    [](const ::testing::TestParamInfo<HeadCase> &param) { return std::string(param.param.name); });

int open_descriptors()
{
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        n += entry.path().filename() != "." ? 1 : 0;
    return n - 1; // the iterator's own
}

// The descriptor stays open only while it holds the image's read lease, and
// goes with the mapping.
TEST_F(HeadFixture, KeepsOnlyTheLeasedDescriptorUntilRelease)
{
    std::string path = sized_file("image.bin", 1000);
    int before = open_descriptors();
    {
        CaptureOutput out;
        ASSERT_EQ(0, get_image_head(path.c_str(), &head));
    }
    EXPECT_EQ(before + 1, open_descriptors());
    EXPECT_NE(std::string::npos, testutil::read_file("/proc/locks").find("LEASE"));
    relesse_image_head(&head);
    EXPECT_EQ(before, open_descriptors());
}

TEST_F(HeadFixture, ReleaseIsSafeOnEmptyAndRepeated)
{
    relesse_image_head(&head); // cleared, never mapped
    EXPECT_EQ(nullptr, head.data);
    std::string path = sized_file("image.bin", 1000);
    CaptureOutput out;
    ASSERT_EQ(0, get_image_head(path.c_str(), &head));
    out.stop();
    relesse_image_head(&head);
    EXPECT_EQ(nullptr, head.data);
    EXPECT_EQ(1000, head.len); // left as it was
    relesse_image_head(&head);
    EXPECT_EQ(nullptr, head.data);
}

TEST_F(HeadFixture, FailureUnmapsALeftoverMapping)
{
    std::string good = sized_file("good.bin", 1000);
    CaptureOutput out;
    ASSERT_EQ(0, get_image_head(good.c_str(), &head));
    EXPECT_EQ(-1, get_image_head((dir / "absent.bin").c_str(), &head));
    out.stop();
    EXPECT_EQ(nullptr, head.data);
}

// A mapped image that shrinks under the updater (or whose storage fails a
// read) raises SIGBUS on the next read: the update fails instead of the
// process dying without an outcome.
TEST_F(HeadFixture, ReadFaultOfTheMappingFailsTheUpdate)
{
    // mapped here, without the lease that holds off a truncation for the
    // lease-break time
    std::string path = sized_file("image.bin", 4096);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void *map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(MAP_FAILED, map);
    head.data = static_cast<const uint8_t *>(map);
    head.len = 4096;
    head.tail = reinterpret_cast<const image_tail *>(head.data + 4096 - 124);
    struct sigaction before;
    ASSERT_EQ(0, sigaction(SIGBUS, nullptr, &before));
    ASSERT_EQ(0, truncate(path.c_str(), 0));
    CaptureOutput out;
    int result = apply_image(&head, nullptr);
    out.stop();
    EXPECT_EQ(-1, result);
    EXPECT_NE(std::string::npos, out.all().find("error of image: reading the mapped image failed (bus error)"))
        << out.all();
    // the disposition from before is back (a sanitizer's own handler, or the default)
    struct sigaction now;
    ASSERT_EQ(0, sigaction(SIGBUS, nullptr, &now));
    EXPECT_EQ(before.sa_handler, now.sa_handler);
}

// ---- the image held unchanged while it is applied ----

struct LeaseFixture : HeadFixture {
    std::string image_path = dir / "image.bin";
    std::string target = dir / "installed";
    LeaseFixture()
    {
        imgbuild::Image image;
        image.blocks = {imgbuild::files("set", {imgbuild::FileItem{target, FILE_ENTRY_WRITE, {'x'}}})};
        testutil::write_bytes(image_path, imgbuild::build(image));
    }
    int map()
    {
        CaptureOutput out;
        return get_image_head(image_path.c_str(), &head);
    }
    std::string apply(int *result)
    {
        CaptureOutput out;
        *result = pf_image_update(&head, nullptr);
        out.stop();
        return out.all();
    }
};

TEST_F(LeaseFixture, AnImageOpenForWritingIsRefused)
{
    int writer = open(image_path.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(0, map());
    int result = 0;
    std::string out = apply(&result);
    close(writer);
    EXPECT_EQ(-1, result);
    EXPECT_EQ("error of image: the image file is open for writing by another process, so it cannot be held "
              "unchanged \n",
              out);
    EXPECT_FALSE(testutil::exists(target));
}

// Another process opens the mapped image for writing: it is held back, the
// updater is told, and nothing more is written.
TEST_F(LeaseFixture, OpenedForWritingAfterTheMappingStopsTheUpdate)
{
    ASSERT_EQ(0, map());
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t writer = fork();
    if (writer == 0) {
        close(ready[0]);
        (void)!write(ready[1], "o", 1);
        int fd = open(image_path.c_str(), O_WRONLY); // held back until the lease goes
        _exit(fd >= 0 ? 0 : 1);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    usleep(200 * 1000); // the open has reached the lease
    int result = 0;
    std::string out = apply(&result);
    relesse_image_head(&head); // lets the writer through
    int status = 0;
    ASSERT_EQ(writer, waitpid(writer, &status, 0));
    EXPECT_EQ(-1, result);
    EXPECT_NE(std::string::npos, out.find("error of image: the image file was opened for writing by another "
                                          "process during the update: nothing more is written \n"))
        << out;
    EXPECT_FALSE(testutil::exists(target));
}

} // namespace
