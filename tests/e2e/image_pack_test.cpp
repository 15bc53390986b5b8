// image_pack as a user runs it: making a key pair, building a signed image
// with or without a manifest, inspecting and checking signatures, refusing malformed key files and wrong
// usage with the right exit status; writing streams and inspecting them,
// whole and damaged.
#include "image_builder.h"
#include "image_stream.h"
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

// What one run of image_pack left behind: exit stays -1 unless the program exited normally, and
// out and err hold what was read back from each stream's file.
struct Ran {
    int exit = -1;
    std::string out, err;
};

// Gives gtest failure messages the exit status and both streams in full.
std::ostream &operator<<(std::ostream &os, const Ran &r)
{
    return os << "exit " << r.exit << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

// Runs image_pack with these arguments in dir (umask 022).
Ran pack(const TempDir &dir, const std::vector<std::string> &args)
{
    // Both streams go to files in dir whose names begin with a dot; they are read back once the
    // child is done.
    const std::string out_path = dir / ".out", err_path = dir / ".err";
    std::vector<std::string> argv{IMAGE_PACK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::SpawnOptions options;
    options.dir = dir.path();
    options.umask = 022;
    // The child runs in dir, so relative names in args such as "dev.key" or "image.txt" are looked
    // up there.
    const pid_t pid = testutil::spawn(argv, out_path, err_path, options);
    Ran r;
    int status = 0;
    // A failed spawn, a failed wait or a death by signal all leave exit at -1, which no test
    // expects.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.exit = WEXITSTATUS(status);
    r.out = testutil::read_file(out_path);
    r.err = testutil::read_file(err_path);
    return r;
}

// A flash block of 3000 seeded random bytes at offset 0x20000, a skip block, and a files block of
// one write and one remove. --inspect numbers them 0, 1 and 2.
const char kDescription[] = "flash  /dev/mtd0  offset=0x20000  random=5:3000\n"
                            "skip   bootloader\n"
                            "files  settings\n"
                            "  write   /mnt/mtd/etc/motd  text=signed by image_pack\n"
                            "  remove  /mnt/mtd/old.bin\n";

// The 32 bytes a well-formed key file names.
std::array<uint8_t, 32> key_bytes(const std::string &text)
{
    // Reads the first 64 characters as 32 two-digit hex bytes. std::stoul throws on a pair that is
    // not hex, so only key files the tool wrote are passed here.
    std::array<uint8_t, 32> key{};
    for (size_t k = 0; k < key.size(); k++)
        key[k] = static_cast<uint8_t>(std::stoul(text.substr(2 * k, 2), nullptr, 16));
    return key;
}

// Exactly 64 digits 0-9 or a-f, then a newline: 65 characters, with uppercase refused.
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
    // Every test gets its own fresh folder.
    TempDir dir;

    // Makes the two key pairs, then an unsigned and a dev-signed build of the same description.
    // Any failing step stops the test before its body runs.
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
    // Under the 022 umask the secret comes out 0600 and the public file 0644.
    EXPECT_EQ(0600u, testutil::file_mode(dir / "dev.key"));
    EXPECT_EQ(0644u, testutil::file_mode(dir / "dev.pub"));
    // The public file must be exactly the builder's hex of the public key derived from the secret,
    // so the tool and imgbuild agree on both the derivation and the text form.
    EXPECT_EQ(imgbuild::key_hex(imgbuild::public_key(key_bytes(secret))) + "\n", pub);
    // Two keygen runs give different secrets.
    EXPECT_NE(secret, testutil::read_file(dir / "other.key"));

    // an existing pair is never replaced
    Ran again = pack(dir, {"--keygen", "dev"});
    // Asking again for an existing name fails with exit 1 and leaves both files byte for byte as
    // they were.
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
    // Signing the unsigned build with dev's seed in the builder must give the tool's signed file
    // byte for byte.
    EXPECT_TRUE(imgbuild::sign(plain, seed) == signed_image);
}

TEST_F(ImagePack, InspectShowsAndChecksTheSignature)
{
    const Bytes image = testutil::read_bytes(dir / "signed.bin");
    // The signature section is the 64 bytes right before the tail at the image's end: at = size -
    // IMAGE_TAIL_LEN - 64.
    const uint32_t at = static_cast<uint32_t>(image.size() - IMAGE_TAIL_LEN - 64);
    char section[256];
    // Writes the expected section listing and then the signature summary line into the same
    // buffer, one after the other.
    std::snprintf(section, sizeof section, "  section 1: type 0x2519 offset 0x%x len 0x40 (signature)\n", at);
    std::snprintf(section + strlen(section), sizeof section - strlen(section),
                  "signature: section 1 offset 0x%x len 0x40\n", at);
    std::array<uint8_t, 32> halves[2];
    // key_hex takes 32 bytes, so the 64-byte signature is printed as two halves joined into one
    // indented line.
    std::memcpy(halves[0].data(), image.data() + at, 32);
    std::memcpy(halves[1].data(), image.data() + at + 32, 32);
    const std::string signature = "  " + imgbuild::key_hex(halves[0]) + imgbuild::key_hex(halves[1]) + "\n";

    Ran shown = pack(dir, {"--inspect", "signed.bin"});
    EXPECT_EQ(0, shown.exit) << shown;
    EXPECT_TRUE(contains(shown.out, section + signature)) << shown;
    EXPECT_TRUE(contains(shown.out, "block 2: files settings")) << shown;
    // Without --key nothing is verified, so no "verif" text appears at all.
    EXPECT_FALSE(contains(shown.out, "verif")) << shown;

    Ran good = pack(dir, {"--inspect", "signed.bin", "--key", "dev.pub"});
    EXPECT_EQ(0, good.exit) << good;
    // With the right key, the verdict follows the signature line directly and stderr stays empty.
    EXPECT_TRUE(contains(good.out, section + signature + "signature: verifies\n")) << good;
    EXPECT_EQ("", good.err);
}

// "compatible" and "version" lines add the manifest ahead of the signature;
// --inspect shows it, and --key reads a device key file of several keys.
TEST_F(ImagePack, ManifestLinesAndRotationKeyFile)
{
    // The manifest lines go ahead of the same description used for unsigned.bin.
    testutil::write_file(dir / "made.txt", std::string("compatible board-a\nversion 42\n") + kDescription);
    Ran made = pack(dir, {"-o", "made.bin", "--sign", "dev.key", "made.txt"});
    ASSERT_EQ(0, made.exit) << made;
    EXPECT_TRUE(contains(made.out, ", made for board-a, version 42, signed for public key ")) << made;
    const Bytes plain = testutil::read_bytes(dir / "unsigned.bin");
    const imgbuild::Seed seed = key_bytes(testutil::read_file(dir / "dev.key"));
    // Adding the manifest to the unsigned build and then signing must give made.bin exactly.
    EXPECT_TRUE(imgbuild::sign(imgbuild::add_manifest(plain, "board-a", 42), seed) ==
                testutil::read_bytes(dir / "made.bin"));

    char shown[160];
    // The manifest section begins where the unsigned image's tail began, at plain.size() -
    // IMAGE_TAIL_LEN.
    std::snprintf(shown, sizeof shown, "manifest: section 1 offset 0x%zx: made for board-a, version 42\n",
                  plain.size() - IMAGE_TAIL_LEN);
    // A device key file with comment lines, other's key first and dev's second, so the match is
    // reported as key 2 of 2.
    testutil::write_file(dir / "device.pub", "# new key\n" + testutil::read_file(dir / "other.pub") + "\n# old key\n" +
                                                 testutil::read_file(dir / "dev.pub"));
    Ran both = pack(dir, {"--inspect", "made.bin", "--key", "device.pub"});
    EXPECT_EQ(0, both.exit) << both;
    EXPECT_TRUE(contains(both.out, "(manifest)\n")) << both;
    // The key number, the verdict and the manifest line must come in this order.
    EXPECT_TRUE(contains(both.out, "signature: key 2 of 2\nsignature: verifies\n" + std::string(shown))) << both;

    Ran plain_shown = pack(dir, {"--inspect", "signed.bin"});
    // An image built without those lines reports no manifest.
    EXPECT_TRUE(contains(plain_shown.out, "manifest: none")) << plain_shown;
}

TEST_F(ImagePack, ManifestLineErrors)
{
    struct Case {
        const char *name;
        const char *lines;
        const char *says;
    };
    // Each case's lines go ahead of the good description, and every case must fail the build with
    // exit 1 and name the fault on stderr. The 64-character word is one over the limit of 63, and
    // 18446744073709551616 is 2^64 itself.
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

// One --inspect run: prepare writes image.bin into the fixture's folder, an empty key leaves out
// --key, and says is text stdout must contain.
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

// Takes the ImagePack fixture, so the key pairs and both images exist before prepare runs.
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

// Writes the bytes of from as image.bin, after applying change if one is given; from itself stays
// as it was.
void copy_of(const TempDir &dir, const char *from, const std::function<void(Bytes &)> &change = nullptr)
{
    Bytes image = testutil::read_bytes(dir / from);
    if (change)
        change(image);
    testutil::write_bytes(dir / "image.bin", image);
}

// Every failed verdict gives exit 1. An unsigned image with no key given passes with exit 0. One
// bit flipped at byte 100 of the signed image breaks its signature.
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
                                       // Points into the tail's section table, 12 bytes in and
                                       // then 8 more, and sets that byte to 63, which inspect
                                       // reports as section 1's length.
                                       b[b.size() - IMAGE_TAIL_LEN + offsetof(image_tail, sections) + 12 + 8] = 63;
                                   });
                               },
                               "dev.pub", 1, "signature: does NOT verify (section 1 has length 63, not 64)\n"}),
    [](const ::testing::TestParamInfo<CheckRow> &param) { return std::string(param.param.name); });

