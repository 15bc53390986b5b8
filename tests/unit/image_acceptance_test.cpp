// Which signed images a device with a key accepts: the manifest section, the
// device's family (its compatible file) and its version floor, and raising
// the floor (on the power-cut model: image_floor_power_cut_test.cpp).
#ifdef UPDATER_SIGNATURES

#include "image_acceptance.h"
#include "image_builder.h"
#include "image_extra_seam.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

using testutil::contains;

using imgbuild::Bytes;
using testutil::CaptureOutput;
using testutil::TempDir;

namespace
{

// The largest version and floor, printed in messages as 18446744073709551615.
constexpr uint64_t kMax = UINT64_MAX;

// An image with a single skipped block named "boot" and no manifest section.
Bytes plain_image()
{
    imgbuild::Image image;
    image.blocks = {imgbuild::skipped("boot")};
    return imgbuild::build(image);
}

// The same image with a manifest section naming the device family and the version.
Bytes manifest_image(const std::string &compatible, uint64_t version)
{
    return imgbuild::add_manifest(plain_image(), compatible, version);
}

// A device folder: compatible and floor files as a row asks.
struct Device {
    // Owns the temporary folder. The two paths below are built from it, which works because dir is
    // declared first. No file exists at either path until a case makes one.
    TempDir dir;
    std::string compatible = dir / "compatible";
    std::string floor = dir / "image_floor";
};

struct Decision {
    // 0 when the image is accepted, -1 when it is refused.
    int result;
    // The version the floor would be raised to; 0 when the image has no manifest.
    uint64_t raise_to;
    // 1 when the image carries a manifest version, and 0 when it has none or is refused.
    int has_version;
    std::string out;
};

// Runs check_image_acceptance on an image_head that is zeroed except for data and len, with output
// captured.
Decision decide(const Device &device, const Bytes &image)
{
    image_head head;
    std::memset(&head, 0, sizeof head);
    head.data = image.data();
    head.len = static_cast<int32_t>(image.size());
    Decision d{};
    CaptureOutput capture;
    d.result =
        check_image_acceptance(&head, device.compatible.c_str(), device.floor.c_str(), &d.raise_to, &d.has_version);
    capture.stop();
    d.out = capture.all();
    return d;
}

// A refusal means -1, no version, and exactly one line of output that starts with "error of image:
// " and contains message.
void expect_refused(const Decision &d, const std::string &message)
{
    EXPECT_EQ(-1, d.result);
    EXPECT_EQ(0, d.has_version);
    ASSERT_EQ(1u, testutil::lines(d.out).size()) << d.out;
    // rfind from position 0 returns 0 only when the output starts with the prefix.
    EXPECT_EQ(0u, d.out.rfind("error of image: ", 0)) << d.out;
    EXPECT_TRUE(contains(d.out, message)) << "wanted: " << message << "\n" << d.out;
}

// ---------------------------------------------------------------------------
// The version floor

TEST(VersionFloor, ImageVersionAgainstTheFloor)
{
    struct Case {
        const char *name;
        std::optional<uint64_t> floor;   // nullopt: no floor file
        std::optional<uint64_t> version; // nullopt: no manifest
        const char *message;             // nullptr: accepted
    };
    // 5/4 is refused, while 5/5 is accepted, so the same version can be installed again. With no
    // floor file any version passes, but a floor with no manifest refuses the image.
    const Case cases[] = {
        {"absent/absent", std::nullopt, std::nullopt, nullptr},
        {"absent/4", std::nullopt, 4, nullptr},
        {"5/absent", 5, std::nullopt,
         "no manifest section (type 0x2520) among the section entries, and this device has "},
        {"5/4", 5, 4, "version 4 is older than this device's 5"},
        {"5/5: reinstalling repairs", 5, 5, nullptr},
        {"5/6", 5, 6, nullptr},
        {"0/0", 0, 0, nullptr},
        {"largest/largest", kMax, kMax, nullptr},
        {"largest/one below", kMax, kMax - 1,
         "version 18446744073709551614 is older than this device's 18446744073709551615"},
        {"absent/largest", std::nullopt, kMax, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        // The floor is written in decimal with one line end, the only form the later cases accept.
        if (c.floor)
            testutil::write_file(device.floor, std::to_string(*c.floor) + "\n");
        Bytes image = c.version ? manifest_image("board-a", *c.version) : plain_image();
        Decision d = decide(device, image);
        if (c.message) {
            expect_refused(d, c.message);
            continue;
        }
        EXPECT_EQ(0, d.result) << d.out;
        EXPECT_EQ("", d.out);
        EXPECT_EQ(c.version ? 1 : 0, d.has_version);
        // With no manifest, raise_to stays 0.
        EXPECT_EQ(c.version.value_or(0), d.raise_to);
    }
}

// A floor that is there but cannot be used refuses every image, the newest
// included; only nothing at the path means "no floor".
TEST(VersionFloor, UnusableFloorRefusesEveryImage)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &path)> make;
        const char *message;
    };
    const char kMalformed[] = "is malformed: not a decimal number below 2^64 and one line end";
    const auto text = [](const std::string &t) { return [t](const std::string &p) { testutil::write_file(p, t); }; };
    // The floor must be decimal digits followed by one line end. "5\r\n", " 5\n", an empty file
    // and "5\n\n" are all refused. 2^64 overflows. 21 digits are refused even though the value, 5,
    // is small.
    const Case cases[] = {
        {"empty", text(""), kMalformed},
        {"two line ends", text("5\n\n"), kMalformed},
        {"negative", text("-1\n"), kMalformed},
        {"blank before the number", text(" 5\n"), kMalformed},
        {"crlf", text("5\r\n"), kMalformed},
        {"2^64", text("18446744073709551616\n"), kMalformed},
        {"21 digits", text("000000000000000000005\n"), kMalformed},
        {"directory", [](const std::string &p) { ASSERT_EQ(0, mkdir(p.c_str(), 0755)); },
         "cannot be read: Is a directory"},
        {"fifo", [](const std::string &p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0644)); },
         "cannot be read: not a regular file"},
        // the flash file system is not root's alone: a link there is not followed
        {"link to a good floor",
         [](const std::string &p) {
             testutil::write_file(p + ".real", "1\n");
             ASSERT_EQ(0, symlink((p + ".real").c_str(), p.c_str()));
         },
         "cannot be read: not a regular file"},
        {"dangling link", [](const std::string &p) { ASSERT_EQ(0, symlink("gone", p.c_str())); },
         "cannot be read: not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        c.make(device.floor);
        // The newest possible image, kMax, is refused too, so no version can get past a floor that
        // is present but unusable.
        Decision d = decide(device, manifest_image("board-a", kMax));
        // The message names the floor's path before giving the reason.
        expect_refused(d, std::string("version floor ") + device.floor + " " + c.message);
    }
}

