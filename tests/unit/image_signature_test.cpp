// Signed images: reading the device key, finding and verifying the signature
// section, and the dispatcher refusing an image before any block when the
// device holds a key. Images are signed by the image builder and, in the last
// test, by the openssl command line, so the check is tied to the layout and
// not to one producer.
#ifdef UPDATER_SIGNATURES

#include "image_builder.h"
#include "image_extra_seam.h"
#include "image_signature.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <regex>
#include <stdexcept>

using testutil::contains;

using imgbuild::Bytes;
using imgbuild::FileItem;
using testutil::CaptureOutput;
using testutil::TempDir;

namespace
{

// Exercises the signed-image checks from key text up to the update dispatcher. It covers
// parse_device_key on single key strings, load_device_keys on many kinds of file at the key path,
// and check_image_signature with multi-key files. It then runs verify_image_signature on
// builder-signed images that are changed in place, and pf_image_update through the device_key_path
// global. Trailer edits follow one pattern: tail_of copies the trailer out, the copy is changed,
// set_tail writes it back, and resign is called afterwards whenever the image must still verify.
// kSeed's key is the expected device key throughout.
const imgbuild::Seed kSeed = imgbuild::test_seed(1);
// Signs images that must fail against kKeyHex, and supplies the second key in multi-key files.
const imgbuild::Seed kOtherSeed = imgbuild::test_seed(2);
// The hex text of kSeed's public key; the usual key file content and the value every parsed key is
// compared with.
const std::string kKeyHex = imgbuild::key_hex(imgbuild::public_key(kSeed));

// ---- the image's trailer, read and changed in place ----

size_t trailer(const Bytes &image)
{
    // The trailer occupies the last IMAGE_TAIL_LEN bytes, so callers must pass an image at least
    // that long, such as one from imgbuild::build.
    return image.size() - IMAGE_TAIL_LEN;
}

// Copies the trailer out instead of casting a pointer into the vector, so the read does not depend
// on the buffer's alignment; edits reach the image only through set_tail.
image_tail tail_of(const Bytes &image)
{
    image_tail tail;
    std::memcpy(&tail, image.data() + trailer(image), sizeof tail);
    return tail;
}

// Overwrites the trailer bytes, which the signature covers; an image that must still verify needs
// resign after this.
void set_tail(Bytes &image, const image_tail &tail)
{
    std::memcpy(image.data() + trailer(image), &tail, sizeof tail);
}

// The directory entry of the signature section (the builder appends it last).
section_entry &signature_entry(image_tail &tail)
{
    // Scans every slot up to IMAGE_TAIL_MAX_SECTIONS regardless of tail.count, and returns a
    // reference into the caller's copy, so a change still has to be written back with set_tail.
    for (int k = 0; k < IMAGE_TAIL_MAX_SECTIONS; k++)
        if (tail.sections[k].type == SECTION_TYPE_SIGNATURE)
            return tail.sections[k];
    // Surfaces in the test as an unexpected exception when an image has no signature entry at all.
    throw std::logic_error("no signature entry");
}

// Blocks of every kind; the flash block names a device that is never there.
imgbuild::Image sample_image(const std::string &dir = "/tmp/updater-absent")
{
    imgbuild::Image image;
    // One 300-byte flash block, one file set writing "new" to dir/installed, and one skipped
    // block; KeyedRefusal passes its temp dir so it can check that installed never appears.
    image.blocks = {imgbuild::flash(dir + "/mtd0", imgbuild::pattern(300, 1), 0x20000),
                    imgbuild::files("set", {FileItem{dir + "/installed", FILE_ENTRY_WRITE, {'n', 'e', 'w'}}}),
                    imgbuild::skipped("boot")};
    return image;
}

// The image with its signature section in entry 0, ahead of the block table:
// the section's 64 bytes are the padding between the table and the trailer.
Bytes signed_first(imgbuild::Image image, const imgbuild::Seed &seed)
{
    // Reserves 64 bytes between the block table and the trailer to hold the signature.
    image.padding = IMAGE_SIGNATURE_LEN;
    // Offset 0 is a placeholder, because the section's position is known only after a build.
    image.sections_before = {{SECTION_TYPE_SIGNATURE, 0, IMAGE_SIGNATURE_LEN}};
    // The first build only measures the length. Changing the offset value does not change the
    // size, so the second build puts the section in the last 64 bytes before the trailer. For
    // example, if the build were 1000 bytes and IMAGE_TAIL_LEN were 128, the offset would be 808.
    const size_t len = imgbuild::build(image).size();
    image.sections_before[0].offset = static_cast<uint32_t>(len - IMAGE_TAIL_LEN - IMAGE_SIGNATURE_LEN);
    Bytes out = imgbuild::build(image);
    // resign is used instead of sign, so the existing section is filled in place and the layout is
    // left as built.
    imgbuild::resign(out, seed);
    return out;
}

// Return code of the call under test, paired with everything it printed.
struct Checked {
    int result;
    std::string out;
};

// Zeroes the whole struct so that count starts at 0 and unused slots are zero, then copies the
// keys in list order, one slot per key; callers here pass a single key.
device_keys keys_of(const std::vector<imgbuild::PublicKey> &list)
{
    device_keys keys;
    std::memset(&keys, 0, sizeof keys);
    for (const imgbuild::PublicKey &key : list)
        std::memcpy(keys.key[keys.count++], key.data(), DEVICE_KEY_LEN);
    return keys;
}

// Runs verify_image_signature with kSeed-style single-key lists, capturing output so that tests
// can require exactly one line or none.
Checked verify(const Bytes &image, const imgbuild::PublicKey &key)
{
    const device_keys keys = keys_of({key});
    CaptureOutput capture;
    int result = verify_image_signature(image.data(), static_cast<uint32_t>(image.size()), &keys);
    capture.stop();
    return {result, capture.all()};
}

// ---------------------------------------------------------------------------
// The key file's text

struct KeyTextRow {
    const char *name;
    std::string text;
    // Whether parse_device_key is expected to return 0 for text.
    bool good;
};

// Makes gtest print a parameter by its row name instead of dumping the struct's bytes.
void PrintTo(const KeyTextRow &row, std::ostream *os)
{
    *os << row.name;
}

std::string upper(std::string s)
{
    // Casts through unsigned char because passing a negative char to toupper is undefined; only
    // the hex letters change.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

std::string with_digit(std::string s, size_t at, char c)
{
    // Positions 0 and 63 are the first and last of the 64 digits.
    s[at] = c;
    return s;
}

class ParseDeviceKey : public ::testing::TestWithParam<KeyTextRow>
{
};

TEST_P(ParseDeviceKey, AcceptsExactlyTheDigitsAndOneLineEnd)
{
    const KeyTextRow &row = GetParam();
    uint8_t key[DEVICE_KEY_LEN];
    // Prefilling with 0xEE makes any byte that the parser left unwritten show up as a mismatch on
    // success.
    std::memset(key, 0xEE, sizeof key);
    int result = parse_device_key(row.text.data(), row.text.size(), key);
    EXPECT_EQ(row.good ? 0 : -1, result);
    if (row.good) {
        imgbuild::PublicKey parsed;
        std::memcpy(parsed.data(), key, sizeof key);
        // A hex round trip, so the uppercase row must also decode to exactly kSeed's key bytes.
        EXPECT_EQ(kKeyHex, imgbuild::key_hex(parsed));
    }
}

// Accepted texts are 64 digits in either case, optionally followed by one "\n" or "\r\n".
// leading_blank keeps the total at 64 characters, and digits_65 matches the length of key plus
// "\n", so a length check alone cannot tell those rows from good ones.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseDeviceKey,
    ::testing::Values(KeyTextRow{"lowercase", kKeyHex, true}, KeyTextRow{"uppercase", upper(kKeyHex), true},
                      KeyTextRow{"line_end", kKeyHex + "\n", true}, KeyTextRow{"crlf", kKeyHex + "\r\n", true},
                      KeyTextRow{"digits_63", kKeyHex.substr(0, 63), false},
                      KeyTextRow{"digits_65", kKeyHex + "0", false},
                      KeyTextRow{"non_hex_first", with_digit(kKeyHex, 0, 'g'), false},
                      KeyTextRow{"non_hex_last", with_digit(kKeyHex, 63, 'x'), false},
                      KeyTextRow{"two_line_ends", kKeyHex + "\n\n", false},
                      KeyTextRow{"cr_alone", kKeyHex + "\r", false},
                      KeyTextRow{"blank_before_line_end", kKeyHex + " \n", false},
                      KeyTextRow{"leading_blank", " " + kKeyHex.substr(0, 63), false}, KeyTextRow{"empty", "", false}),
    [](const ::testing::TestParamInfo<KeyTextRow> &param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// Loading the key file

struct LoadRow {
    const char *name;
    std::function<void(const std::string &path)> make; // puts something (or nothing) at path
    // Expected state from load_device_keys for this row.
    key_file_state result;
    const char *message; // part of the one "error of image: " line; empty: no output
};

void PrintTo(const LoadRow &row, std::ostream *os)
{
    *os << row.name;
}

void make_link(const std::string &target, const std::string &path)
{
    // Relative targets resolve from the link's own directory, so "removed.pub" dangles inside the
    // temp dir and a link to "ed25519.pub" points at itself. A failed ASSERT returns only from
    // this helper but is still recorded.
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path << ": " << std::strerror(errno);
}

class LoadDeviceKey : public ::testing::TestWithParam<LoadRow>
{
};

TEST_P(LoadDeviceKey, ResultAndMessage)
{
    const LoadRow &row = GetParam();
    // Each row gets its own fresh directory, so nothing from an earlier row sits at the path.
    TempDir dir;
    const std::string path = dir / "ed25519.pub";
    row.make(path);
    device_keys keys;
    CaptureOutput capture;
    // keys is read only when the expected result is KEYS_LOADED.
    key_file_state result = load_device_keys(path.c_str(), &keys);
    capture.stop();
    EXPECT_EQ(row.result, result);
    // An error is exactly one line, starting with the prefix and naming both the path and the
    // row's message.
    if (row.message[0] == '\0') {
        EXPECT_EQ("", capture.all());
    } else {
        ASSERT_EQ(1u, testutil::lines(capture.all()).size()) << capture.all();
        // rfind with position 0 is a starts-with test: it returns 0 only when the prefix begins
        // the output.
        EXPECT_EQ(0u, capture.all().rfind("error of image: ", 0)) << capture.all();
        EXPECT_TRUE(contains(capture.all(), path)) << capture.all();
        EXPECT_TRUE(contains(capture.all(), row.message)) << capture.all();
    }
    if (row.result == KEYS_LOADED) {
        // Even files with extra empty lines or reached through a link must give exactly one key,
        // equal to kKeyHex.
        ASSERT_EQ(1u, keys.count);
        imgbuild::PublicKey loaded;
        std::memcpy(loaded.data(), keys.key[0], DEVICE_KEY_LEN);
        EXPECT_EQ(kKeyHex, imgbuild::key_hex(loaded));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadDeviceKey,
    ::testing::Values(
        LoadRow{"missing", [](const std::string &) {}, KEYS_ABSENT, ""},
        LoadRow{"good", [](const std::string &p) { testutil::write_file(p, kKeyHex + "\r\n"); }, KEYS_LOADED, ""},
        LoadRow{"directory", [](const std::string &p) { ASSERT_EQ(0, mkdir(p.c_str(), 0755)); }, KEYS_REFUSED,
                "cannot be read: Is a directory"},
        // a key file holds one key per line: an empty line after the key is left out
        LoadRow{"key_then_empty_line", [](const std::string &p) { testutil::write_file(p, kKeyHex + "\n\n"); },
                KEYS_LOADED, ""},
        LoadRow{"malformed", [](const std::string &p) { testutil::write_file(p, kKeyHex + "\n\ng\n"); }, KEYS_REFUSED,
                "is malformed: line 3 is not 64 hexadecimal digits"},
        LoadRow{"longer_than_a_key", [](const std::string &p) { testutil::write_file(p, kKeyHex + kKeyHex); },
                KEYS_REFUSED, "is malformed"},
        LoadRow{"empty", [](const std::string &p) { testutil::write_file(p, ""); }, KEYS_REFUSED, "is malformed"},
        LoadRow{"comments_only", [](const std::string &p) { testutil::write_file(p, "# keys\n\n"); }, KEYS_REFUSED,
                "is malformed: it holds no key"},
        // only nothing at all at the path is "no key"
        LoadRow{"dangling_link", [](const std::string &p) { make_link("removed.pub", p); }, KEYS_REFUSED,
                "cannot be read: No such file or directory"},
        LoadRow{"link_loop", [](const std::string &p) { make_link("ed25519.pub", p); }, KEYS_REFUSED,
                "cannot be read: Too many levels of symbolic links"},
        // opened without blocking: no writer ever comes
        LoadRow{"fifo", [](const std::string &p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0644)); }, KEYS_REFUSED,
                "cannot be read: not a regular file"},
        LoadRow{"link_to_a_device_node", [](const std::string &p) { make_link("/dev/null", p); }, KEYS_REFUSED,
                "cannot be read: not a regular file"},
        LoadRow{"link_to_a_directory", [](const std::string &p) { make_link(".", p); }, KEYS_REFUSED,
                "cannot be read: Is a directory"},
        LoadRow{"link_to_a_good_key",
                [](const std::string &p) {
                    // The real file sits beside the link, so the relative target
                    // "ed25519.pub.real" resolves within the temp dir.
                    testutil::write_file(p + ".real", kKeyHex + "\n");
                    make_link("ed25519.pub.real", p);
                },
                KEYS_LOADED, ""}),
    [](const ::testing::TestParamInfo<LoadRow> &param) { return std::string(param.param.name); });

// check_image_signature of image against the key file at key_path gives
// result, and prints nothing (message empty) or one line holding message.
void expect_check(const Bytes &image, const std::string &key_path, signature_check result, const char *message)
{
    // Only data and len are set and the rest of head stays zero; unlike KeyedDispatcher::apply, no
    // tail pointer is given.
    image_head head;
    std::memset(&head, 0, sizeof head);
    head.data = image.data();
    head.len = static_cast<int32_t>(image.size());
    CaptureOutput capture;
    EXPECT_EQ(result, check_image_signature(&head, key_path.c_str()));
    capture.stop();
    // Unlike the other helpers, this does not check the "error of image: " prefix, only the line
    // count and the message.
    if (message[0] == '\0') {
        EXPECT_EQ("", capture.all());
    } else {
        ASSERT_EQ(1u, testutil::lines(capture.all()).size()) << capture.all();
        EXPECT_TRUE(contains(capture.all(), message)) << capture.all();
    }
}

// A key file of several keys: an image is accepted when its signature
// verifies against any of them; one line that is no key, comment or empty
// line refuses every image, whatever the other lines hold.
TEST(DeviceKeyFile, AnyListedKeyVerifies)
{
    struct Case {
        const char *name;
        std::string text;
        // For example, 3 signs with a key that is in neither list.
        uint32_t signer;        // test seed that signs the image
        signature_check result; // of check_image_signature
        const char *message;    // part of the one "error of image: " line; empty: no output
    };
    // a is kSeed's key and b is kOtherSeed's key.
    const std::string a = kKeyHex, b = imgbuild::key_hex(imgbuild::public_key(kOtherSeed));
    // long_comment is DEVICE_KEY_FILE_MAX plus 2 bytes on its own, so with a's line before it the
    // file exceeds the limit even though every line is valid.
    std::string seventeen, long_comment = "#" + std::string(DEVICE_KEY_FILE_MAX, 'x') + "\n";
    // Sixteen copies of b followed by a as the 17th line, so the signing key sits just past the
    // 16-key limit and the whole file is refused.
    for (int k = 0; k < 17; k++)
        seventeen += (k == 16 ? a : b) + "\n";
    // The CRLF case ends with a and no line end. The malformed-line case uses a with its first
    // digit dropped, giving 63 digits. A "#" counts as a comment only in the first column.
    const Case cases[] = {
        {"two keys, signed with the first", a + "\n" + b + "\n", 1, SIGNATURE_VERIFIED, ""},
        {"two keys, signed with the second", a + "\n" + b + "\n", 2, SIGNATURE_VERIFIED, ""},
        {"two keys, signed with neither", a + "\n" + b + "\n", 3, SIGNATURE_REFUSED,
         "does not verify against any of the 2 device keys"},
        {"comments, empty lines and CRLF", "# old key, until every device has image 7\n\n" + b + "\r\n\r\n# new\n" + a,
         1, SIGNATURE_VERIFIED, ""},
        {"a malformed line among good keys", a + "\n" + a.substr(1) + "\n" + b + "\n", 1, SIGNATURE_REFUSED,
         "is malformed: line 2 is not 64 hexadecimal digits"},
        {"a comment not at the line's start", a + "\n #" + "\n", 1, SIGNATURE_REFUSED, "is malformed: line 2"},
        {"a key followed by a comment", a + " # new\n", 1, SIGNATURE_REFUSED, "is malformed: line 1"},
        {"seventeen keys", seventeen, 1, SIGNATURE_REFUSED, "is malformed: more than 16 keys"},
        {"longer than the file limit", a + "\n" + long_comment, 1, SIGNATURE_REFUSED,
         "is malformed: longer than 4096 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "ed25519.pub";
        testutil::write_file(path, c.text);
        // Each case signs the same sample image with the row's seed, so only the key file and the
        // signer vary.
        expect_check(imgbuild::sign(imgbuild::build(sample_image()), imgbuild::test_seed(c.signer)), path, c.result,
                     c.message);
    }
}

// check_image_signature tells its caller whether a key was installed: the
// image verified, no key (nothing checked), or refused.
TEST(CheckImageSignature, SaysWhetherAKeyWasInstalled)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &path)> make;
        bool signed_image;
        signature_check result;
        const char *message; // part of the one "error of image: " line; empty: no output
    };
    // Writes a key file holding kKeyHex with an LF ending; nothing leaves the path empty.
    const auto key = [](const std::string &p) { testutil::write_file(p, kKeyHex + "\n"); };
    const auto nothing = [](const std::string &) {};
    // Without a key, any image passes as SIGNATURE_NO_KEY, signed or not. With a key, an unsigned
    // image is refused. A dangling link is refused instead of being read as "no key".
    const Case cases[] = {
        {"key, signed image", key, true, SIGNATURE_VERIFIED, ""},
        {"no key, signed image", nothing, true, SIGNATURE_NO_KEY, ""},
        {"no key, unsigned image", nothing, false, SIGNATURE_NO_KEY, ""},
        {"key, unsigned image", key, false, SIGNATURE_REFUSED, "unsigned: no signature section"},
        {"dangling link, signed image", [](const std::string &p) { make_link("removed.pub", p); }, true,
         SIGNATURE_REFUSED, "cannot be read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "ed25519.pub";
        c.make(path);
        // Built unsigned first, then replaced with a signed copy when the case asks for one.
        Bytes image = imgbuild::build(sample_image());
        if (c.signed_image)
            image = imgbuild::sign(image, kSeed);
        expect_check(image, path, c.result, c.message);
    }
}

// ---------------------------------------------------------------------------
// Verifying images made by the image builder

struct VerifyRow {
    const char *name;
    // Changes a copy of the signed sample image (signature appended last).
    std::function<void(Bytes &image)> change;
    const char *message; // part of the one "error of image: " line; empty: verifies
};

void PrintTo(const VerifyRow &row, std::ostream *os)
{
    *os << row.name;
}

class VerifySignature : public ::testing::TestWithParam<VerifyRow>
{
};

TEST_P(VerifySignature, OneLineSaysWhy)
{
    const VerifyRow &row = GetParam();
    // sign appends the signature as entry 1, after the block table's entry 0, which the row
    // changes rely on.
    Bytes image = imgbuild::sign(imgbuild::build(sample_image()), kSeed);
    row.change(image);
    Checked c = verify(image, imgbuild::public_key(kSeed));
    // Success means result 0 and no output at all.
    if (row.message[0] == '\0') {
        EXPECT_EQ(0, c.result);
        EXPECT_EQ("", c.out);
        return;
    }
    // Failure means -1 and one line that starts with the prefix and contains the row's message.
    EXPECT_EQ(-1, c.result);
    ASSERT_EQ(1u, testutil::lines(c.out).size()) << c.out;
    EXPECT_EQ(0u, c.out.rfind("error of image: ", 0)) << c.out;
    EXPECT_TRUE(contains(c.out, row.message)) << c.out;
}

// Also shared with the KeyedRefusal rows, which expect the same text from the dispatcher.
const char kDoesNotVerify[] = "does not verify against the device key";
const char kUnsigned[] = "unsigned: no signature section (type 0x2519) among the section entries";

// Flips the lowest bit. .at throws on a position past the end, so a miscomputed offset fails the
// test instead of writing out of bounds.
void flip(Bytes &image, size_t at)
{
    image.at(at) ^= 0x01;
}

// Does not re-sign, so the refusal must come from checking the entry itself and not from the
// digest.
void set_signature_entry(Bytes &image, const std::function<void(section_entry &)> &change)
{
    image_tail tail = tail_of(image);
    change(signature_entry(tail));
    set_tail(image, tail);
}

INSTANTIATE_TEST_SUITE_P(
    Images, VerifySignature,
    ::testing::Values(
        VerifyRow{"signed", [](Bytes &) {}, ""},
        VerifyRow{"unsigned", [](Bytes &image) { image = imgbuild::build(sample_image()); }, kUnsigned},
        VerifyRow{"data_byte", [](Bytes &image) { flip(image, 17); }, kDoesNotVerify},
        VerifyRow{"block_table_byte", [](Bytes &image) { flip(image, tail_of(image).sections[0].offset + 88 + 84); },
                  kDoesNotVerify},
        VerifyRow{"trailer_first_uninterpreted_byte", [](Bytes &image) { flip(image, trailer(image)); },
                  kDoesNotVerify},
        VerifyRow{"trailer_uninterpreted_byte_after_count",
                  [](Bytes &image) { flip(image, trailer(image) + offsetof(image_tail, reserved1)); }, kDoesNotVerify},
        VerifyRow{"trailer_last_byte", [](Bytes &image) { flip(image, image.size() - 1); }, kDoesNotVerify},
        VerifyRow{"signature_byte",
                  [](Bytes &image) {
                      image_tail tail = tail_of(image);
                      // The signature's last byte (offset + 63), which is excluded from the
                      // digest, so the signature itself no longer matches.
                      flip(image, signature_entry(tail).offset + 63);
                  },
                  kDoesNotVerify},
        VerifyRow{"another_key", [](Bytes &image) { imgbuild::resign(image, kOtherSeed); }, kDoesNotVerify},
        VerifyRow{"two_signature_sections",
                  [](Bytes &image) {
                      image_tail tail = tail_of(image);
                      // Copies the signature entry into the next free slot, giving entries 1 and 2
                      // the same type and range; the message names them by those positions.
                      tail.sections[tail.count] = signature_entry(tail);
                      tail.count++;
                      set_tail(image, tail);
                      imgbuild::resign(image, kSeed); // the first of them verifies
                  },
                  "section entries 1 and 2 are both signature sections"},
        VerifyRow{"length_63", [](Bytes &image) { set_signature_entry(image, [](section_entry &e) { e.len = 63; }); },
                  "signature section 1: length 0x3f, not 0x40"},
        VerifyRow{"length_65", [](Bytes &image) { set_signature_entry(image, [](section_entry &e) { e.len = 65; }); },
                  "signature section 1: length 0x41, not 0x40"},
        VerifyRow{"reaching_one_byte_into_the_trailer",
                  [](Bytes &image) {
                      // The 64-byte section then ends one byte inside the trailer. For example,
                      // with the trailer at 1000 the offset is 937 and the end is 1001.
                      const uint32_t at = static_cast<uint32_t>(trailer(image) - IMAGE_SIGNATURE_LEN + 1);
                      set_signature_entry(image, [at](section_entry &e) { e.offset = at; });
                  },
                  "reaches past the payload area"},
        VerifyRow{"offset_that_wraps_around",
                  [](Bytes &image) { set_signature_entry(image, [](section_entry &e) { e.offset = 0xFFFFFFE0u; }); },
                  "reaches past the payload area"},
        VerifyRow{"negative_count",
                  [](Bytes &image) {
                      image_tail tail = tail_of(image);
                      // A negative count is read as no entries, so the image counts as unsigned
                      // even though its signature entry is intact.
                      tail.count = -1;
                      set_tail(image, tail);
                  },
                  kUnsigned},
        VerifyRow{"count_7_with_the_signature_type_in_entry_7",
                  [](Bytes &image) {
                      // six entries that are no signature; entry 7 would begin
                      // in the trailer's last 4 bytes, which are never read
                      imgbuild::Image full = sample_image();
                      // Five dummy entries plus the block table make six; the declared count of 7
                      // goes past them.
                      full.sections_before.assign(5, section_entry{0x42, 0, 0});
                      full.section_count = 7;
                      image = imgbuild::build(full);
                      const uint32_t type = SECTION_TYPE_SIGNATURE;
                      // Plants the signature type where a seventh entry would start, in reserved2;
                      // the expected kUnsigned shows that the search never reads it.
                      std::memcpy(image.data() + trailer(image) + offsetof(image_tail, reserved2), &type, 4);
                  },
                  kUnsigned},
        VerifyRow{"count_1000_with_the_signature_in_entry_6",
                  [](Bytes &image) {
                      imgbuild::Image five = sample_image();
                      // Four dummies plus the block table leave one slot, which sign fills with
                      // the signature as the sixth entry.
                      five.sections_before.assign(4, section_entry{0x42, 0, 0});
                      image = imgbuild::sign(imgbuild::build(five), kSeed);
                      image_tail tail = tail_of(image);
                      // An oversized count, re-signed so that only the count differs. The expected
                      // success shows the search stops at the directory's slots and still finds
                      // the sixth entry.
                      tail.count = 1000;
                      set_tail(image, tail);
                      imgbuild::resign(image, kSeed);
                  },
                  ""},
        VerifyRow{"signature_ahead_of_the_block_table",
                  [](Bytes &image) { image = signed_first(sample_image(), kSeed); }, ""}),
    [](const ::testing::TestParamInfo<VerifyRow> &param) { return std::string(param.param.name); });

TEST(SignImage, RefusesAFullOrNegativeDirectory)
{
    imgbuild::Image six = sample_image();
    // Five dummies plus the block table fill every slot, so sign has nowhere to append and throws;
    // a negative count is refused the same way.
    six.sections_before.assign(5, section_entry{0x42, 0, 0});
    EXPECT_THROW(imgbuild::sign(imgbuild::build(six), kSeed), std::invalid_argument);
    imgbuild::Image negative = sample_image();
    negative.section_count = -1;
    EXPECT_THROW(imgbuild::sign(imgbuild::build(negative), kSeed), std::invalid_argument);
}

TEST(SignImage, MovesNoExistingOffset)
{
    // Checks that sign puts the 64 bytes where the old trailer began, moves the trailer by exactly
    // 64, copies entry 0 unchanged and adds the signature as entry 1.
    const Bytes plain = imgbuild::build(sample_image());
    const Bytes signed_image = imgbuild::sign(plain, kSeed);
    ASSERT_EQ(plain.size() + IMAGE_SIGNATURE_LEN, signed_image.size());
    EXPECT_TRUE(
        std::equal(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(trailer(plain)), signed_image.begin()));
    image_tail before = tail_of(plain), after = tail_of(signed_image);
    EXPECT_EQ(before.count + 1, after.count);
    EXPECT_EQ(0, std::memcmp(&before.sections[0], &after.sections[0], sizeof before.sections[0]));
    EXPECT_EQ(SECTION_TYPE_SIGNATURE, after.sections[1].type);
    // The signature's offset equals the old trailer position, so every earlier byte and offset
    // keeps its place.
    EXPECT_EQ(trailer(plain), after.sections[1].offset);
    EXPECT_EQ(IMAGE_SIGNATURE_LEN, after.sections[1].len);
}

// ---------------------------------------------------------------------------
// The dispatcher with and without a device key

class KeyedDispatcher : public ::testing::Test
{
protected:
    // Members initialize in declaration order: dir exists before key_path is formed, and saved
    // captures the global before the constructor changes it.
    TempDir dir;
    std::string key_path = dir / "ed25519.pub";
    const char *saved = device_key_path;