// One bad key file: make creates it (or nothing) at path, and says is the text that follows the
// file's name in the error.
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
    // The same bad file is given once to --sign and once to --key, and both runs must fail with
    // exit 1.
    row.make(key);
    const std::string named = "image_pack: " + key + ": ";

    Ran sign = pack(dir, {"-o", "out.bin", "--sign", key, "image.txt"});
    EXPECT_EQ(1, sign.exit) << sign;
    EXPECT_TRUE(contains(sign.err, named + row.says)) << sign;
    // A refused signing key leaves no output image behind.
    EXPECT_FALSE(testutil::exists(dir / "out.bin"));

    Ran check = pack(dir, {"--inspect", "signed.bin", "--key", key});
    EXPECT_EQ(1, check.exit) << check;
    EXPECT_TRUE(contains(check.err, named + row.says)) << check;
    // A refused checking key reports no verdict either.
    EXPECT_FALSE(contains(check.out, "verifies")) << check;
}

std::string hex64()
{
    // 64 hex digits, the length of a well-formed key.
    return std::string(64, 'a');
}

// "missing" makes nothing and "directory" puts a folder in the key's place. The other rows write
// one digit short, a valid line followed by a short one, or a leading 'z' that is not hex.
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

// Arguments that image_pack must refuse as wrong usage.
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
    // The folder is empty, so rows naming files that do not exist must still give exit 2, with
    // usage on stderr and nothing on stdout.
    TempDir dir;
    Ran r = pack(dir, GetParam().args);
    EXPECT_EQ(2, r.exit) << r;
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(contains(r.err, "usage: image_pack")) << r;
}

