// Which signed images a device with a key, a family (its compatible file)
// and a version floor applies: only a newer or equal image made for the
// board and signed by a listed key. Every other image is refused before
// anything is touched, and the floor is raised after a successful update.
// Without a key none of this is looked at: the device files stay as they
// are and the run is the same, message for message.
#include "device_run.h"
#include "image_builder.h"
#include "scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>

using imgbuild::Bytes;
using imgbuild::FileItem;

namespace e2e
{
namespace
{

const Bytes kKernel = imgbuild::pattern(2 * kEraseBlock, 31);
const char kFloor[] = "/mnt/mtd/image_floor";

imgbuild::Image device_image()
{
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", kKernel),
                    imgbuild::files("settings", {FileItem{"/mnt/mtd/etc/motd", FILE_ENTRY_WRITE, Bytes(5, 'n')}})};
    return image;
}

std::string key_line(uint32_t seed)
{
    return imgbuild::key_hex(imgbuild::public_key(imgbuild::test_seed(seed))) + "\n";
}

// The image made for compatible at version, signed with test seed `signer`.
Bytes image_for(const std::string &compatible, uint64_t version, uint32_t signer = 1)
{
    return imgbuild::sign(imgbuild::add_manifest(imgbuild::build(device_image()), compatible, version),
                          imgbuild::test_seed(signer));
}

// Key 1, family board-a, floor 5.
RunOptions device()
{
    RunOptions o;
    o.image = image_for("board-a", 6);
    o.flash = {partition("mtd0", 4 * kEraseBlock)};
    o.mtd_fixture["etc/motd"] = "old";
    o.mtd_fixture["image_floor"] = "5\n";
    o.device_key = key_line(1);
    o.plants.push_back(Plant{"/etc/image_updater/compatible", 'f', "board-a\n"});
    return o;
}

void expect_applied(const RunResult &r)
{
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(-1, r.values.empty() ? 0 : r.values.back()) << r.describe();
    EXPECT_FALSE(contains(r.output, "error of image")) << r.output;
    const Bytes &flash = r.flash.at("mtd0");
    EXPECT_TRUE(std::equal(kKernel.begin(), kKernel.end(), flash.begin()));
    EXPECT_EQ("nnnnn", r.mnt_file("mtd/etc/motd").value_or(""));
}

// before_table: refused before the block table is even looked for (the
// acceptance rules); the floor's replacement comes after every check of the
// container, right before the first block.
void expect_refused(const RunResult &r, const std::string &message, bool before_table = true)
{
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ((std::vector<int32_t>{-2}), r.values) << r.describe();
    EXPECT_TRUE(contains(r.output, message)) << "wanted: " << message << "\n" << r.output;
    EXPECT_EQ(1, count_of(r.output, "error of image: ")) << r.output;
    EXPECT_EQ(before_table, !contains(r.output, "find block app")) << r.output;
    EXPECT_FALSE(contains(r.output, "witer image offset")) << r.output;
    EXPECT_TRUE(contains(r.console, "error of pf_image_updat \n")) << r.console;
    EXPECT_TRUE(contains(r.flash_stats, " erases=0 ")) << r.flash_stats;
    EXPECT_TRUE(contains(r.flash_stats, " writes=0 ")) << r.flash_stats;
    EXPECT_EQ("old", r.mnt_file("mtd/etc/motd").value_or("<absent>"));
    EXPECT_TRUE(contains(r.console, "do uart reboot after 15s")) << r.console;
}

struct Row {
    const char *name;
    std::function<void(RunOptions &)> change;
    const char *message;              // the refusal line; nullptr: applied
    std::optional<std::string> floor; // the floor file after the run; nullopt: absent
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

class Acceptance : public ::testing::TestWithParam<Row>
{
};

TEST_P(Acceptance, OnADeviceWithKeyFamilyAndFloor)
{
    const Row &row = GetParam();
    RunOptions o = device();
    row.change(o);
    RunResult r = run_device(o);
    if (row.message)
        expect_refused(r, row.message);
    else
        expect_applied(r);
    EXPECT_EQ(row.floor, r.mnt_file("mtd/image_floor")) << r.output;
    EXPECT_FALSE(r.mnt.count("mtd/image_floor.new")) << r.output;
}

const char kNoManifest[] = "error of image: no manifest section (type 0x2520) among the section entries, and this "
                           "device has /etc/image_updater/compatible";

void no_family(RunOptions &o)
{
    o.plants.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Acceptance,
    ::testing::Values(
        Row{"Newer", [](RunOptions &) {}, nullptr, "6\n"},
        Row{"EqualRepairs", [](RunOptions &o) { o.image = image_for("board-a", 5); }, nullptr, "5\n"},
        Row{"Older", [](RunOptions &o) { o.image = image_for("board-a", 4); },
            "error of image: version 4 is older than this device's 5", "5\n"},
        Row{"OtherBoard", [](RunOptions &o) { o.image = image_for("board-b", 6); },
            "error of image: made for board-b, this device is board-a", "5\n"},
        Row{"SignedWithoutManifest",
            [](RunOptions &o) { o.image = imgbuild::sign(imgbuild::build(device_image()), imgbuild::test_seed(1)); },
            kNoManifest, "5\n"},
        Row{"WithoutManifestOnADeviceWithNeither",
            [](RunOptions &o) {
                no_family(o);
                o.mtd_fixture.erase("image_floor");
                o.image = imgbuild::sign(imgbuild::build(device_image()), imgbuild::test_seed(1));
            },
            nullptr, std::nullopt},
        Row{"FirstManifestImageSetsTheFloor",
            [](RunOptions &o) {
                no_family(o);
                o.mtd_fixture.erase("image_floor");
            },
            nullptr, "6\n"},
        Row{"LargestVersion", [](RunOptions &o) { o.image = image_for("board-a", UINT64_MAX); }, nullptr,
            "18446744073709551615\n"},
        Row{"AnotherKey", [](RunOptions &o) { o.image = image_for("board-a", 6, 2); },
            "does not verify against the device key", "5\n"},
        // rotation: the old and the new key side by side
        Row{"SecondOfTwoKeys",
            [](RunOptions &o) {
                o.device_key = "# new\n" + key_line(2) + "# old\n" + key_line(1);
                o.image = image_for("board-a", 6, 1);
            },
            nullptr, "6\n"},
        Row{"FamilyFileADirectory",
            [](RunOptions &o) {
                o.plants = {Plant{"/etc/image_updater/compatible", 'd', "", 0755}};
            },
            "error of image: device family /etc/image_updater/compatible cannot be read: Is a directory", "5\n"},
        Row{"FamilyFileADanglingLink",
            [](RunOptions &o) {
                o.plants = {Plant{"/etc/image_updater/compatible", 'l', "gone"}};
            },
            "error of image: device family /etc/image_updater/compatible cannot be read: No such file or directory",
            "5\n"},
        Row{"FloorMalformed", [](RunOptions &o) { o.mtd_fixture["image_floor"] = "five\n"; },
            "error of image: version floor /mnt/mtd/image_floor is malformed", "five\n"},
        Row{"FloorPlantedAsALinkByAUser",
            [](RunOptions &o) {
                o.mtd_fixture.erase("image_floor");
                o.plants.push_back(Plant{kFloor, 'l', "/tmp/floor", 0644, 1000, 1000});
            },
            "error of image: version floor /mnt/mtd/image_floor cannot be read: not a regular file", std::nullopt}),
    [](const ::testing::TestParamInfo<Row> &param) { return param.param.name; });

// The floor cannot take the new version (a folder that is not empty sits at
// its replacement's name): the update is refused before anything is written,
// since a success would leave the floor below the version applied.
TEST(AcceptanceFloorCannotBeRaised, RefusedBeforeAnythingIsWritten)
{
    RunOptions o = device();
    o.plants.push_back(Plant{"/mnt/mtd/image_floor.new", 'd', "", 0755});
    o.plants.push_back(Plant{"/mnt/mtd/image_floor.new/kept", 'f', "", 0644});
    RunResult r = run_device(o);
    expect_refused(r,
                   "error of image: version floor /mnt/mtd/image_floor cannot be raised to 6: Directory not empty; "
                   "nothing written \n",
                   false);
    EXPECT_EQ("5\n", r.mnt_file("mtd/image_floor").value_or("<absent>"));
    EXPECT_EQ("", r.mnt_file("mtd/image_floor.new/kept").value_or("<absent>"));
}

// Without a key the manifest and the device's files are never looked at: an
// image with a signed manifest that the floor and family would refuse and its
// unsigned original show the same run, line for line, apart from the image's
// length; the floor stays as it was.
TEST(AcceptanceWithoutKey, ManifestImagesRunAsUnsignedOnes)
{
    RunOptions o = device();
    o.device_key.reset();
    o.plants.clear();
    o.plants.push_back(Plant{"/etc/image_updater/compatible", 'f', "board-a\n"});
    o.image = image_for("board-b", 1);
    RunResult manifest_run = run_device(o);
    o.image = imgbuild::build(device_image());
    RunResult unsigned_run = run_device(o);

    expect_applied(manifest_run);
    expect_applied(unsigned_run);
    for (const RunResult *r : {&manifest_run, &unsigned_run})
        EXPECT_EQ("5\n", r->mnt_file("mtd/image_floor").value_or("<absent>"));
    auto comparable = [](const RunResult &r, const std::string &text) {
        std::string out;
        for (std::string line : lines(text)) {
            if (line.rfind("file len = ", 0) == 0 || line.rfind("file_data = ", 0) == 0 ||
                line.find("baseaddr = ") != std::string::npos)
                continue;
            for (size_t at; (at = line.find(r.dir)) != std::string::npos;)
                line.replace(at, r.dir.size(), "{dir}");
            out += line;
        }
        return console_without_figures(out);
    };
    EXPECT_EQ(comparable(unsigned_run, unsigned_run.output), comparable(manifest_run, manifest_run.output));
    EXPECT_EQ(comparable(unsigned_run, unsigned_run.console), comparable(manifest_run, manifest_run.console));
    EXPECT_EQ(unsigned_run.values, manifest_run.values);
    EXPECT_EQ(pause_seconds(unsigned_run), pause_seconds(manifest_run));
}

} // namespace
} // namespace e2e
