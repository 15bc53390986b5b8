// Signed images on the simulated device. With a key at
// /etc/image_updater/ed25519.pub the device applies only an image whose one
// signature section verifies against it, and refuses every other image before
// touching anything; without a key file, signed and unsigned images apply as
// they always have. Anything but nothing at the key path (a dangling link, a
// link loop, a FIFO) refuses every image; the updater built with
// UPDATER_REQUIRE_KEY refuses every image without a key.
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

const Bytes kKernel = imgbuild::pattern(2 * kEraseBlock, 21);
const char kMotd[] = "motd of the signed image";

imgbuild::Image device_image()
{
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", kKernel),
                    imgbuild::files("settings", {FileItem{"/mnt/mtd/etc/motd", FILE_ENTRY_WRITE,
                                                          Bytes(kMotd, kMotd + strlen(kMotd))},
                                                 FileItem{"/mnt/mtd/app/new.bin", FILE_ENTRY_WRITE, Bytes(100, 'n')},
                                                 FileItem{"/mnt/mtd/old.bin", FILE_ENTRY_REMOVE}})};
    return image;
}

const imgbuild::Seed &device_seed()
{
    static const imgbuild::Seed seed = imgbuild::test_seed(1);
    return seed;
}

std::string device_key_text()
{
    return imgbuild::key_hex(imgbuild::public_key(device_seed())) + "\n";
}

Bytes signed_image()
{
    return imgbuild::sign(imgbuild::build(device_image()), device_seed());
}

// ---- reading the image back, to point at what a row changes ----

uint32_t u32_at(const Bytes &image, size_t at)
{
    uint32_t v;
    memcpy(&v, image.data() + at, sizeof v);
    return v;
}

void put_u32(Bytes &image, size_t at, uint32_t v)
{
    memcpy(image.data() + at, &v, sizeof v);
}

size_t trailer(const Bytes &image)
{
    return image.size() - IMAGE_TAIL_LEN;
}

// The byte position of directory entry k's field (0 type, 4 offset, 8 len).
size_t entry_field(const Bytes &image, int k, size_t field)
{
    return trailer(image) + offsetof(image_tail, sections) + 12 * size_t(k) + field;
}

int section_count(const Bytes &image)
{
    return int(u32_at(image, trailer(image) + offsetof(image_tail, count)));
}

// The directory entry of the given type.
int find_section(const Bytes &image, uint32_t type)
{
    for (int k = 0; k < section_count(image); k++)
        if (u32_at(image, entry_field(image, k, 0)) == type)
            return k;
    return -1;
}

size_t signature_offset(const Bytes &image)
{
    return u32_at(image, entry_field(image, find_section(image, SECTION_TYPE_SIGNATURE), 4));
}

size_t table_offset(const Bytes &image)
{
    return u32_at(image, entry_field(image, find_section(image, SECTION_TYPE_BLOCK_TABLE), 4));
}

size_t find_bytes(const Bytes &image, const std::string &needle)
{
    auto it = std::search(image.begin(), image.end(), needle.begin(), needle.end());
    return size_t(it - image.begin());
}

void flip(Bytes &image, size_t at)
{
    image.at(at) ^= 0x01;
}

// ---- the table ----

struct SignedRow {
    const char *name;
    std::function<void(RunOptions &)> change; // on a signed image, device key installed
    const char *message;                      // the refusal line; nullptr: applied
};

void PrintTo(const SignedRow &row, std::ostream *os)
{
    *os << row.name;
}

void expect_applied(const RunResult &r)
{
    ASSERT_TRUE(r.restarted) << r.describe();
    ASSERT_FALSE(r.values.empty());
    EXPECT_EQ(-1, r.values.back()) << r.describe();
    EXPECT_FALSE(contains(r.output, "error of image")) << r.output;
    const Bytes &flash = r.flash.at("mtd0");
    EXPECT_TRUE(std::equal(kKernel.begin(), kKernel.end(), flash.begin()));
    EXPECT_EQ(kMotd, r.mnt_file("mtd/etc/motd").value_or(""));
    EXPECT_EQ(std::string(100, 'n'), r.mnt_file("mtd/app/new.bin").value_or(""));
    EXPECT_FALSE(r.mnt_file("mtd/old.bin"));
}