// The chunk rows are refused as sizes: 3000 is not a power of two, 2K and 2M lie outside 4 KiB to
// 1 MiB, 64KB is not an accepted form, and -4K is negative. The level 0 and 23 rows exist only in
// a zstd build.
INSTANTIATE_TEST_SUITE_P(
    Wrong, ImagePackUsage,
    ::testing::Values(UsageRow{"nothing", {}}, UsageRow{"unknown_option", {"--sing", "dev.key"}},
                      UsageRow{"keygen_without_name", {"--keygen"}},
                      UsageRow{"inspect_with_sign", {"--inspect", "a.bin", "--sign", "dev.key"}},
                      UsageRow{"sign_without_output", {"--sign", "dev.key", "image.txt"}},
                      UsageRow{"output_without_description", {"-o", "out.bin"}},
                      UsageRow{"key_while_building", {"-o", "out.bin", "--key", "dev.pub", "image.txt"}},
                      UsageRow{"zstd_without_stream", {"-o", "out.bin", "--zstd", "3", "image.txt"}},
                      UsageRow{"chunk_without_stream", {"-o", "out.bin", "--chunk", "4K", "image.txt"}},
                      UsageRow{"stream_without_output", {"--stream", "image.txt"}},
                      UsageRow{"stream_twice", {"-o", "o", "--stream", "--stream", "image.txt"}},
                      UsageRow{"chunk_3000", {"-o", "o", "--stream", "--chunk", "3000", "i.txt"}},
                      UsageRow{"chunk_2K", {"-o", "o", "--stream", "--chunk", "2K", "i.txt"}},
                      UsageRow{"chunk_2M", {"-o", "o", "--stream", "--chunk", "2M", "i.txt"}},
                      UsageRow{"chunk_text", {"-o", "o", "--stream", "--chunk", "64KB", "i.txt"}},
                      UsageRow{"chunk_negative", {"-o", "o", "--stream", "--chunk", "-4K", "i.txt"}}
#ifdef UPDATER_ZSTD
                      ,
                      UsageRow{"zstd_0", {"-o", "o", "--stream", "--zstd", "0", "i.txt"}},
                      UsageRow{"zstd_23", {"-o", "o", "--stream", "--zstd", "23", "i.txt"}}
#endif
                      ),
    [](const ::testing::TestParamInfo<UsageRow> &param) { return std::string(param.param.name); });

