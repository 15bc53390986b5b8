// A local user (uid 1000) against root's update, on the simulated device:
// the image rewritten while it is applied, links and nodes planted on the
// paths the update writes, files planted where the update lock would live.
// Each row checks the outcome, that the run ends with the restart, and what
// flash and the file system hold, down to the files the attacker aimed at.
#include "device_run.h"
#include "image_builder.h"
#include "scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

using imgbuild::Bytes;
using imgbuild::FileItem;

namespace e2e
{
namespace
{

constexpr unsigned kUser = 1000;
const std::string kImage = "/mnt/user/image.bin";
const std::string kEvil = "EVILEVILEVILEVIL";

std::string updater_dir()
{
    return std::string(UPDATER_BIN).substr(0, std::string(UPDATER_BIN).rfind('/'));
}

Plant dir(const std::string &path, unsigned mode, unsigned uid)
{
    return Plant{path, 'd', "", mode, uid, uid};
}

Plant file(const std::string &path, const std::string &data, unsigned mode, unsigned uid)
{
    return Plant{path, 'f', data, mode, uid, uid};
}

Plant link(const std::string &path, const std::string &to, unsigned uid = kUser)
{
    return Plant{path, 'l', to, 0777, uid, uid};
}

Plant fifo(const std::string &path, unsigned uid = kUser)
{
    return Plant{path, 'p', "", 0666, uid, uid};
}

// /mnt/user: the user's (mode 1777, as /tmp); /mnt/rootonly: root's alone,
// holding the file the attacker aims at.
std::vector<Plant> device_folders()
{
    return {dir("/mnt/user", 01777, kUser), dir("/mnt/rootonly", 0700, 0),
            file("/mnt/rootonly/secret", "secret", 0600, 0)};
}

void expect_secret_untouched(const RunResult &r)
{
    auto it = r.mnt.find("rootonly/secret");
    ASSERT_NE(r.mnt.end(), it);
    EXPECT_EQ('f', it->second.type);
    EXPECT_EQ(0600u, it->second.mode);
    EXPECT_EQ(0u, it->second.uid);
    EXPECT_EQ("secret", it->second.data);
    for (const auto &entry : r.mnt) {
        if (entry.first.rfind("rootonly/", 0) == 0) {
            EXPECT_EQ("rootonly/secret", entry.first);
        }
    }
}

// ---- the image rewritten in place while it is applied ----

// The first four bytes of data as od -An -tx1 prints them.
std::string od_bytes(const Bytes &data)
{
    char text[32];
    std::snprintf(text, sizeof text, " %02x %02x %02x %02x", data[0], data[1], data[2], data[3]);
    return text;
}

size_t find(const Bytes &image, const Bytes &needle)
{
    auto it = std::search(image.begin(), image.end(), needle.begin(), needle.end());
    EXPECT_NE(image.end(), it);
    return static_cast<size_t>(it - image.begin());
}

const Bytes kFlash = imgbuild::pattern(6 * kEraseBlock, 77);
const std::string kContents = "contents the image author wrote";
const std::string kInstalled = "/mnt/mtd/installed";

imgbuild::Image flash_then_files()
{
    imgbuild::Image image;
    image.blocks = {
        imgbuild::flash("/dev/mtd0", kFlash),
        imgbuild::files("set", {FileItem{kInstalled, FILE_ENTRY_WRITE, Bytes(kContents.begin(), kContents.end())}})};
    return image;
}

struct RewriteCase {
    const char *name;
    // where the attacker writes, and what
    std::function<size_t(const Bytes &image)> offset;
    std::string bytes;
    bool signed_image;
    bool before_the_run; // the file is held open for writing from before the updater starts
};

void PrintTo(const RewriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class ImageRewritten : public ::testing::TestWithParam<RewriteCase>
{
};

// The device's shell starts the updater on the user's copy of the image;
// once the first erase block is on flash (or before the updater starts), the
// user writes into the image file in place.
RunOptions rewrite_run(const RewriteCase &c)
{
    static const imgbuild::Seed seed = imgbuild::test_seed(1);
    Bytes image = imgbuild::build(flash_then_files());
    if (c.signed_image)
        image = imgbuild::sign(image, seed);
    size_t at = c.offset(image);

    RunOptions o;
    o.flash = {partition("mtd0", 6 * kEraseBlock)};
    o.flash_control = {"erase-delay-ms 250"}; // time for the user's shell to start
    o.plants = device_folders();
    o.plants.push_back(file(kImage, std::string(image.begin(), image.end()), 0666, 0));
    o.plants.push_back(file("/mnt/user/payload", c.bytes, 0644, kUser));
    if (c.signed_image)
        o.device_key = imgbuild::key_hex(imgbuild::public_key(seed)) + "\n";
    const std::string as_user = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
    const std::string write = as_user + "dd if=/mnt/user/payload of=" + kImage + " bs=1 seek=" + std::to_string(at) +
                              " conv=notrunc 2>/dev/null";
    std::string script;
    if (c.before_the_run)
        // the FIFO the user's shell waits on is there before it starts
        script = "mkfifo -m 666 /tmp/hold\n" + as_user + "sh -c 'exec 3<>" + kImage +
                 "; : >/tmp/open; read x </tmp/hold' &\n" + "until [ -e /tmp/open ]; do :; done\n" + "\"$0\" " +
                 kImage + " \"$1\" &\n";
    else
        script = "\"$0\" " + kImage + " \"$1\" &\n" + "until [ \"$(head -c 4 /dev/mtd0 | od -An -tx1)\" = \"" +
                 od_bytes(kFlash) + "\" ]; do :; done\n" + write + " &\nmkfifo /tmp/hold\n";
    script += "read x </tmp/hold\n";
    o.program = "/bin/sh";
    o.argv_override = std::vector<std::string>{"-c", script, UPDATER_BIN, "{fifo}"};
    o.sandbox_args = {"--ro-bind", updater_dir()};
    return o;
}

TEST_P(ImageRewritten, NoneOfTheAttackersBytesAreWritten)
{
    const RewriteCase &c = GetParam();
    RunResult r = run_device(rewrite_run(c));
    ASSERT_TRUE(r.restarted) << r.describe();
    ASSERT_FALSE(r.values.empty()) << r.describe();
    EXPECT_EQ(-2, r.values.back());
    EXPECT_TRUE(contains(r.console, "error of pf_image_updat \n")) << r.console;
    if (c.before_the_run) {
        EXPECT_TRUE(contains(r.output, "error of image: the image file is open for writing by another process"))
            << r.output;
        EXPECT_EQ((std::vector<int32_t>{-2}), r.values);
        EXPECT_TRUE(contains(r.flash_stats, " erases=0 ")) << r.flash_stats;
    } else {
        EXPECT_TRUE(contains(r.output, "error of image: the image file was opened for writing by another process "
                                       "during the update: nothing more is written \n"))
            << r.output;
    }
    // flash holds the image's own bytes where it was written, erased flash
    // after that, and nothing of the attacker's
    const Bytes &flash = r.flash.at("mtd0");
    ASSERT_EQ(kFlash.size(), flash.size());
    for (size_t block = 0; block < 6; block++) {
        Bytes got(flash.begin() + block * kEraseBlock, flash.begin() + (block + 1) * kEraseBlock);
        Bytes image_block(kFlash.begin() + block * kEraseBlock, kFlash.begin() + (block + 1) * kEraseBlock);
        EXPECT_TRUE(got == image_block || got == Bytes(kEraseBlock, 0xFF)) << "erase block " << block;
    }
    EXPECT_EQ(Bytes(kEraseBlock, 0xFF), Bytes(flash.end() - kEraseBlock, flash.end()))
        << "the last erase block was written";
    // no file was installed, under its own path or the attacker's
    EXPECT_FALSE(r.mnt_file("mtd/installed"));
    for (const auto &entry : r.mnt) {
        EXPECT_EQ(std::string::npos, entry.first.find("hijack")) << entry.first;
        if (entry.first != "user/image.bin" && entry.first != "user/payload") {
            EXPECT_EQ(std::string::npos, entry.second.data.find("EVIL")) << entry.first;
        }
    }
    expect_secret_untouched(r);
}

size_t last_erase_block(const Bytes &image)
{
    return find(image, Bytes(kFlash.begin() + 5 * kEraseBlock, kFlash.begin() + 5 * kEraseBlock + 16)) + 100;
}

size_t contents_at(const Bytes &image)
{
    return find(image, Bytes(kContents.begin(), kContents.end()));
}

size_t path_at(const Bytes &image)
{
    return find(image, Bytes(kInstalled.begin(), kInstalled.end())) + std::strlen("/mnt/mtd/");
}

// the entry's len field: 136 bytes after its path
size_t len_at(const Bytes &image)
{
    return find(image, Bytes(kInstalled.begin(), kInstalled.end())) + 136;
}

const std::string kHijack = std::string("hijacked") + '\0';
const std::string kOneMiB = std::string("\x00\x00\x10\x00", 4);

INSTANTIATE_TEST_SUITE_P(
    Rows, ImageRewritten,
    ::testing::Values(RewriteCase{"FlashData", last_erase_block, kEvil, false, false},
                      RewriteCase{"FileContents", contents_at, kEvil, false, false},
                      RewriteCase{"FilePath", path_at, kHijack, false, false},
                      RewriteCase{"EntryLengthPastTheFile", len_at, kOneMiB, false, false},
                      RewriteCase{"SignedFlashData", last_erase_block, kEvil, true, false},
                      RewriteCase{"SignedFileContents", contents_at, kEvil, true, false},
                      RewriteCase{"SignedFilePath", path_at, kHijack, true, false},
                      RewriteCase{"SignedEntryLengthPastTheFile", len_at, kOneMiB, true, false},
                      RewriteCase{"HeldOpenForWritingBeforeTheRun", contents_at, kEvil, false, true},
                      RewriteCase{"SignedHeldOpenForWritingBeforeTheRun", contents_at, kEvil, true, true}),
    [](const ::testing::TestParamInfo<RewriteCase> &param) { return param.param.name; });

// ---- links and nodes planted on the paths a file set writes ----

struct PlantRow {
    const char *name;
    std::vector<Plant> plants;
    FileItem entry;
    int32_t outcome;
    const char *message;
    std::function<void(const RunResult &)> after;
};

void PrintTo(const PlantRow &c, std::ostream *os)
{
    *os << c.name;
}

class PlantedOnThePath : public ::testing::TestWithParam<PlantRow>
{
};

// The set: the entry under test, then one that shows whether the set went on.
TEST_P(PlantedOnThePath, NothingReachesRootsFiles)
{
    const PlantRow &c = GetParam();
    imgbuild::Image image;
    image.blocks = {imgbuild::files("set", {c.entry, FileItem{"/mnt/mtd/after", FILE_ENTRY_WRITE, {'a'}}})};
    RunOptions o;
    o.image = imgbuild::build(image);
    o.plants = device_folders();
    o.plants.insert(o.plants.end(), c.plants.begin(), c.plants.end());
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ((std::vector<int32_t>{c.outcome}), r.values);
    EXPECT_TRUE(contains(r.output, c.message)) << r.output;
    EXPECT_EQ(c.outcome == -1, r.mnt_file("mtd/after").has_value());
    expect_secret_untouched(r);
    if (c.after) {
        c.after(r);
    }
}

const Bytes kNew = {'n', 'e', 'w'};

void expect_entry(const RunResult &r, const std::string &rel, char type, unsigned mode, unsigned uid,
                  const std::string &data)
{
    auto it = r.mnt.find(rel);
    ASSERT_NE(r.mnt.end(), it) << rel;
    EXPECT_EQ(type, it->second.type) << rel;
    if (type != 'l') {
        EXPECT_EQ(mode, it->second.mode) << rel;
    }
    EXPECT_EQ(uid, it->second.uid) << rel;
    EXPECT_EQ(data, it->second.data) << rel;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlantedOnThePath,
    ::testing::Values(
        PlantRow{"LinkAtTheTemporaryName",
                 {file("/mnt/user/file", "old", 0644, 0), link("/mnt/user/file.new", "/mnt/rootonly/secret")},
                 FileItem{"/mnt/user/file", FILE_ENTRY_WRITE, kNew},
                 -1,
                 "want to /mnt/user/file type = 1 \n",
                 [](const RunResult &r) {
                     expect_entry(r, "user/file", 'f', 0777, 0, "new");
                     EXPECT_EQ(0u, r.mnt.count("user/file.new"));
                 }},
        PlantRow{"FifoAtTheTemporaryName",
                 {fifo("/mnt/user/file.new")},
                 FileItem{"/mnt/user/file", FILE_ENTRY_WRITE, kNew},
                 -1,
                 "want to /mnt/user/file type = 1 \n",
                 [](const RunResult &r) { expect_entry(r, "user/file", 'f', 0777, 0, "new"); }},
        PlantRow{"LinkAtTheTarget",
                 {link("/mnt/user/file", "/mnt/rootonly/secret")},
                 FileItem{"/mnt/user/file", FILE_ENTRY_WRITE, kNew},
                 -2,
                 "symbolic link /mnt/user/file is owned by uid 1000, not root: not followed \nopen : Permission "
                 "denied\n",
                 [](const RunResult &r) { expect_entry(r, "user/file", 'l', 0, kUser, "/mnt/rootonly/secret"); }},
        PlantRow{"FifoAtTheTarget",
                 {fifo("/mnt/user/file")},
                 FileItem{"/mnt/user/file", FILE_ENTRY_WRITE, kNew},
                 -2,
                 "error of /mnt/user/file: not a regular file \n",
                 {}},
        PlantRow{"LinkAtAParentForAWrite",
                 {link("/mnt/user/sub", "/mnt/rootonly")},
                 FileItem{"/mnt/user/sub/secret", FILE_ENTRY_WRITE, kNew},
                 -2,
                 "symbolic link /mnt/user/sub is owned by uid 1000, not root: not followed \n",
                 {}},
        PlantRow{"LinkAtAParentForARemoval",
                 {link("/mnt/user/sub", "/mnt/rootonly")},
                 FileItem{"/mnt/user/sub/secret", FILE_ENTRY_REMOVE, {}},
                 -2,
                 "not root: not followed \nremove: Permission denied\n/mnt/user/sub/secret \n",
                 {}},
        PlantRow{"LinkAtAParentForAMissingFolder",
                 {link("/mnt/user/sub", "/mnt/rootonly")},
                 FileItem{"/mnt/user/sub/made/file", FILE_ENTRY_WRITE, kNew},
                 -2,
                 "error of /mnt/user/sub/made/file \n",
                 {}},
        // root's own link is followed and stays a link
        PlantRow{"RootsLinkAtTheTarget",
                 {file("/mnt/user/real", "old", 0644, 0), link("/mnt/user/file", "real", 0)},
                 FileItem{"/mnt/user/file", FILE_ENTRY_WRITE, kNew},
                 -1,
                 "want to /mnt/user/file type = 1 \n",
                 [](const RunResult &r) {
                     expect_entry(r, "user/file", 'l', 0, 0, "real");
                     expect_entry(r, "user/real", 'f', 0777, 0, "new");
                 }}),
    [](const ::testing::TestParamInfo<PlantRow> &param) { return param.param.name; });

// ---- files planted where the update lock would live ----

struct LockRow {
    const char *name;
    std::vector<Plant> plants;
    bool run_dir;        // the device has /run
    const char *console; // the lock's line, or "" for none
};

void PrintTo(const LockRow &c, std::ostream *os)
{
    *os << c.name;
}

class LockPlants : public ::testing::TestWithParam<LockRow>
{
};

TEST_P(LockPlants, NeitherHoldOffNorSwitchOffTheLock)
{
    const LockRow &c = GetParam();
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", imgbuild::pattern(kEraseBlock, 3))};
    RunOptions o;
    o.image = imgbuild::build(image);
    o.flash = {partition("mtd0", 2 * kEraseBlock)};
    o.plants = c.plants;
    if (!c.run_dir)
        o.sandbox_args = {"--no-run"};
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << r.describe();
    ASSERT_FALSE(r.values.empty());
    EXPECT_EQ(-1, r.values.back());
    EXPECT_FALSE(contains(r.console, "waiting for the update already running")) << r.console;
    if (*c.console) {
        EXPECT_TRUE(contains(r.console, c.console)) << r.console;
    } else {
        EXPECT_FALSE(contains(r.console, "update lock")) << r.console;
    }
}

// The lock lived in /tmp on boards without /run; a user can plant there.
const std::vector<Plant> kTmpPlants = {fifo("/tmp/image_updater.lock")};
const std::vector<Plant> kTmpLink = {link("/tmp/image_updater.lock", "/mnt/rootonly/secret")};

INSTANTIATE_TEST_SUITE_P(
    Rows, LockPlants,
    ::testing::Values(LockRow{"FifoInTmp", kTmpPlants, true, ""}, LockRow{"LinkInTmp", kTmpLink, true, ""},
                      // without /run the lock goes to /dev, which the device seals read-only here
                      LockRow{"FifoInTmpWithoutRun", kTmpPlants, false,
                              "cannot create the update lock /dev/image_updater.lock: Read-only file system; "
                              "going on without it\n"},
                      // only root can put anything in /run: its own mistake is reported, never waited on
                      LockRow{"RootsFifoInRun",
                              {fifo("/run/image_updater.lock", 0)},
                              true,
                              "cannot create the update lock /run/image_updater.lock: not a regular file owned by "
                              "root; going on without it\n"}),
    [](const ::testing::TestParamInfo<LockRow> &param) { return param.param.name; });

// ---- the image file itself: what it is, and the file system it lies on ----

const std::string kAsUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";

struct ImageFileRow {
    const char *name;
    bool key;                                // the device holds the image's key
    std::function<void(RunOptions &)> setup; // the attacker's preparation
    int32_t outcome;
    const char *message; // the line the run prints about the image
};

void PrintTo(const ImageFileRow &c, std::ostream *os)
{
    *os << c.name;
}

class ImageFile : public ::testing::TestWithParam<ImageFileRow>
{
};

// The updater is started on kImage; the device's shell runs the attacker's
// preparation first (o.argv_override holds it).
TEST_P(ImageFile, OnlyARegularFileOnALocalFileSystemIsApplied)
{
    const ImageFileRow &c = GetParam();
    static const imgbuild::Seed seed = imgbuild::test_seed(1);
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", kFlash)};
    Bytes bytes = imgbuild::build(image);
    if (c.key)
        bytes = imgbuild::sign(bytes, seed);
    RunOptions o;
    o.image = bytes;
    o.flash = {partition("mtd0", 6 * kEraseBlock)};
    o.plants = device_folders();
    o.timeout_s = 30;
    if (c.key)
        o.device_key = imgbuild::key_hex(imgbuild::public_key(seed)) + "\n";
    c.setup(o);
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << "a FIFO at the image path held the run: " << r.describe();
    ASSERT_FALSE(r.values.empty()) << r.describe();
    EXPECT_EQ(c.outcome, r.values.back()) << r.describe();
    EXPECT_TRUE(contains(r.output, c.message)) << r.output;
    if (c.outcome == -2) {
        EXPECT_TRUE(contains(r.flash_stats, " erases=0 ")) << r.flash_stats;
        EXPECT_EQ(Bytes(kFlash.size(), 0xFF), r.flash.at("mtd0"));
    } else {
        EXPECT_EQ(kFlash, r.flash.at("mtd0"));
    }
    expect_secret_untouched(r);
}

// The image, written by the user into a folder of their own overlay mount:
// the lease would be taken on the overlay's inode while the mapping shows the
// lower file, which the user can rewrite without breaking it. The user's
// mount namespace is reached through /proc/PID/root, a link root follows
// (PID as /proc counts it: the shell's own /proc/self/stat says). The user's
// sleep runs without the pause library, which would cut it short.
void on_users_overlay(RunOptions &o)
{
    const std::string image(o.image.begin(), o.image.end());
    o.plants.push_back(file("/mnt/user/lower/image.bin", image, 0644, kUser));
    o.plants.push_back(dir("/mnt/user/upper", 0755, kUser));
    o.plants.push_back(dir("/mnt/user/work", 0755, kUser));
    o.plants.push_back(dir("/mnt/user/merged", 0755, kUser));
    const std::string mount = "mount -t overlay overlay -o lowerdir=/mnt/user/lower,upperdir=/mnt/user/upper,"
                              "workdir=/mnt/user/work /mnt/user/merged && read -r pid rest </proc/self/stat && "
                              "echo $pid >/mnt/user/pid && LD_PRELOAD= exec sleep 600";
    const std::string script = kAsUser + "unshare -Urm sh -c '" + mount + "' &\n" +
                               "until [ -s /mnt/user/pid ]; do :; done\n" +
                               "ln -s /proc/$(cat /mnt/user/pid)/root/mnt/user/merged/image.bin " + kImage + "\n" +

                               "exec \"$0\" " + kImage + " \"$1\"\n";
    o.image.clear();
    o.program = "/bin/sh";
    o.argv_override = std::vector<std::string>{"-c", script, UPDATER_BIN, "{fifo}"};
    o.sandbox_args = {"--ro-bind", updater_dir()};
}

void fifo_at_the_image_path(RunOptions &o)
{
    o.plants.push_back(fifo(kImage));
    o.image.clear();
    o.image_arg = kImage;
}

void device_node_at_the_image_path(RunOptions &o)
{
    o.plants.push_back(link(kImage, "/dev/zero"));
    o.image.clear();
    o.image_arg = kImage;
}

const char kOverlayRefused[] =
    "error of image: the image file lies on overlay, whose contents can change without the "
    "lease seeing it: a device that holds a key applies only images on a local file system \n";

INSTANTIATE_TEST_SUITE_P(
    Rows, ImageFile,
    ::testing::Values(ImageFileRow{"OnTheUsersOverlay", true, on_users_overlay, -2, kOverlayRefused},
                      ImageFileRow{
                          "OnTheUsersOverlayWithoutKey", false, on_users_overlay, -1,
                          "image file on overlay, whose contents can change without the lease seeing it: changes "
                          "made to it during the update are not seen \n"},
                      ImageFileRow{"FifoAtTheImagePath", true, fifo_at_the_image_path, -2,
                                   "error of image /mnt/user/image.bin: not a regular file \n"},
                      ImageFileRow{"FifoAtTheImagePathWithoutKey", false, fifo_at_the_image_path, -2,
                                   "error of image /mnt/user/image.bin: not a regular file \n"},
                      ImageFileRow{"DeviceNodeAtTheImagePath", false, device_node_at_the_image_path, -2,
                                   "error of image /mnt/user/image.bin: not a regular file \n"}),
    [](const ::testing::TestParamInfo<ImageFileRow> &param) { return param.param.name; });

// The image rewritten in place as in ImageRewritten, by a user whose shell
// started the updater with SIGIO blocked: a blocked signal survives exec,
// and the lease's signal would wait while the writer is let through once the
// lease-break time is over.
TEST(ImageRewrittenWithSigioBlocked, IsStillCaught)
{
    RewriteCase c{"SignedFlashDataSigioBlocked", last_erase_block, kEvil, true, false};
    RunOptions o = rewrite_run(c);
    o.sandbox_args.push_back("--block-signal");
    o.sandbox_args.push_back(std::to_string(SIGIO));
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << r.describe();
    ASSERT_FALSE(r.values.empty()) << r.describe();
    EXPECT_EQ(-2, r.values.back());
    EXPECT_TRUE(contains(r.output, "error of image: the image file was opened for writing by another process during "
                                   "the update: nothing more is written \n"))
        << r.output;
    const Bytes &flash = r.flash.at("mtd0");
    for (size_t block = 0; block < 6; block++) {
        Bytes got(flash.begin() + block * kEraseBlock, flash.begin() + (block + 1) * kEraseBlock);
        Bytes image_block(kFlash.begin() + block * kEraseBlock, kFlash.begin() + (block + 1) * kEraseBlock);
        EXPECT_TRUE(got == image_block || got == Bytes(kEraseBlock, 0xFF)) << "erase block " << block;
    }
    EXPECT_EQ(std::string::npos, std::string(flash.begin(), flash.end()).find("EVIL"));
}

// ---- a link swapped between the look at its owner and the read of its text ----

// Root's link /mnt/user/file -> real, and the user's /mnt/user/evil ->
// /mnt/rootonly/secret. A preloaded library swaps the two names (renameat2
// RENAME_EXCHANGE) just before the updater reads a link's text: the moment a
// looping attacker hopes to hit. The owner checked and the text read must be
// those of one link, root's, so the write goes to /mnt/user/real.
TEST(LinkSwapped, AtTheReadOfItsTextStillLeadsWhereRootsLinkLeads)
{
    imgbuild::Image image;
    image.blocks = {imgbuild::files("set", {FileItem{"/mnt/user/file", FILE_ENTRY_WRITE, kNew}})};
    RunOptions o;
    o.image = imgbuild::build(image);
    o.plants = device_folders();
    o.plants.push_back(file("/mnt/user/real", "old", 0644, 0));
    o.plants.push_back(link("/mnt/user/file", "real", 0));
    o.plants.push_back(link("/mnt/user/evil", "/mnt/rootonly/secret", kUser));
    o.sandbox_args = {"--preload", SWAP_AT_READLINK_LIB};
    o.env = {"SWAP_AT_READLINK=/mnt/user/file:/mnt/user/evil"};
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ((std::vector<int32_t>{-1}), r.values) << r.describe();
    expect_secret_untouched(r);
    expect_entry(r, "user/real", 'f', 0777, 0, "new");
    // the swap happened: the names now lead the other way
    expect_entry(r, "user/file", 'l', 0, kUser, "/mnt/rootonly/secret");
    expect_entry(r, "user/evil", 'l', 0, 0, "real");
}

// ---- the version floor kept from rising ----

// Installed files are mode 0777, so a user can grow one until the flash file
// system is full. A device with a key, floor 5, applies version 6: the floor
// must be able to take 6 before anything is written, else the update is
// refused (a success would leave the floor at 5, and version 5 would be
// accepted again).
TEST(FloorKeptFromRising, ByAFullFileSystemRefusesTheUpdateBeforeAnythingIsWritten)
{
    static const imgbuild::Seed seed = imgbuild::test_seed(1);
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", kFlash)};
    RunOptions o;
    o.image = imgbuild::sign(imgbuild::add_manifest(imgbuild::build(image), "board-a", 6), seed);
    o.device_key = imgbuild::key_hex(imgbuild::public_key(seed)) + "\n";
    o.flash = {partition("mtd0", 6 * kEraseBlock)};
    o.mtd_fixture["image_floor"] = "5\n";
    o.mtd_fixture_files["app.log"] = FixtureFile{"", 0777};
    o.mtd_size = 256 * 1024;
    o.plants = device_folders();
    const std::string script =
        kAsUser + "sh -c 'cat /dev/zero >>/mnt/mtd/app.log' 2>/dev/null\n" + "exec \"$0\" \"$2\" \"$1\"\n";
    o.program = "/bin/sh";
    o.argv_override = std::vector<std::string>{"-c", script, UPDATER_BIN, "{fifo}", "{image}"};
    o.sandbox_args = {"--ro-bind", updater_dir()};
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ((std::vector<int32_t>{-2}), r.values) << r.describe();
    EXPECT_TRUE(contains(r.output, "error of image: version floor /mnt/mtd/image_floor cannot be raised to 6: No space "
                                   "left on device; nothing written \n"))
        << r.output;
    EXPECT_TRUE(contains(r.flash_stats, " erases=0 ")) << r.flash_stats;
    EXPECT_EQ(Bytes(kFlash.size(), 0xFF), r.flash.at("mtd0"));
    EXPECT_EQ("5\n", r.mnt_file("mtd/image_floor").value_or("<absent>"));
    EXPECT_FALSE(r.mnt_file("mtd/image_floor.new"));
}

} // namespace
} // namespace e2e