void expect_refused(const RunResult &r, const char *message)
{
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ((std::vector<int32_t>{-2}), r.values) << r.describe();
    EXPECT_TRUE(contains(r.output, message)) << "wanted: " << message << "\n" << r.output;
    // one line says what is wrong, and the dispatcher reads nothing more
    EXPECT_EQ(1, count_of(r.output, "error of image: ")) << r.output;
    EXPECT_FALSE(contains(r.output, "find block app")) << r.output;
    EXPECT_TRUE(contains(r.console, "error of pf_image_updat \n")) << r.console;
    EXPECT_TRUE(contains(r.flash_stats, " erases=0 ")) << r.flash_stats;
    EXPECT_TRUE(contains(r.flash_stats, " writes=0 ")) << r.flash_stats;
    EXPECT_EQ("old", r.mnt_file("mtd/etc/motd").value_or("<absent>"));
    EXPECT_EQ("old bytes", r.mnt_file("mtd/old.bin").value_or("<absent>"));
    EXPECT_FALSE(r.mnt.count("mtd/app"));
    EXPECT_TRUE(contains(r.console, "do uart reboot after 15s")) << r.console;
}

RunOptions device_with_key()
{
    RunOptions o;
    o.image = signed_image();
    o.flash = {partition("mtd0", 4 * kEraseBlock)};
    o.mtd_fixture["etc/motd"] = "old";
    o.mtd_fixture["old.bin"] = "old bytes";
    o.device_key = device_key_text();
    return o;
}

// No key file from the sandbox; this entry, root's, at the key path instead.
void plant_at_key_path(RunOptions &o, char kind, const std::string &data)
{
    o.device_key.reset();
    o.plants.push_back(Plant{"/etc/image_updater/ed25519.pub", kind, data, 0644, 0, 0});
}

class SignedImage : public ::testing::TestWithParam<SignedRow>
{
};

TEST_P(SignedImage, OnADeviceWithAKey)
{
    const SignedRow &row = GetParam();
    RunOptions o = device_with_key();
    row.change(o);
    RunResult r = run_device(o);
    if (row.message)
        expect_refused(r, row.message);
    else
        expect_applied(r);
}

const char kDoesNotVerify[] = "does not verify against the device key";
const char kMalformedKey[] = "error of image: device key /etc/image_updater/ed25519.pub is malformed";