TEST(ImagePackHelp, GoesToStdoutWithExitZero)
{
    TempDir dir;
    // --help prints every form of use on stdout, with exit 0 and nothing on stderr.
    Ran r = pack(dir, {"--help"});
    EXPECT_EQ(0, r.exit) << r;
    EXPECT_EQ("", r.err);
    for (const char *form : {"-o OUT [--sign NAME.key] DESCRIPTION",
                             "-o OUT --stream [--zstd LEVEL] [--chunk SIZE] [--sign NAME.key] DESCRIPTION",
                             "--keygen NAME", "--inspect IMAGE|STREAM [--key NAME.pub]"})
        EXPECT_TRUE(contains(r.out, form)) << r;
}

// ---- streams ----

const char kStreamDescription[] = "compatible board-a\n"
                                  "version 42\n"
                                  "flash  /dev/mtd0  offset=0x20000  random=5:10000\n"
                                  "flash  /dev/mtd1  fill=0xA5:20000\n"
                                  "skip   bootloader\n"
                                  "files  settings\n"
                                  "  write   /mnt/mtd/etc/motd  text=streamed by image_pack\n"
                                  "  remove  /mnt/mtd/old.bin\n";

// The blocks and manifest of kStreamDescription, as the builder takes them.
imgbuild::Stream described_stream()
{
    // Builds in imgbuild terms what kStreamDescription describes. random=5:10000 becomes
    // pattern(10000, 5), and fill=0xA5:20000 becomes 20000 bytes of 0xA5 at the default offset.
    // The write and remove entries keep their order.
    imgbuild::Stream s;
    const std::string motd = "streamed by image_pack";
    s.blocks = {imgbuild::flash("/dev/mtd0", imgbuild::pattern(10000, 5), 0x20000),
                imgbuild::flash("/dev/mtd1", Bytes(20000, 0xA5)), imgbuild::skipped("bootloader"),
                imgbuild::files("settings", {imgbuild::FileItem("/mnt/mtd/etc/motd", FILE_ENTRY_WRITE,
                                                                Bytes(motd.begin(), motd.end())),
                                             imgbuild::FileItem("/mnt/mtd/old.bin", FILE_ENTRY_REMOVE)})};
    // The compatible and version lines become the stream's manifest.
    s.manifest = imgbuild::manifest_bytes("board-a", 42);
    return s;
}