    // device_key_path points into key_path's buffer, which lives as long as the fixture; the
    // destructor restores the saved value so later tests see the original path.
    KeyedDispatcher() { device_key_path = key_path.c_str(); }
    ~KeyedDispatcher() override { device_key_path = saved; }

    // The image is taken by value so that head's pointers into it stay valid for the whole call.
    // Unlike expect_check, the trailer is given through head.tail, and pf_image_update receives a
    // null second argument.
    static Checked apply(Bytes image)
    {
        image_head head;
        std::memset(&head, 0, sizeof head);
        head.data = image.data();
        head.len = static_cast<int32_t>(image.size());
        head.tail = static_cast<const image_tail *>(static_cast<const void *>(image.data() + trailer(image)));
        CaptureOutput capture;
        int result = pf_image_update(&head, nullptr);
        capture.stop();
        return {result, capture.all()};
    }
};

struct RefusedRow {
    const char *name;
    std::string key_file;
    std::function<Bytes(const std::string &dir)> image;
    const char *message;
};

void PrintTo(const RefusedRow &row, std::ostream *os)
{
    *os << row.name;
}

// Combines the keyed fixture with a row parameter, so each row gets its own temp dir and key path.
class KeyedRefusal : public KeyedDispatcher, public ::testing::WithParamInterface<RefusedRow>
{
};

// Refused on the signature alone: no directory entry logged, no device
// opened, no file created.
TEST_P(KeyedRefusal, NothingIsHandled)
{
    const RefusedRow &row = GetParam();
    // Each row writes its own key file before the image is applied.
    testutil::write_file(key_path, row.key_file);
    // The image's file block targets this row's temp dir, so the check below sees any file the run
    // creates.
    Checked c = apply(row.image(dir.path()));
    EXPECT_EQ(-1, c.result);
    ASSERT_EQ(1u, testutil::lines(c.out).size()) << c.out;
    EXPECT_EQ(0u, c.out.rfind("error of image: ", 0)) << c.out;
    EXPECT_TRUE(contains(c.out, row.message)) << c.out;
    EXPECT_FALSE(testutil::exists(dir / "installed"));
}

INSTANTIATE_TEST_SUITE_P(
    Images, KeyedRefusal,
    ::testing::Values(
        RefusedRow{"tampered", kKeyHex + "\n",
                   [](const std::string &d) {
                       Bytes image = imgbuild::sign(imgbuild::build(sample_image(d)), kSeed);
                       // Flips the high bit of byte 5, inside the flash block's data.
                       image[5] ^= 0x80; // in the flash block's data
                       return image;
                   },
                   kDoesNotVerify},
        RefusedRow{"unsigned", kKeyHex + "\n", [](const std::string &d) { return imgbuild::build(sample_image(d)); },
                   kUnsigned},
        RefusedRow{"another_key", kKeyHex + "\n",
                   [](const std::string &d) { return imgbuild::sign(imgbuild::build(sample_image(d)), kOtherSeed); },
                   kDoesNotVerify},
        RefusedRow{"malformed_key_file", kKeyHex.substr(1) + "\n",
                   [](const std::string &d) { return imgbuild::sign(imgbuild::build(sample_image(d)), kSeed); },
                   "is malformed"}),
    [](const ::testing::TestParamInfo<RefusedRow> &param) { return std::string(param.param.name); });

TEST_F(KeyedDispatcher, SignedImageIsApplied)
{
    // A key with no line end, which the parser accepts.
    testutil::write_file(key_path, kKeyHex);
    imgbuild::Image image;
    // Only a file-set block, so the run touches no device and the installed file proves the block
    // ran.
    image.blocks = {imgbuild::files("set", {FileItem{dir / "installed", FILE_ENTRY_WRITE, {'n', 'e', 'w'}}})};
    Checked c = apply(imgbuild::sign(imgbuild::build(image), kSeed));
    EXPECT_EQ(0, c.result) << c.out;
    EXPECT_FALSE(contains(c.out, "error of image")) << c.out;
    EXPECT_EQ("new", testutil::read_file(dir / "installed"));
}

// The run's log holds the mapping's address; it differs between copies.
std::string without_addresses(const std::string &out)
{
    // Masks the hex address, together with the non-blank text after "---", that follows "baseaddr
    // = " in the log.
    static const std::regex address("baseaddr = [0-9a-f]+---\\S+");
    return std::regex_replace(out, address, "baseaddr = ADDRESS");
}

TEST_F(KeyedDispatcher, WithoutKeyFileSignedImagesRunAsUnsignedOnes)
{
    // no key file at key_path; file sets and a skipped block: the run gets to its end
    imgbuild::Image image;
    image.blocks = {imgbuild::files("set", {FileItem{dir / "installed", FILE_ENTRY_WRITE, {'n', 'e', 'w'}}}),
                    imgbuild::skipped("boot")};
    auto run = [&](const Bytes &bytes) {
        // Removed before each run, so every run must create the file again for the read below to
        // pass.
        testutil::remove_tree(dir / "installed");
        Checked c = apply(bytes);
        EXPECT_EQ(0, c.result) << c.out;
        EXPECT_EQ("new", testutil::read_file(dir / "installed"));
        return without_addresses(c.out);
    };
    const std::string plain = run(imgbuild::build(image));
    // The unsigned run's log holds the directory line for the block table, type 1111.
    EXPECT_TRUE(contains(plain, "type = 1111 offset= ")) << plain;

    // signature entry after the table's: the search stops before it
    EXPECT_EQ(plain, run(imgbuild::sign(imgbuild::build(image), kSeed)));
    EXPECT_EQ(plain, run(imgbuild::sign(imgbuild::build(image), kOtherSeed)));

    // signature entry first: one more directory line, nothing else
    Bytes first = signed_first(image, kSeed);
    // The signature section's offset, which becomes the extra directory line; "len = 40" is 64 in
    // hex.
    const uint32_t at = tail_of(first).sections[0].offset;
    char line[64];
    std::snprintf(line, sizeof line, "type = 2519 offset= %x len = 40\n", at);
    EXPECT_EQ(line + plain, run(first));
}

// ---------------------------------------------------------------------------
// Another tool signs: the openssl command line, from the seed alone

bool on_path(const std::string &program)
{
    const char *path = std::getenv("PATH");
    // Falls back to a fixed list when PATH is unset.
    std::string dirs = path ? path : "/usr/bin:/bin";
    // Using <= lets the last component be checked. With "/usr/bin:/bin" it tries /usr/bin/openssl,
    // then /bin/openssl, then start becomes size + 1 and the loop ends.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Runs a shell script in dir (set -e), without the pause library the unit
// tests are started with; the exit status, and its output in *log. Started
// with posix_spawn: under qemu-arm a forked child crashes.
int run_script(const std::string &dir, const std::string &script, const std::vector<std::string> &env, std::string *log)
{
    // Each call truncates the same log file, so the log of a later script replaces the earlier
    // one.
    const std::string log_path = dir + "/script.log";
    std::vector<std::string> vars;
    // Copies the environment without LD_PRELOAD, then appends the caller's extra variables.
    for (char **e = environ; *e; e++)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            vars.push_back(*e);
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char *> envp;
    // envp points into the strings held by vars, so vars must outlive posix_spawn.
    for (std::string &v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    // Mutable copies, because argv needs char* and not const char*.
    std::string program = "/bin/sh", name = "sh", flags = "-ec", text = script;
    char *argv[] = {name.data(), flags.data(), text.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The _np action is a glibc extension; it runs the script with dir as its working directory.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // Descriptor 1 goes to the log and 2 is duplicated onto it, so both streams land in one file.
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // On a failed spawn or wait, -1 is returned and *log is left as it was.
    if (spawned != 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    *log = testutil::read_file(log_path);
    // Follows shell convention: the exit code, or 128 plus the signal number for a killed script.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The recipe of docs/images-and-signing.md ("Signing with another tool"): the
// digest of the image without the 64 signature bytes at OFF, signed with pure
// Ed25519, written into those bytes.
const char kOpensslRecipe[] = "{ head -c \"$OFF\" image.bin; tail -c +\"$((OFF + 65))\" image.bin; } |\n"
                              "  openssl dgst -sha512 -binary > digest.bin\n"
                              "openssl pkeyutl -sign -rawin -inkey key.pem -in digest.bin -out sig.bin\n"
                              "dd if=sig.bin of=image.bin bs=1 seek=\"$OFF\" conv=notrunc status=none\n";

TEST(AnotherSigner, OpensslSignatureVerifiesOnTheDevice)
{
    // Reported as skipped, not failed, on hosts without openssl.
    if (!on_path("openssl"))
        GTEST_SKIP() << "the openssl command is not installed";
    TempDir dir;
    // A seed that no other signer in this file uses as the device key.
    const imgbuild::Seed seed = imgbuild::test_seed(3);

    // The section is placed by hand: 64 bytes before the trailer, one more
    // directory entry.
    const Bytes plain = imgbuild::build(sample_image());
    // The signature goes where the old trailer began, the same place sign would put it.
    const uint32_t off = static_cast<uint32_t>(trailer(plain));
    Bytes image(plain.begin(), plain.begin() + off);
    // Zero bytes are enough, because the digest skips this region.
    image.resize(off + IMAGE_SIGNATURE_LEN, 0);
    image_tail tail = tail_of(plain);
    // Appends the entry after the existing ones, matching sign's entry order.
    tail.sections[tail.count++] = section_entry{SECTION_TYPE_SIGNATURE, off, IMAGE_SIGNATURE_LEN};
    // Grows the image by one trailer, so trailer(image) now falls just after the signature.
    image.resize(image.size() + IMAGE_TAIL_LEN);
    set_tail(image, tail);
    testutil::write_bytes(dir / "image.bin", image);

    // PKCS#8 private key: the fixed DER header, then the 32-byte seed.
    const uint8_t header[16] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    // A DER private key file: the fixed header followed by the raw seed.
    Bytes der(sizeof header + seed.size());
    std::memcpy(der.data(), header, sizeof header);
    std::memcpy(der.data() + sizeof header, seed.data(), seed.size());
    testutil::write_bytes(dir / "key.der", der);

    std::string log;
    // Converts the key to PEM for signing and writes the public key in DER, to compare below.
    ASSERT_EQ(0, run_script(dir.path(),
                            "openssl pkey -inform DER -in key.der -out key.pem\n"
                            "openssl pkey -in key.pem -pubout -outform DER -out pub.der\n",
                            {}, &log))
        << log;
    // OFF is passed through the environment, where the recipe reads it.
    ASSERT_EQ(0, run_script(dir.path(), kOpensslRecipe, {"OFF=" + std::to_string(off)}, &log)) << log;

    // The device key as openssl derives it from the seed.
    const Bytes pub_der = testutil::read_bytes(dir / "pub.der");
    ASSERT_GE(pub_der.size(), 32u);
    imgbuild::PublicKey key;
    // The raw 32-byte public key sits at the end of the DER encoding.
    std::copy(pub_der.end() - 32, pub_der.end(), key.begin());
    // Checks that openssl derives the same public key from the seed as the builder does.
    EXPECT_EQ(imgbuild::key_hex(imgbuild::public_key(seed)), imgbuild::key_hex(key));

    const Bytes signed_by_openssl = testutil::read_bytes(dir / "image.bin");
    Checked c = verify(signed_by_openssl, key);
    EXPECT_EQ(0, c.result) << c.out;
    EXPECT_EQ("", c.out);
    // Ed25519 is deterministic: both producers write the same bytes.
    EXPECT_TRUE(signed_by_openssl == imgbuild::sign(plain, seed));
}

} // namespace

#endif // UPDATER_SIGNATURES
