// What a flash block's device is (classify_flash_target), told by a sysfs
// tree made in a scratch folder: a character device by its number
// (dev/char/MAJ:MIN and the class its subsystem link names), any other file
// by its name once links are resolved; and the processes that hold a file
// open (volume_user_elsewhere).
#include "image_extra_seam.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace
{

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::write_file;

// Points the engine's sysfs somewhere else while it lives.
// The string must outlive it.
struct SysfsAt {
    explicit SysfsAt(const std::string &root) : saved(sysfs_root) { sysfs_root = root.c_str(); }
    ~SysfsAt() { sysfs_root = saved; }
    SysfsAt(const SysfsAt &) = delete;
    SysfsAt &operator=(const SysfsAt &) = delete;
    const char *saved;
};

std::string char_name(const char *device)
{
    struct stat st;
    if (stat(device, &st) != 0)
        return "";
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// The scratch sysfs: ubi0 on MTD 3 with volume ubi0_1 "rootfs" (static, 5
// LEBs of 0x1f000), ubi1 on MTD 5 with no volume; a character device's
// entries for /dev/null (the volume ubi0_1), /dev/zero (mtd3), /dev/full
// (mtd2, under no UBI) and /dev/random (a "ubi0_1" of another class).
// Regular files in dev/ stand for a simulator's devices.
struct FlashTarget : ::testing::Test {
    TempDir dir;
    std::string sys = dir / "sys", dev = dir / "dev";

    void SetUp() override
    {
        const std::string ubi = sys + "/class/ubi";
        for (const char *d : {"ubi0", "ubi1", "ubi0_1"})
            fs::create_directories(ubi + "/" + d);
        fs::create_directories(sys + "/class/mtd");
        write_file(ubi + "/version", "1\n");
        write_file(ubi + "/ubi0/mtd_num", "3\n");
        write_file(ubi + "/ubi1/mtd_num", "5\n");
        write_file(ubi + "/ubi0_1/name", "rootfs\n");
        write_file(ubi + "/ubi0_1/reserved_ebs", "5\n");
        write_file(ubi + "/ubi0_1/usable_eb_size", "126976\n");
        write_file(ubi + "/ubi0_1/type", "static\n");
        fs::create_directories(sys + "/dev/char");
        device("/dev/null", "virtual/ubi/ubi0/ubi0_1", "ubi");
        device("/dev/zero", "platform/flash/mtd/mtd3", "mtd");
        device("/dev/full", "platform/flash/mtd/mtd2", "mtd");
        device("/dev/random", "virtual/mem/ubi0_1", "mem");

        fs::create_directories(dev);
        for (const char *f : {"ubi0_1", "ubi0_7", "ubi0", "mtd2", "mtd3", "mtd3ro", "mtd5", "mtd", "ubi0_1x"})
            write_file(dev + "/" + f, "");
        fs::create_symlink(dev + "/ubi0_1", dev + "/rootfs");
        fs::create_symlink(dev + "/mtd3", dev + "/kernel");
    }

    // The device folder of a character device, its dev/char link and its
    // subsystem link to the class.
    void device(const char *node, const std::string &path, const std::string &cls)
    {
        const std::string folder = sys + "/devices/" + path;
        fs::create_directories(folder);
        fs::create_directories(sys + "/class/" + cls);
        fs::create_symlink(sys + "/class/" + cls, folder + "/subsystem");
        fs::create_symlink(folder, sys + "/dev/char/" + char_name(node));
    }
};

struct TargetRow {
    const char *name;
    std::string device; // "dev/..." lies in the scratch folder
    flash_target_kind kind;
    std::string node;
    unsigned ubi, mtd;
};

void PrintTo(const TargetRow &row, std::ostream *os)
{
    *os << row.name;
}

class TargetRows : public FlashTarget, public ::testing::WithParamInterface<TargetRow>
{
};

TEST_P(TargetRows, KindComesFromSysfs)
{
    const TargetRow &row = GetParam();
    SysfsAt at(sys);
    const std::string device = row.device.compare(0, 4, "dev/") == 0 ? dir / row.device : row.device;
    flash_target t;
    EXPECT_EQ(classify_flash_target(device.c_str(), &t), row.kind);
    EXPECT_EQ(t.kind, row.kind);
    EXPECT_EQ(std::string(t.node), row.node);
    if (row.kind != FLASH_TARGET_MTD) {
        EXPECT_EQ(t.ubi, row.ubi);
    }
    if (row.kind == FLASH_TARGET_UBI_ATTACHED) {
        EXPECT_EQ(t.mtd, row.mtd);
    }
    if (row.kind == FLASH_TARGET_UBI_VOLUME) {
        EXPECT_EQ(t.attributes, 1);
        EXPECT_EQ(std::string(t.name), "rootfs");
        EXPECT_EQ(t.reserved_ebs, 5u);
        EXPECT_EQ(t.leb_size, 126976u);
        EXPECT_EQ(t.is_static, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , TargetRows,
    ::testing::Values(
        // character devices: by number, the class decides
        TargetRow{"CharVolume", "/dev/null", FLASH_TARGET_UBI_VOLUME, "ubi0_1", 0, 0},
        TargetRow{"CharMtdUnderUbi", "/dev/zero", FLASH_TARGET_UBI_ATTACHED, "mtd3", 0, 3},
        TargetRow{"CharMtdNotUnderUbi", "/dev/full", FLASH_TARGET_MTD, "mtd2", 0, 0},
        TargetRow{"CharOfAnotherClassNamedLikeAVolume", "/dev/random", FLASH_TARGET_MTD, "ubi0_1", 0, 0},
        TargetRow{"CharUnknownToSysfs", "/dev/tty", FLASH_TARGET_MTD, "", 0, 0},
        // other files: by name, links resolved
        TargetRow{"FileVolume", "dev/ubi0_1", FLASH_TARGET_UBI_VOLUME, "ubi0_1", 0, 0},
        TargetRow{"LinkToAVolume", "dev/rootfs", FLASH_TARGET_UBI_VOLUME, "ubi0_1", 0, 0},
        TargetRow{"FileVolumeUnknownToSysfs", "dev/ubi0_7", FLASH_TARGET_MTD, "ubi0_7", 0, 0},
        TargetRow{"FileUbiDeviceIsNoVolume", "dev/ubi0", FLASH_TARGET_MTD, "ubi0", 0, 0},
        TargetRow{"FileNameLongerThanAVolumes", "dev/ubi0_1x", FLASH_TARGET_MTD, "ubi0_1x", 0, 0},
        TargetRow{"FileMtdUnderUbi", "dev/mtd3", FLASH_TARGET_UBI_ATTACHED, "mtd3", 0, 3},
        TargetRow{"FileReadOnlyMtdUnderUbi", "dev/mtd3ro", FLASH_TARGET_UBI_ATTACHED, "mtd3ro", 0, 3},
        TargetRow{"LinkToAnMtdUnderUbi", "dev/kernel", FLASH_TARGET_UBI_ATTACHED, "mtd3", 0, 3},
        TargetRow{"FileMtdUnderTheSecondUbi", "dev/mtd5", FLASH_TARGET_UBI_ATTACHED, "mtd5", 1, 5},
        TargetRow{"FileMtdNotUnderUbi", "dev/mtd2", FLASH_TARGET_MTD, "mtd2", 0, 0},
        TargetRow{"FileMtdWithoutNumber", "dev/mtd", FLASH_TARGET_MTD, "mtd", 0, 0},
        TargetRow{"Missing", "dev/mtd9", FLASH_TARGET_MTD, "", 0, 0}),
    [](const ::testing::TestParamInfo<TargetRow> &i) { return std::string(i.param.name); });

// No sysfs at all (a board without /sys, the sandbox without --sysfs):
// everything is a raw MTD partition, as MEMGETINFO decides.
TEST_F(FlashTarget, WithoutSysfsEverythingIsRawMtd)
{
    const std::string none = dir / "no-sys";
    SysfsAt at(none);
    for (const std::string &device : {dir / "dev/ubi0_1", dir / "dev/mtd3", std::string("/dev/null")}) {
        flash_target t;
        EXPECT_EQ(classify_flash_target(device.c_str(), &t), FLASH_TARGET_MTD) << device;
    }
}

// A volume whose attributes cannot all be read is still a volume (so that it
// is refused, never written the raw way), marked as such.
TEST_F(FlashTarget, VolumeWithoutItsAttributesIsMarked)
{
    fs::remove(sys + "/class/ubi/ubi0_1/usable_eb_size");
    SysfsAt at(sys);
    flash_target t;
    EXPECT_EQ(classify_flash_target((dir / "dev/ubi0_1").c_str(), &t), FLASH_TARGET_UBI_VOLUME);
    EXPECT_EQ(t.attributes, 0);
}

// ---------------------------------------------------------------------------

// Another process holding the file open is found by its number as /proc
// shows it; this process's own descriptors do not count.
TEST(VolumeUsers, AnotherProcessHoldingTheFileIsFound)
{
    TempDir dir;
    const std::string file = dir / "volume";
    write_file(file, "x");
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int own = open(file.c_str(), O_RDONLY);
    ASSERT_GE(own, 0);
    EXPECT_EQ(volume_user_elsewhere(fd), 0) << "only this process has it open";

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fd);
        close(own);
        int held = open(file.c_str(), O_RDONLY);
        char byte = held >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    EXPECT_EQ(volume_user_elsewhere(fd), static_cast<long>(child));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(volume_user_elsewhere(fd), 0) << "the holder ended";
    close(ready[0]);
    close(ready[1]);
    close(own);
    close(fd);
}

} // namespace