// The ImagePack folder, and streams of kStreamDescription: signed.stream
// (zstd level 3, 4 KiB chunks, signed with dev.key) and raw.stream (raw
// 64 KiB chunks, unsigned).
class ImagePackStream : public ImagePack
{
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so the keys, the description and both images are there as
        // well.
        ImagePack::SetUp();
        testutil::write_file(dir / "stream.txt", kStreamDescription);
        std::vector<std::string> args = {"-o", "signed.stream", "--stream", "--chunk", "4K", "--sign", "dev.key"};
#ifdef UPDATER_ZSTD
        // The level is requested only when zstd is built in; otherwise the stream has only raw
        // chunks.
        args.insert(args.end(), {"--zstd", "3"});
#endif
        args.push_back("stream.txt");
        Ran s = pack(dir, args);
        ASSERT_EQ(0, s.exit) << s;
        // No options besides the output, so this stream uses the tool's defaults.
        Ran r = pack(dir, {"-o", "raw.stream", "--stream", "stream.txt"});
        ASSERT_EQ(0, r.exit) << r;
    }
};

TEST_F(ImagePackStream, WritesTheBuildersStream)
{
    imgbuild::Stream s = described_stream();
    const Bytes raw = testutil::read_bytes(dir / "raw.stream");
    // The builder's defaults must give raw.stream exactly.
    EXPECT_TRUE(imgbuild::build_stream(s) == raw);

    s.chunk_size = 4096;
    s.seed = key_bytes(testutil::read_file(dir / "dev.key"));
#ifdef UPDATER_ZSTD
    s.zstd_level = 3;
#endif
    const Bytes signed_stream = testutil::read_bytes(dir / "signed.stream");
    EXPECT_TRUE(imgbuild::build_stream(s) == signed_stream);
    // Decoding every chunk of the signed stream must give back the data the blocks make, whichever
    // chunks were compressed.
    EXPECT_TRUE(imgbuild::stream_data(s.blocks, nullptr) == imgbuild::stream_data_of(signed_stream));
#ifdef UPDATER_ZSTD
    // compressed where that is shorter: the random data of mtd0 stays raw
    // (chunks 0 and 1), mtd1's fill is compressed
    const imgbuild::StreamLayout layout = imgbuild::stream_layout(signed_stream);
    // The data is 30000 flash bytes plus 4 + 2 * 140 + 24 more, 30308 in all; 30308 / 4096 is
    // about 7.4, so there are 8 chunks. Chunks 0 and 1 lie within mtd0's 10000 random bytes.
    // Chunks 3 to 6 (bytes 12288 to 28671) lie within mtd1's fill, which runs from 10000 to 29999.
    // Chunks 2 and 7 mix kinds and are not checked.
    ASSERT_EQ(8u, layout.chunk_at.size());
    EXPECT_EQ(STREAM_ENCODING_RAW, layout.encoding[0]);
    EXPECT_EQ(STREAM_ENCODING_RAW, layout.encoding[1]);
    for (size_t k = 3; k < 7; k++)
        EXPECT_EQ(STREAM_ENCODING_ZSTD, layout.encoding[k]) << k;
#endif
}