std::string key_digits()
{
    return imgbuild::key_hex(imgbuild::public_key(device_seed()));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SignedImage,
    ::testing::Values(
        SignedRow{"Signed", [](RunOptions &) {}, nullptr},
        SignedRow{"KeyInUpperCaseWithoutLineEnd",
                  [](RunOptions &o) {
                      std::string key = key_digits();
                      for (char &c : key)
                          c = char(toupper(static_cast<unsigned char>(c)));
                      o.device_key = key;
                  },
                  nullptr},
        SignedRow{"Unsigned", [](RunOptions &o) { o.image = imgbuild::build(device_image()); },
                  "error of image: unsigned: no signature section (type 0x2519)"},
        SignedRow{"FlashDataBit",
                  [](RunOptions &o) {
                      // the flash block's data, inside the erase block the writer would start with
                      size_t data = u32_at(o.image, table_offset(o.image) + offsetof(block_desc, image_offset));
                      flip(o.image, data + 7);
                  },
                  kDoesNotVerify},
        SignedRow{"FileContentBit", [](RunOptions &o) { flip(o.image, find_bytes(o.image, kMotd) + 3); },
                  kDoesNotVerify},
        SignedRow{"BlockTableBit",
                  [](RunOptions &o) { flip(o.image, table_offset(o.image) + offsetof(block_desc, block_version)); },
                  kDoesNotVerify},
        SignedRow{"TrailerUninterpretedByte", [](RunOptions &o) { flip(o.image, trailer(o.image) + 5); },
                  kDoesNotVerify},
        SignedRow{"SignatureBit", [](RunOptions &o) { flip(o.image, signature_offset(o.image) + 40); }, kDoesNotVerify},
        SignedRow{"AnotherImagesSignature",
                  [](RunOptions &o) {
                      imgbuild::Image other = device_image();
                      other.blocks[0] = imgbuild::flash("/dev/mtd0", imgbuild::pattern(2 * kEraseBlock, 22));
                      Bytes donor = imgbuild::sign(imgbuild::build(other), device_seed());
                      size_t at = signature_offset(o.image), from = signature_offset(donor);
                      std::copy(donor.begin() + long(from), donor.begin() + long(from) + 64,
                                o.image.begin() + long(at));
                  },
                  kDoesNotVerify},
        SignedRow{
            "AnotherKey",
            [](RunOptions &o) { o.image = imgbuild::sign(imgbuild::build(device_image()), imgbuild::test_seed(2)); },
            kDoesNotVerify},
        SignedRow{"TwoSignatureSections",
                  [](RunOptions &o) {
                      // a second entry naming the same bytes, and the first one signed
                      int count = section_count(o.image);
                      size_t sig = signature_offset(o.image);
                      put_u32(o.image, entry_field(o.image, count, 0), SECTION_TYPE_SIGNATURE);
                      put_u32(o.image, entry_field(o.image, count, 4), uint32_t(sig));
                      put_u32(o.image, entry_field(o.image, count, 8), 64);
                      put_u32(o.image, trailer(o.image) + offsetof(image_tail, count), uint32_t(count + 1));
                      imgbuild::resign(o.image, device_seed());
                  },
                  "error of image: section entries 1 and 2 are both signature sections (type 0x2519)"},
        SignedRow{"SectionOf63Bytes",
                  [](RunOptions &o) {
                      put_u32(o.image, entry_field(o.image, find_section(o.image, SECTION_TYPE_SIGNATURE), 8), 63);
                  },
                  "error of image: signature section 1: length 0x3f, not 0x40"},
        SignedRow{"SectionOf65Bytes",
                  [](RunOptions &o) {
                      put_u32(o.image, entry_field(o.image, find_section(o.image, SECTION_TYPE_SIGNATURE), 8), 65);
                  },
                  "error of image: signature section 1: length 0x41, not 0x40"},
        SignedRow{"SectionReachingIntoTheTrailer",
                  [](RunOptions &o) {
                      put_u32(o.image, entry_field(o.image, find_section(o.image, SECTION_TYPE_SIGNATURE), 4),
                              uint32_t(trailer(o.image) - 63));
                  },
                  "reaches past the payload area"},
        SignedRow{"KeyFileEmpty", [](RunOptions &o) { o.device_key = ""; }, kMalformedKey},
        SignedRow{"KeyOf63Digits", [](RunOptions &o) { o.device_key = key_digits().substr(1) + "\n"; }, kMalformedKey},
        SignedRow{"KeyWithANonHexDigit", [](RunOptions &o) { o.device_key = "g" + key_digits().substr(1) + "\n"; },
                  kMalformedKey},
        // one key per line: an empty line is left out, a line that is no key refuses
        SignedRow{"KeyThenAnEmptyLine", [](RunOptions &o) { o.device_key = key_digits() + "\n\n"; }, nullptr},
        SignedRow{"KeyThenALineThatIsNoKey", [](RunOptions &o) { o.device_key = key_digits() + "\n\nkey\n"; },
                  kMalformedKey},
        SignedRow{"OldAndNewKey",
                  [](RunOptions &o) {
                      o.device_key = "# new key\n" + imgbuild::key_hex(imgbuild::public_key(imgbuild::test_seed(2))) +
                                     "\n# old key, until every device runs a manifest image\n" + device_key_text();
                  },
                  nullptr},
        SignedRow{"KeyFollowedByText", [](RunOptions &o) { o.device_key = key_digits() + " # device key\n"; },
                  kMalformedKey},
        SignedRow{"KeyUnreadable", [](RunOptions &o) { o.device_key_unreadable = true; },
                  "error of image: device key /etc/image_updater/ed25519.pub cannot be read: Is a directory"},
        // Only nothing at all at the key path means "no key": whatever else
        // is there and leads to no regular file refuses the image, and none
        // of it holds the run up.
        SignedRow{
            "KeyPathADanglingLink", [](RunOptions &o) { plant_at_key_path(o, 'l', "/etc/image_updater/removed.pub"); },
            "error of image: device key /etc/image_updater/ed25519.pub cannot be read: No such file or directory"},
        SignedRow{"KeyPathALinkLoop", [](RunOptions &o) { plant_at_key_path(o, 'l', "ed25519.pub"); },
                  "error of image: device key /etc/image_updater/ed25519.pub cannot be read: Too many levels of "
                  "symbolic links"},
        SignedRow{"KeyPathAFifo", [](RunOptions &o) { plant_at_key_path(o, 'p', ""); },
                  "error of image: device key /etc/image_updater/ed25519.pub cannot be read: not a regular file"},
        SignedRow{"KeyPathALinkToAFifo",
                  [](RunOptions &o) {
                      o.plants.push_back(Plant{"/run/key.fifo", 'p', "", 0666, 1000, 1000});
                      plant_at_key_path(o, 'l', "/run/key.fifo");
                  },
                  "error of image: device key /etc/image_updater/ed25519.pub cannot be read: not a regular file"},
        // the device's /etc is root's: its link to the key file is followed
        SignedRow{"KeyPathARootsLinkToTheKey",
                  [](RunOptions &o) {
                      o.plants.push_back(Plant{"/etc/image_updater/keys/device.pub", 'f', device_key_text()});
                      plant_at_key_path(o, 'l', "keys/device.pub");
                  },
                  nullptr}),
    [](const ::testing::TestParamInfo<SignedRow> &param) { return param.param.name; });