// ---------------------------------------------------------------------------
// The device's family

TEST(DeviceFamily, ManifestAgainstTheCompatibleFile)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &path)> make; // the device's compatible file
        std::optional<std::string> image;                  // the manifest's name; nullopt: no manifest
        const char *message;                               // nullptr: accepted
    };
    const auto text = [](const std::string &t) { return [t](const std::string &p) { testutil::write_file(p, t); }; };
    const auto nothing = [](const std::string &) {};
    const char kMalformed[] = "is malformed: not 1 to 63 printable ASCII bytes and one line end";
    // The name is compared byte for byte: case matters, a prefix does not match, blanks are kept
    // and the line end is optional. Unlike the floor, a link here is followed, which is why its
    // dangling link reports "No such file or directory".
    const Case cases[] = {
        {"equal", text("board-a\n"), "board-a", nullptr},
        {"equal, blanks, no line end", text("board a rev 2"), "board a rev 2", nullptr},
        {"different", text("board-a\n"), "board-b", "made for board-b, this device is board-a"},
        {"a prefix of the device's", text("board-a2\n"), "board-a", "made for board-a, this device is board-a2"},
        {"case differs", text("Board-A\n"), "board-a", "made for board-a, this device is Board-A"},
        {"no manifest, device with compatible", text("board-a\n"), std::nullopt,
         "no manifest section (type 0x2520) among the section entries, and this device has "},
        {"no manifest, device without", nothing, std::nullopt, nullptr},
        {"manifest, device without", nothing, "board-b", nullptr},
        {"directory", [](const std::string &p) { ASSERT_EQ(0, mkdir(p.c_str(), 0755)); }, "board-a",
         "cannot be read: Is a directory"},
        {"dangling link", [](const std::string &p) { ASSERT_EQ(0, symlink("removed", p.c_str())); }, "board-a",
         "cannot be read: No such file or directory"},
        {"fifo", [](const std::string &p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0644)); }, "board-a",
         "cannot be read: not a regular file"},
        // the device's /etc is root's: a link to a good file is followed
        {"link to the file",
         [](const std::string &p) {
             testutil::write_file(p + ".real", "board-a\n");
             ASSERT_EQ(0, symlink((p + ".real").c_str(), p.c_str()));
         },
         "board-a", nullptr},
        {"empty", text(""), "board-a", kMalformed},
        {"line end only", text("\n"), "board-a", kMalformed},
        {"two lines", text("board-a\nboard-b\n"), "board-a", kMalformed},
        {"a tab", text("board\ta\n"), "board-a", kMalformed},
        {"64 bytes", text(std::string(64, 'b') + "\n"), "board-a", kMalformed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        c.make(device.compatible);
        // Version 7 for every manifest; only the family decides these cases.
        Decision d = decide(device, c.image ? manifest_image(*c.image, 7) : plain_image());
        if (c.message) {
            expect_refused(d, c.message);
            continue;
        }
        EXPECT_EQ(0, d.result) << d.out;
        EXPECT_EQ("", d.out);
        // has_version follows the manifest even when the device has no compatible file.
        EXPECT_EQ(c.image ? 1 : 0, d.has_version);
    }
}