TEST_F(ImagePackStream, InspectShowsTheHeaderAndVerifiesEveryChunk)
{
    Ran r = pack(dir, {"--inspect", "signed.stream", "--key", "dev.pub"});
    EXPECT_EQ(0, r.exit) << r;
    const Bytes bytes = testutil::read_bytes(dir / "signed.stream");
    const imgbuild::StreamLayout layout = imgbuild::stream_layout(bytes);
    char header[256];
    // 4 + 2 * 140 is 0x11c, the offset the motd entry shows in the entry line checked below.
    std::snprintf(header, sizeof header,
                  "header: 0x%x bytes, format 1, flags 0x%x (manifest, signed%s), chunk size 0x1000, 8 chunk(s), "
                  "0x%x bytes of data, 4 block(s)\n",
                  layout.header_len, layout.flags, layout.flags & STREAM_FLAG_ZSTD ? ", zstd" : "",
                  30000 + 4 + 2 * 140 + 24);
    EXPECT_TRUE(contains(r.out, header)) << r;
    EXPECT_TRUE(contains(r.out, "signature: verifies\nmanifest: made for board-a, version 42\n")) << r;
    // 0x2710 is 10000 bytes. The skip block's image_offset 0x7530 is 30000, right after both flash
    // blocks.
    EXPECT_TRUE(contains(r.out, "  block 0: flash /dev/mtd0 type 0x2 version 1 size 0x2710 usedsize 0x2710 "
                                "image_offset 0x0 flash_offset 0x20000\n"))
        << r;
    EXPECT_TRUE(contains(r.out, "  block 2: skip  bootloader type 0x1112 version 1 size 0x1 usedsize 0x0 "
                                "image_offset 0x7530 flash_offset 0x0\n"))
        << r;
    for (int k = 0; k < 8; k++)
        EXPECT_TRUE(contains(r.out, "  chunk " + std::to_string(k) + ": ")) << k;
    // Exactly one verified line per chunk.
    EXPECT_EQ(8u, testutil::count_of(r.out, ": verified\n")) << r;
    EXPECT_TRUE(contains(r.out, "  chunk 0: raw, 0x1000 bytes at 0x0: verified\n")) << r;
    EXPECT_TRUE(contains(r.out, "trailer: at 0x")) << r;
    EXPECT_TRUE(contains(r.out, "    entry 0: type 1 /mnt/mtd/etc/motd (22 bytes at 0x11c)\n    entry 1: type 0 "
                                "/mnt/mtd/old.bin\n"))
        << r;

    Ran plain = pack(dir, {"--inspect", "raw.stream"});
    EXPECT_EQ(0, plain.exit) << plain;
    // Unsigned, with the default 64 KiB chunks: the 30308 bytes fit in one chunk, and only the
    // manifest flag is set.
    EXPECT_TRUE(contains(plain.out, "flags 0x1 (manifest), chunk size 0x10000, 1 chunk(s)")) << plain;
    EXPECT_TRUE(contains(plain.out, "signature: none, the stream is unsigned\n")) << plain;
    EXPECT_FALSE(contains(plain.out, "verifies")) << plain;
}