// Without a key file the signature section is never looked at: a signed
// image and its unsigned original show the same run, line for line, apart
// from the image's length.
TEST(SignedImageWithoutKey, AppliesSignedAndUnsignedAlike)
{
    RunOptions o = device_with_key();
    o.device_key.reset();
    RunResult signed_run = run_device(o);
    o.image = imgbuild::build(device_image());
    RunResult unsigned_run = run_device(o);

    expect_applied(signed_run);
    expect_applied(unsigned_run);
    // the scratch folder, the image's length and its mapping differ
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
    EXPECT_EQ(comparable(unsigned_run, unsigned_run.output), comparable(signed_run, signed_run.output));
    EXPECT_EQ(comparable(unsigned_run, unsigned_run.console), comparable(signed_run, signed_run.console));
    EXPECT_EQ(unsigned_run.values, signed_run.values);
    EXPECT_EQ(pause_seconds(unsigned_run), pause_seconds(signed_run));
}

#ifdef REQUIRE_KEY_UPDATER_BIN
// The updater built with UPDATER_REQUIRE_KEY: on a device without a key it
// refuses every image, signed or not; with the key it applies signed images.
TEST(RequireKeyBuild, RefusesEveryImageWithoutAKeyAndAppliesSignedOnesWithIt)
{
    struct Case {
        const char *name;
        bool key;
        bool signed_image;
        const char *message; // nullptr: applied
    };
    const char kNoKey[] =
        "error of image: no device key at /etc/image_updater/ed25519.pub: this updater applies only signed images";
    const Case cases[] = {
        {"no key, signed image", false, true, kNoKey},
        {"no key, unsigned image", false, false, kNoKey},
        {"key, signed image", true, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions o = device_with_key();
        o.program = REQUIRE_KEY_UPDATER_BIN;
        if (!c.key)
            o.device_key.reset();
        if (!c.signed_image)
            o.image = imgbuild::build(device_image());
        RunResult r = run_device(o);
        if (c.message)
            expect_refused(r, c.message);
        else
            expect_applied(r);
    }
}
#endif

} // namespace
} // namespace e2e