// ---------------------------------------------------------------------------
// Malformed manifests: refused on every device with a key, also on one with
// neither file

void put_u32(Bytes &image, size_t at, uint32_t v)
{
    // memcpy writes the value in host byte order at any alignment.
    std::memcpy(image.data() + at, &v, sizeof v);
}

// The byte offset in the image of a field of section entry k. The tail fills the last
// IMAGE_TAIL_LEN bytes, its entries start at offsetof(image_tail, sections), and each entry takes
// 12 bytes.
size_t entry_field(const Bytes &image, int k, size_t field)
{
    return image.size() - IMAGE_TAIL_LEN + offsetof(image_tail, sections) + 12 * size_t(k) + field;
}

Bytes with_raw_manifest(const Bytes &payload, std::optional<uint32_t> len = std::nullopt)
{
    // Adds a manifest section from raw bytes; len, when given, overrides the length the entry
    // records.
    return imgbuild::add_section(plain_image(), SECTION_TYPE_MANIFEST, payload, len);
}

Bytes manifest_with_byte(size_t at, uint8_t value)
{
    // A valid 72-byte (0x48) manifest for board-a, version 7, with one byte then changed.
    Bytes payload = imgbuild::manifest_bytes("board-a", 7);
    // at() throws if the position is beyond the payload.
    payload.at(at) = value;
    return with_raw_manifest(payload);
}

