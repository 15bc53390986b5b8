// image_pack as a user runs it: making a key pair, building a signed image
// with or without a manifest, inspecting and checking signatures, refusing malformed key files and wrong
// usage with the right exit status.
#include "image_builder.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using testutil::contains;

using imgbuild::Bytes;
using testutil::TempDir;

namespace
{

struct Ran {
    int exit = -1;
    std::string out, err;
};

std::ostream &operator<<(std::ostream &os, const Ran &r)
{
    return os << "exit " << r.exit << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

// Runs image_pack with these arguments in dir (umask 022).
Ran pack(const TempDir &dir, const std::vector<std::string> &args)
{
    const std::string out_path = dir / ".out", err_path = dir / ".err";
    std::vector<std::string> argv{IMAGE_PACK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::SpawnOptions options;
    options.dir = dir.path();
    options.umask = 022;
    const pid_t pid = testutil::spawn(argv, out_path, err_path, options);
    Ran r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.exit = WEXITSTATUS(status);
    r.out = testutil::read_file(out_path);
    r.err = testutil::read_file(err_path);
    return r;
}

const char kDescription[] = "flash  /dev/mtd0  offset=0x20000  random=5:3000\n"
                            "skip   bootloader\n"
                            "files  settings\n"
                            "  write   /mnt/mtd/etc/motd  text=signed by image_pack\n"
                            "  remove  /mnt/mtd/old.bin\n";

// The 32 bytes a well-formed key file names.
std::array<uint8_t, 32> key_bytes(const std::string &text)
{
    std::array<uint8_t, 32> key{};
    for (size_t k = 0; k < key.size(); k++)
        key[k] = static_cast<uint8_t>(std::stoul(text.substr(2 * k, 2), nullptr, 16));
    return key;
}

bool lowercase_hex_line(const std::string &text)
{
    if (text.size() != 65 || text[64] != '\n')
        return false;
    for (size_t k = 0; k < 64; k++)
        if (!((text[k] >= '0' && text[k] <= '9') || (text[k] >= 'a' && text[k] <= 'f')))
            return false;
    return true;
}

// A folder with key pairs "dev" and "other", the description, an unsigned
// and a signed image of it.
class ImagePack : public ::testing::Test
{
protected:
    TempDir dir;

    void SetUp() override
    {
        testutil::write_file(dir / "image.txt", kDescription);
        for (const char *name : {"dev", "other"}) {
            Ran r = pack(dir, {"--keygen", name});
            ASSERT_EQ(0, r.exit) << r;
        }
        Ran u = pack(dir, {"-o", "unsigned.bin", "image.txt"});
        ASSERT_EQ(0, u.exit) << u;
        Ran s = pack(dir, {"-o", "signed.bin", "--sign", "dev.key", "image.txt"});
        ASSERT_EQ(0, s.exit) << s;
    }
};

TEST_F(ImagePack, KeygenWritesASecretAndItsPublicKey)
{
    const std::string secret = testutil::read_file(dir / "dev.key"), pub = testutil::read_file(dir / "dev.pub");
    EXPECT_TRUE(lowercase_hex_line(secret)) << secret;
    EXPECT_TRUE(lowercase_hex_line(pub)) << pub;
    EXPECT_EQ(0600u, testutil::file_mode(dir / "dev.key"));
    EXPECT_EQ(0644u, testutil::file_mode(dir / "dev.pub"));
    EXPECT_EQ(imgbuild::key_hex(imgbuild::public_key(key_bytes(secret))) + "\n", pub);
    EXPECT_NE(secret, testutil::read_file(dir / "other.key"));

    // an existing pair is never replaced
    Ran again = pack(dir, {"--keygen", "dev"});
    EXPECT_EQ(1, again.exit) << again;
    EXPECT_TRUE(contains(again.err, "dev.key: exists")) << again;
    EXPECT_EQ(secret, testutil::read_file(dir / "dev.key"));
    EXPECT_EQ(pub, testutil::read_file(dir / "dev.pub"));
}

TEST_F(ImagePack, SignedImageIsTheBuildersSignatureOfTheUnsignedOne)
{
    const Bytes plain = testutil::read_bytes(dir / "unsigned.bin");
    const Bytes signed_image = testutil::read_bytes(dir / "signed.bin");
    const imgbuild::Seed seed = key_bytes(testutil::read_file(dir / "dev.key"));
    EXPECT_TRUE(imgbuild::sign(plain, seed) == signed_image);
}

TEST_F(ImagePack, InspectShowsAndChecksTheSignature)
{
    const Bytes image = testutil::read_bytes(dir / "signed.bin");
    const uint32_t at = static_cast<uint32_t>(image.size() - IMAGE_TAIL_LEN - 64);
    char section[256];
    std::snprintf(section, sizeof section, "  section 1: type 0x2519 offset 0x%x len 0x40 (signature)\n", at);
    std::snprintf(section + strlen(section), sizeof section - strlen(section),
                  "signature: section 1 offset 0x%x len 0x40\n", at);
    std::array<uint8_t, 32> halves[2];
    std::memcpy(halves[0].data(), image.data() + at, 32);
    std::memcpy(halves[1].data(), image.data() + at + 32, 32);
    const std::string signature = "  " + imgbuild::key_hex(halves[0]) + imgbuild::key_hex(halves[1]) + "\n";

    Ran shown = pack(dir, {"--inspect", "signed.bin"});
    EXPECT_EQ(0, shown.exit) << shown;
    EXPECT_TRUE(contains(shown.out, section + signature)) << shown;
    EXPECT_TRUE(contains(shown.out, "block 2: files settings")) << shown;
    EXPECT_FALSE(contains(shown.out, "verif")) << shown;

    Ran good = pack(dir, {"--inspect", "signed.bin", "--key", "dev.pub"});
    EXPECT_EQ(0, good.exit) << good;
    EXPECT_TRUE(contains(good.out, section + signature + "signature: verifies\n")) << good;
    EXPECT_EQ("", good.err);
}

// "compatible" and "version" lines add the manifest ahead of the signature;
// --inspect shows it, and --key reads a device key file of several keys.
TEST_F(ImagePack, ManifestLinesAndRotationKeyFile)
{
    testutil::write_file(dir / "made.txt", std::string("compatible board-a\nversion 42\n") + kDescription);
    Ran made = pack(dir, {"-o", "made.bin", "--sign", "dev.key", "made.txt"});
    ASSERT_EQ(0, made.exit) << made;
    EXPECT_TRUE(contains(made.out, ", made for board-a, version 42, signed for public key ")) << made;
    const Bytes plain = testutil::read_bytes(dir / "unsigned.bin");
    const imgbuild::Seed seed = key_bytes(testutil::read_file(dir / "dev.key"));
    EXPECT_TRUE(imgbuild::sign(imgbuild::add_manifest(plain, "board-a", 42), seed) ==
                testutil::read_bytes(dir / "made.bin"));

    char shown[160];
    std::snprintf(shown, sizeof shown, "manifest: section 1 offset 0x%zx: made for board-a, version 42\n",
                  plain.size() - IMAGE_TAIL_LEN);
    testutil::write_file(dir / "device.pub", "# new key\n" + testutil::read_file(dir / "other.pub") + "\n# old key\n" +
                                                 testutil::read_file(dir / "dev.pub"));
    Ran both = pack(dir, {"--inspect", "made.bin", "--key", "device.pub"});
    EXPECT_EQ(0, both.exit) << both;
    EXPECT_TRUE(contains(both.out, "(manifest)\n")) << both;
    EXPECT_TRUE(contains(both.out, "signature: key 2 of 2\nsignature: verifies\n" + std::string(shown))) << both;

    Ran plain_shown = pack(dir, {"--inspect", "signed.bin"});
    EXPECT_TRUE(contains(plain_shown.out, "manifest: none")) << plain_shown;
}

TEST_F(ImagePack, ManifestLineErrors)
{
    struct Case {
        const char *name;
        const char *lines;
        const char *says;
    };
    const Case cases[] = {
        {"compatible alone", "compatible board-a\n", "a manifest needs both"},
        {"version alone", "version 3\n", "a manifest needs both"},
        {"negative version", "compatible b\nversion -3\n", "not a decimal number below 2^64"},
        {"version 2^64", "compatible b\nversion 18446744073709551616\n", "not a decimal number below 2^64"},
        {"two words", "compatible board a\nversion 3\n", "compatible takes one word"},
        {"64 bytes", "version 3\ncompatible aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
         "compatible longer than 63 characters"},
        {"second version", "compatible b\nversion 3\nversion 4\n", "a second version line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::write_file(dir / "bad.txt", std::string(c.lines) + kDescription);
        Ran r = pack(dir, {"-o", "bad.bin", "bad.txt"});
        EXPECT_EQ(1, r.exit) << r;
        EXPECT_TRUE(contains(r.err, c.says)) << r;
    }
}

struct CheckRow {
    const char *name;
    std::function<void(const TempDir &)> prepare; // makes image.bin
    const char *key;
    int exit;
    const char *says;
};

void PrintTo(const CheckRow &row, std::ostream *os)
{
    *os << row.name;
}

class ImagePackCheck : public ImagePack, public ::testing::WithParamInterface<CheckRow>
{
};

TEST_P(ImagePackCheck, ExitStatusAndVerdict)
{
    const CheckRow &row = GetParam();
    row.prepare(dir);
    std::vector<std::string> args = {"--inspect", "image.bin"};
    if (row.key[0] != '\0')
        args.insert(args.end(), {"--key", row.key});
    Ran r = pack(dir, args);
    EXPECT_EQ(row.exit, r.exit) << r;
    EXPECT_TRUE(contains(r.out, row.says)) << r;
}

void copy_of(const TempDir &dir, const char *from, const std::function<void(Bytes &)> &change = nullptr)
{
    Bytes image = testutil::read_bytes(dir / from);
    if (change)
        change(image);
    testutil::write_bytes(dir / "image.bin", image);
}

INSTANTIATE_TEST_SUITE_P(
    Images, ImagePackCheck,
    ::testing::Values(CheckRow{"signed", [](const TempDir &d) { copy_of(d, "signed.bin"); }, "dev.pub", 0,
                               "signature: verifies\n"},
                      CheckRow{"another_key", [](const TempDir &d) { copy_of(d, "signed.bin"); }, "other.pub", 1,
                               "signature: does NOT verify (signed with another key, or changed after signing)\n"},
                      CheckRow{"changed_after_signing",
                               [](const TempDir &d) { copy_of(d, "signed.bin", [](Bytes &b) { b[100] ^= 1; }); },
                               "dev.pub", 1, "signature: does NOT verify ("},
                      CheckRow{"unsigned", [](const TempDir &d) { copy_of(d, "unsigned.bin"); }, "", 0,
                               "signature: none, the image is unsigned\n"},
                      CheckRow{"unsigned_with_key", [](const TempDir &d) { copy_of(d, "unsigned.bin"); }, "dev.pub", 1,
                               "signature: does NOT verify (the image is unsigned)\n"},
                      CheckRow{"length_63",
                               [](const TempDir &d) {
                                   copy_of(d, "signed.bin", [](Bytes &b) {
                                       b[b.size() - IMAGE_TAIL_LEN + offsetof(image_tail, sections) + 12 + 8] = 63;
                                   });
                               },
                               "dev.pub", 1, "signature: does NOT verify (section 1 has length 63, not 64)\n"}),
    [](const ::testing::TestParamInfo<CheckRow> &param) { return std::string(param.param.name); });

struct KeyFileRow {
    const char *name;
    std::function<void(const std::string &path)> make;
    const char *says;
};

void PrintTo(const KeyFileRow &row, std::ostream *os)
{
    *os << row.name;
}

class ImagePackKeyFile : public ImagePack, public ::testing::WithParamInterface<KeyFileRow>
{
};

// Key files are read as the device reads its key; a bad one stops both
// signing and checking, naming the file.
TEST_P(ImagePackKeyFile, IsRefused)
{
    const KeyFileRow &row = GetParam();
    const std::string key = dir / "bad.key";
    row.make(key);
    const std::string named = "image_pack: " + key + ": ";

    Ran sign = pack(dir, {"-o", "out.bin", "--sign", key, "image.txt"});
    EXPECT_EQ(1, sign.exit) << sign;
    EXPECT_TRUE(contains(sign.err, named + row.says)) << sign;
    EXPECT_FALSE(testutil::exists(dir / "out.bin"));

    Ran check = pack(dir, {"--inspect", "signed.bin", "--key", key});
    EXPECT_EQ(1, check.exit) << check;
    EXPECT_TRUE(contains(check.err, named + row.says)) << check;
    EXPECT_FALSE(contains(check.out, "verifies")) << check;
}

std::string hex64()
{
    return std::string(64, 'a');
}

INSTANTIATE_TEST_SUITE_P(
    Files, ImagePackKeyFile,
    ::testing::Values(
        KeyFileRow{"missing", [](const std::string &) {}, "cannot open: No such file or directory"},
        KeyFileRow{"directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }, "cannot read: Is a directory"},
        KeyFileRow{"digits_63", [](const std::string &p) { testutil::write_file(p, hex64().substr(1)); },
                   "malformed key file"},
        // a signing key holds one line; --inspect reads a device key file, one key per line
        KeyFileRow{"second_line_not_a_key",
                   [](const std::string &p) { testutil::write_file(p, hex64() + "\n" + hex64().substr(1) + "\n"); },
                   "malformed key file"},
        KeyFileRow{"non_hex", [](const std::string &p) { testutil::write_file(p, "z" + hex64().substr(1)); },
                   "malformed key file"}),
    [](const ::testing::TestParamInfo<KeyFileRow> &param) { return std::string(param.param.name); });

struct UsageRow {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const UsageRow &row, std::ostream *os)
{
    *os << row.name;
}

class ImagePackUsage : public ::testing::TestWithParam<UsageRow>
{
};

TEST_P(ImagePackUsage, GoesToStderrWithExitTwo)
{
    TempDir dir;
    Ran r = pack(dir, GetParam().args);
    EXPECT_EQ(2, r.exit) << r;
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(contains(r.err, "usage: image_pack")) << r;
}

INSTANTIATE_TEST_SUITE_P(Wrong, ImagePackUsage,
                         ::testing::Values(UsageRow{"nothing", {}}, UsageRow{"unknown_option", {"--sing", "dev.key"}},
                                           UsageRow{"keygen_without_name", {"--keygen"}},
                                           UsageRow{"inspect_with_sign", {"--inspect", "a.bin", "--sign", "dev.key"}},
                                           UsageRow{"sign_without_output", {"--sign", "dev.key", "image.txt"}},
                                           UsageRow{"output_without_description", {"-o", "out.bin"}},
                                           UsageRow{"key_while_building",
                                                    {"-o", "out.bin", "--key", "dev.pub", "image.txt"}}),
                         [](const ::testing::TestParamInfo<UsageRow> &param) { return std::string(param.param.name); });

TEST(ImagePackHelp, GoesToStdoutWithExitZero)
{
    TempDir dir;
    Ran r = pack(dir, {"--help"});
    EXPECT_EQ(0, r.exit) << r;
    EXPECT_EQ("", r.err);
    for (const char *form :
         {"-o OUT [--sign NAME.key] DESCRIPTION", "--keygen NAME", "--inspect IMAGE [--key NAME.pub]"})
        EXPECT_TRUE(contains(r.out, form)) << r;
}

} // namespace