// Damaged streams: the chunk that fails and why, and exit status 1.
TEST_F(ImagePackStream, InspectNamesWhatFails)
{
    const Bytes good = testutil::read_bytes(dir / "signed.stream");
    const imgbuild::StreamLayout layout = imgbuild::stream_layout(good);
    Bytes header_changed = good; // block 0's flash_offset
    // The signature is left as it was.
    imgbuild::put_u32(header_changed, layout.blocks_at + 84, 0x40000);
    imgbuild::Stream other = described_stream();
    other.chunk_size = 4096;
    other.seed = key_bytes(testutil::read_file(dir / "other.key"));
    struct Case {
        const char *name;
        Bytes stream;
        const char *key;
        int exit;
        int verified; // chunks shown verified
        std::string says;
    };
    // verified counts the chunks before the failure. A flipped byte in chunk 2 leaves chunks 0 and
    // 1, swapping 4 and 5 leaves 0 to 3, and cutting at 6 leaves 0 to 5. A changed header with no
    // key passes and shows the new offset.
    const Case cases[] = {
        {"byte flipped in chunk 2", imgbuild::flip_chunk_byte(good, 2, 7), "dev.pub", 1, 2,
         "error of image: chunk 2 does not match its digest \nstream: does NOT verify\n"},
        {"chunks 4 and 5 reordered", imgbuild::swap_chunks(good, 4, 5), "", 1, 4,
         "error of image: chunk 5 arrived where chunk 4 was expected (out of order) \n"},
        {"cut at chunk 6", imgbuild::cut_at_chunk(good, 6), "", 1, 6,
         "error of image: stream ends at byte " + std::to_string(layout.chunk_at[6]) + ", before chunk 6 of 8 \n"},
        {"cut inside the trailer", imgbuild::cut_at_chunk(good, 8, 100), "", 1, 8, "inside its 124-byte trailer"},
        {"header changed after signing", header_changed, "dev.pub", 1, 8,
         "signature: does NOT verify (signed with another key, or changed after signing)\n"},
        {"header changed, no key given", header_changed, "", 0, 8, "flash_offset 0x40000\n"},
        {"another key", imgbuild::build_stream(other), "dev.pub", 1, 8,
         "signature: does NOT verify (signed with another key, or changed after signing)\n"},
        {"another key, both keys given", imgbuild::build_stream(other), "both.pub", 0, 8,
         "signature: key 1 of 2\nsignature: verifies\n"},
        {"unsigned, a key given", testutil::read_bytes(dir / "raw.stream"), "dev.pub", 1, 1,
         "signature: does NOT verify (the stream is unsigned)\n"},
        {"chunk size 2048",
         [&] {
             Bytes b = good;
             // Byte 20 is the chunk size field here. 2048 is below the 4096 minimum, so no chunk
             // is verified.
             imgbuild::put_u32(b, 20, 2048);
             return b;
         }(),
         "", 1, 0,
         "error of image: stream chunk size 2048: not a power of two from 4096 to 1048576 \nstream: does NOT verify\n"},
    };
    // other's key comes first and dev's second, so the stream signed with other matches key 1 of
    // 2.
    testutil::write_file(dir / "both.pub",
                         testutil::read_file(dir / "other.pub") + testutil::read_file(dir / "dev.pub"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::write_bytes(dir / "damaged.stream", c.stream);
        std::vector<std::string> args = {"--inspect", "damaged.stream"};
        // An empty key leaves out --key.
        if (c.key[0])
            args.insert(args.end(), {"--key", c.key});
        Ran r = pack(dir, args);
        EXPECT_EQ(c.exit, r.exit) << r;
        EXPECT_TRUE(contains(r.out, c.says)) << r;
        // In each case, exactly c.verified chunks reach a verified line.
        EXPECT_EQ(size_t(c.verified), testutil::count_of(r.out, ": verified\n")) << r;
    }
}

TEST_F(ImagePackStream, HeaderOverTheDevicesCap)
{
    // 4093 chunks of 4 KiB: one digest more than a device's header holds
    // with one block (48 + 88 + 4092 * 32 = 131,072 bytes)
    testutil::write_file(dir / "big.txt", "flash /dev/mtd0 fill=0:16764928\n");
    // 16764928 is 4093 * 4096, so 4 KiB chunks make 4093 of them and a header of 48 + 88 + 4093 *
    // 32 = 131112 bytes.
    Ran r = pack(dir, {"-o", "big.stream", "--stream", "--chunk", "4K", "big.txt"});
    EXPECT_EQ(1, r.exit) << r;
    EXPECT_TRUE(contains(r.err, "4093 chunks of 4096 bytes make a header of 131112 bytes, more than a device reads "
                                "(131072): choose a larger --chunk"))
        << r;
    // A refused build leaves no stream behind.
    EXPECT_FALSE(testutil::exists(dir / "big.stream"));
    // 8 KiB chunks halve the count: 16764928 / 8192 = 2046.5, rounded up to 2047, and that header
    // fits.
    Ran ok = pack(dir, {"-o", "big.stream", "--stream", "--chunk", "0x2000", "big.txt"});
    EXPECT_EQ(0, ok.exit) << ok;
    EXPECT_TRUE(contains(ok.out, "a stream of 2047 chunk(s) of 8192 bytes")) << ok;
}

} // namespace