TEST(Manifest, MalformedIsRefused)
{
    struct Case {
        const char *name;
        Bytes image;
        const char *message;
    };
    // Two manifest sections, which the message numbers as entries 1 and 2.
    Bytes two = imgbuild::add_manifest(manifest_image("board-a", 7), "board-a", 7);
    Bytes into_trailer = manifest_image("board-a", 7);
    // Sets field 4 of entry 1 so the 0x48-byte section starts 71 bytes before the tail, which puts
    // its last byte inside the tail.
    put_u32(into_trailer, entry_field(into_trailer, 1, 4), uint32_t(into_trailer.size() - IMAGE_TAIL_LEN - 71));
    Bytes past_end = manifest_image("board-a", 7);
    // 0xFFFFFFF0 plus the length 0x48 wraps around 32 bits, and the image is still refused.
    put_u32(past_end, entry_field(past_end, 1, 4), 0xFFFFFFF0u);
    // A manifest must be exactly 0x48 bytes. "board-a" fills bytes 0 to 6 and its NUL is byte 7,
    // so byte 40 lies after the name's end and must be NUL.
    const Case cases[] = {
        {"length 71", with_raw_manifest(Bytes(72, 'a'), 71), "manifest section 1: length 0x47, not 0x48"},
        {"length 73", with_raw_manifest(Bytes(73, 'a')), "manifest section 1: length 0x49, not 0x48"},
        {"no NUL", with_raw_manifest(Bytes(72, 'a')), "manifest section 1: compatible holds no NUL byte"},
        {"empty name", manifest_with_byte(0, 0), "manifest section 1: compatible is empty"},
        {"a control byte", manifest_with_byte(2, 0x07),
         "compatible holds a byte that is not printable ASCII (byte 2 is 0x07)"},
        {"a byte above 0x7e", manifest_with_byte(0, 0xC3),
         "compatible holds a byte that is not printable ASCII (byte 0 is 0xc3)"},
        {"a byte after the name's NUL", manifest_with_byte(40, 'x'),
         "compatible holds a byte other than NUL after the name's end (byte 40 is 0x78)"},
        {"two manifests", two, "section entries 1 and 2 are both manifest sections (type 0x2520)"},
        {"reaching into the trailer", into_trailer, "manifest section 1: 0x"},
        {"offset past the end", past_end, "reaches past the payload area"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        // The device has neither file, yet every malformed manifest is still refused.
        expect_refused(decide(device, c.image), c.message);
    }
}

// The entries past min(count, 6) are never read; the name may take all 63
// bytes; the version is little-endian.
TEST(Manifest, ReadAsLaidOut)
{
    image_manifest m;
    // 63 bytes of '~' (0x7e, the highest printable byte) fill the whole name.
    const std::string longest(63, '~');
    Bytes image = manifest_image(longest, 0x0102030405060708ull);
    ASSERT_EQ(1, read_image_manifest(image.data(), uint32_t(image.size()), &m));
    EXPECT_EQ(longest, std::string(m.compatible));
    // Reading 0x0102030405060708 back unchanged confirms the little-endian layout.
    EXPECT_EQ(0x0102030405060708ull, m.version);

    Bytes hidden = manifest_image("board-a", 7);
    // With count set to 1, only entry 0 is read, so the manifest in entry 1 is not found.
    put_u32(hidden, hidden.size() - IMAGE_TAIL_LEN + offsetof(image_tail, count), 1);
    EXPECT_EQ(0, read_image_manifest(hidden.data(), uint32_t(hidden.size()), &m));
}

// ---------------------------------------------------------------------------
// Raising the floor

TEST(RaiseFloor, WritesOnlyUpwards)
{
    struct Case {
        const char *name;
        std::optional<std::string> before; // the floor file's text; nullopt: none
        uint64_t version;
        int result;
        std::string after;
    };
    // Returns 1 when the file is written and 0 when the floor already equals the version. A
    // malformed old floor is replaced rather than refused.
    const Case cases[] = {
        {"none", std::nullopt, 6, 1, "6\n"},
        {"lower", "5\n", 6, 1, "6\n"},
        {"equal", "6\n", 6, 0, "6\n"},
        {"largest", "5\n", kMax, 1, "18446744073709551615\n"},
        // the image's own file set may have written it: replaced
        {"malformed", "five\n", 6, 1, "6\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        if (c.before)
            testutil::write_file(device.floor, *c.before);
        // A stale replacement, as a power cut between writing and renaming would leave, must not
        // stop the raise.
        testutil::write_file(device.floor + ".new", "left by a cut");
        CaptureOutput capture;
        EXPECT_EQ(c.result, raise_image_floor(device.floor.c_str(), c.version));
        capture.stop();
        EXPECT_EQ(c.after, testutil::read_file(device.floor));
        if (c.result == 1) {
            // A raise renames the replacement into place, so no ".new" file remains.
            EXPECT_FALSE(testutil::exists(device.floor + ".new"));
        }
        uint64_t read_back = 0;
        // In every case the floor left behind reads back as a valid file.
        EXPECT_EQ(DEVICE_FILE_READ, load_image_floor(device.floor.c_str(), &read_back));
    }
}

// The floor's replacement is written before the update and renamed into
// place after it: the rename uses what was prepared; if the image's own file
// set removed or replaced it meanwhile, a fresh one is written; a failed
// update leaves nothing behind.
TEST(PreparedFloor, IsWhatTheRaisePutsInPlace)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &floor)> meanwhile; // between preparing and raising
        bool fail;                                               // the update failed: abandoned
        std::string after;
    };
    // If the floor rose to 12 meanwhile, raising to 9 keeps 12. A ".new" that was removed or
    // replaced is written again with 9.
    const Case cases[] = {
        {"prepared, then raised", [](const std::string &) {}, false, "9\n"},
        {"replacement removed meanwhile", [](const std::string &f) { std::remove((f + ".new").c_str()); }, false,
         "9\n"},
        {"replacement replaced meanwhile",
         [](const std::string &f) {
             std::remove((f + ".new").c_str());
             testutil::write_file(f + ".new", "1\n");
         },
         false, "9\n"},
        {"floor raised meanwhile", [](const std::string &f) { testutil::write_file(f, "12\n"); }, false, "12\n"},
        {"update failed", [](const std::string &) {}, true, "5\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        testutil::write_file(device.floor, "5\n");
        CaptureOutput capture;
        ASSERT_EQ(0, prepare_image_floor(device.floor.c_str(), 9));
        // prepare writes the new version into the ".new" file and leaves the floor itself
        // untouched.
        EXPECT_EQ("9\n", testutil::read_file(device.floor + ".new"));
        EXPECT_EQ("5\n", testutil::read_file(device.floor));
        c.meanwhile(device.floor);
        if (c.fail)
            abandon_image_floor();
        else
            EXPECT_LE(0, raise_image_floor(device.floor.c_str(), 9));
        capture.stop();
        EXPECT_EQ(c.after, testutil::read_file(device.floor));
        // In every case the replacement is gone afterwards.
        EXPECT_FALSE(testutil::exists(device.floor + ".new"));
    }
}

// A floor that cannot take the version is found out before the update: one
// line, nothing left behind.
TEST(PreparedFloor, RefusedWhenTheReplacementCannotBeWritten)
{
    Device device;
    testutil::write_file(device.floor, "5\n");
    // A non-empty folder at the replacement's name cannot be removed or replaced.
    ASSERT_EQ(0, mkdir((device.floor + ".new").c_str(), 0755));
    testutil::write_file(device.floor + ".new/kept", "");
    CaptureOutput capture;
    EXPECT_EQ(-1, prepare_image_floor(device.floor.c_str(), 9));
    capture.stop();
    // A single line naming the floor, the target version and errno's text, ending with "nothing
    // written".
    EXPECT_EQ("error of image: version floor " + device.floor +
                  " cannot be raised to 9: Directory not empty; nothing written \n",
              capture.all());
    EXPECT_EQ("5\n", testutil::read_file(device.floor));
    // The folder and its file are left alone.
    EXPECT_TRUE(testutil::exists(device.floor + ".new/kept"));
}

// Right before the first block: a replacement only for a floor that is
// absent or below the version; a floor already as high needs none.
TEST(PreparedFloor, BeforeTheBlocksOnlyWhenTheFloorIsBelow)
{
    struct Case {
        const char *name;
        std::optional<std::string> floor;
        bool prepared;
    };
    const Case cases[] = {
        {"no floor", std::nullopt, true},
        {"floor below", "5\n", true},
        {"floor equal", "9\n", false},
        {"floor above", "12\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        if (c.floor)
            testutil::write_file(device.floor, *c.floor);
        CaptureOutput capture;
        // Always 0 and silent. It prepares a replacement only when a raise to 9 would be needed.
        EXPECT_EQ(0, prepare_floor_before_blocks(device.floor.c_str(), 9));
        capture.stop();
        EXPECT_EQ("", capture.all());
        EXPECT_EQ(c.prepared, testutil::exists(device.floor + ".new"));
        if (c.prepared) {
            EXPECT_EQ("9\n", testutil::read_file(device.floor + ".new"));
        }
        // Removes whatever was prepared, so no ".new" file outlives the case.
        abandon_image_floor();
        EXPECT_FALSE(testutil::exists(device.floor + ".new"));
    }
}

TEST(RaiseFloor, FailureKeepsTheOldFloorAndSaysSo)
{
    Device device;
    testutil::write_file(device.floor, "5\n");
    // a folder that is not empty at the replacement's name cannot be removed
    ASSERT_EQ(0, mkdir((device.floor + ".new").c_str(), 0755));
    testutil::write_file(device.floor + ".new/kept", "");
    CaptureOutput capture;
    EXPECT_EQ(-1, raise_image_floor(device.floor.c_str(), 9));
    capture.stop();
    EXPECT_EQ("5\n", testutil::read_file(device.floor));
    ASSERT_EQ(1u, testutil::lines(capture.all()).size()) << capture.all();
    // This error starts with "error of version floor", not "error of image", and names the version
    // that was not reached.
    EXPECT_EQ(0u, capture.all().rfind("error of version floor " + device.floor + ": not raised to 9: ", 0))
        << capture.all();
}

} // namespace

#endif
