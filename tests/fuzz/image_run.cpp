// One image through the engine: see image_run.h.
#include "image_run.h"

#include "image_builder.h"
#include "image_extra_seam.h"
#include "oracle.h"
#include "scratch_fs.h"
#ifdef UPDATER_SIGNATURES
#include "image_signature.h"
#endif

#include <errno.h>
#include <fcntl.h>
#include <sodium/crypto_hash_sha512.h>
#include <sodium/crypto_sign_ed25519.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// The engine pauses a second or two after every block; here pauses take no
// time. These definitions take the place of the C library's.
extern "C" unsigned int sleep(unsigned int)
{
    // Returning 0 reports the whole pause as slept, so no caller sees an interrupted sleep.
    return 0;
}

// Returns 0, the success value, without waiting.
extern "C" int usleep(useconds_t)
{
    return 0;
}

namespace fuzzimage
{
namespace
{

// Passed to get_image_head as an absolute path while the Redirect is active, so it reaches the
// file that write_image put at the root of the scratch folder.
const char kImageName[] = "/image.bin"; // inside the scratch folder

// Where the device looks for its key; written here, not taken from the
// engine, so a key read elsewhere shows as a missing key read.
const char kKeyDir[] = "/etc/image_updater";
const char kKeyPath[] = "/etc/image_updater/ed25519.pub";
const char kFamilyPath[] = "/etc/image_updater/compatible";
const char kFloorDir[] = "/mnt/mtd";
const char kFloorPath[] = "/mnt/mtd/image_floor";

#ifdef UPDATER_SIGNATURES
constexpr bool kChecksSignatures = true;
#else
constexpr bool kChecksSignatures = false;
#endif

// The signature section as the target knows it.
constexpr uint32_t kSignatureType = 0x2519;
constexpr uint32_t kSignatureLen = 64;

uint8_t g_public_key[crypto_sign_ed25519_PUBLICKEYBYTES];
uint8_t g_secret_key[crypto_sign_ed25519_SECRETKEYBYTES];
std::string g_key_text; // the key file's contents

// Reset to 0 before each update; check_progress accepts nothing below 10, so a 0 afterwards means
// the callback never ran.
int g_last_progress;

// Ends the process when a value is outside 10..100 or below the previous one; equal values are
// allowed.
int check_progress(int progress)
{
    if (progress < 10 || progress > 100)
        fuzzfs::fail("progress value outside 10..100");
    if (progress < g_last_progress)
        fuzzfs::fail("progress value went back");
    g_last_progress = progress;
    return 0;
}

// Runs before the Redirect exists, so it builds the scratch path itself.
void write_image(const uint8_t *data, size_t size)
{
    std::string path = fuzzfs::root() + kImageName;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fuzzfs::fail("cannot create the image file");
    size_t done = 0;
    // Loops because write may write fewer bytes than asked; a zero or negative count fails rather
    // than spinning.
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            fuzzfs::fail("cannot write the image file");
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void make_scratch_dir(const std::string &path)
{
    // EEXIST is accepted so the same folder can be made again on every run.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        fuzzfs::fail("cannot create the key folder");
}

// The key file present with the test key, or absent. The scratch folder is
// emptied whenever the engine changed anything in it, the key file included.
void place_key(bool with_key)
{
    std::string path = fuzzfs::root() + kKeyPath;
    struct stat st;
    // fuzzfs::reset keeps the folder when nothing changed, so the key file may still be there from
    // the previous input.
    bool present = stat(path.c_str(), &st) == 0;
    if (!with_key) {
        if (present && unlink(path.c_str()) != 0)
            fuzzfs::fail("cannot remove the key file");
        return;
    }
    // Only this function writes the key file, always with g_key_text, so an existing file already
    // holds the right text.
    if (present)
        return;
    make_scratch_dir(fuzzfs::root() + "/etc");
    make_scratch_dir(fuzzfs::root() + kKeyDir);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failure here; there is no retry loop.
    if (fd < 0 || write(fd, g_key_text.data(), g_key_text.size()) != static_cast<ssize_t>(g_key_text.size()))
        fuzzfs::fail("cannot write the key file");
    close(fd);
}

// A small file of the device present with this text, or absent.
void place_file(const std::string &rel, const std::string *text)
{
    std::string path = fuzzfs::root() + rel;
    if (!text) {
        // ENOENT is accepted, so removing a file that is already absent is a no-op.
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            fuzzfs::fail("cannot remove a device file");
        return;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text->data(), text->size()) != static_cast<ssize_t>(text->size()))
        fuzzfs::fail("cannot write a device file");
    close(fd);
}

// The family and floor files of kTrailerFamily, or neither.
void place_family(bool family)
{
    // Built once, for example "fuzz-board\n" and "5\n"; the floor is written in decimal.
    static const std::string family_text = std::string(kFamily) + "\n", floor_text = std::to_string(kFloor) + "\n";
    if (family) {
        make_scratch_dir(fuzzfs::root() + "/etc");
        make_scratch_dir(fuzzfs::root() + kKeyDir);
        make_scratch_dir(fuzzfs::root() + "/mnt");
        make_scratch_dir(fuzzfs::root() + kFloorDir);
    }
    // The files are rewritten on every call, even when they are already present.
    place_file(kFamilyPath, family ? &family_text : nullptr);
    place_file(kFloorPath, family ? &floor_text : nullptr);
}

// The manifest by the target's own reading: why the device refuses the
// image, or "" when it accepts it. family: the device has kFamily and kFloor.
std::string manifest_refusal(const uint8_t *data, size_t size, bool family)
{
    constexpr uint32_t kManifestType = 0x2520, kManifestLen = 72;
    int found = 0;
    uint32_t offset = 0, len = 0;
    for (const fuzzoracle::DirectoryEntry &e : fuzzoracle::directory(data, size)) {
        if (e.type != kManifestType)
            continue;
        // Only the first entry's place is kept, but counting goes on so a second entry is still
        // seen.
        if (found++ == 0) {
            offset = e.offset;
            len = e.len;
        }
    }
    if (found > 1)
        return "two manifest sections";
    // Without family, an image with no manifest is accepted.
    if (found == 0)
        return family ? "no manifest on a device with a family" : "";
    if (len != kManifestLen)
        return "manifest length";
    // The sum is done in 64 bits. For example, size 300 leaves a 176-byte payload area, so offset
    // 120 refuses because 120 + 72 = 192.
    if (static_cast<uint64_t>(offset) + kManifestLen > size - fuzzoracle::kTrailerLen)
        return "manifest outside the payload area";
    const uint8_t *m = data + offset;
    size_t name = 0;
    // The name is the run of printable bytes from the start, at most 64 of them.
    while (name < 64 && m[name] >= 0x20 && m[name] <= 0x7e)
        name++;
    // A length of 64 means no byte ended the name within the field.
    if (name == 0 || name == 64)
        return "manifest name empty or without end";
    // Everything after the name must be zero, so "abc\0x\0..." is refused.
    for (size_t k = name; k < 64; k++)
        if (m[k] != 0)
            return "manifest name ends in a byte other than zero";
    // Without family, only the shape of the manifest matters, not its name or version.
    if (!family)
        return "";
    uint64_t version = 0;
    // Bytes 64..71 as a little-endian 64-bit version.
    for (size_t k = 0; k < 8; k++)
        version |= static_cast<uint64_t>(m[64 + k]) << (8 * k);
    if (std::string(reinterpret_cast<const char *>(m), name) != kFamily)
        return "made for another board";
    if (version < kFloor)
        return "older than the floor";
    return "";
}

// The type-0x2519 entries among the first min(count, 6) of the directory.
struct SignatureEntries {
    int found = 0;
    uint32_t offset = 0, len = 0; // the first one's
};

// Counts the signature-type entries among the entries the directory yields, and keeps the offset
// and length of the first one.
SignatureEntries signature_entries(const uint8_t *data, size_t size)
{
    SignatureEntries s;
    for (const fuzzoracle::DirectoryEntry &e : fuzzoracle::directory(data, size)) {
        if (e.type != kSignatureType)
            continue;
        if (s.found++ == 0) {
            s.offset = e.offset;
            s.len = e.len;
        }
    }
    return s;
}

// The first entry's 64 bytes lie inside the payload area.
bool well_placed(const SignatureEntries &s, size_t size)
{
    // The section must fit in front of the trailer. With size 200, the payload area is 76 bytes,
    // so offset 12 passes (12 + 64 = 76) and offset 13 fails.
    return s.found > 0 && s.len == kSignatureLen &&
           static_cast<uint64_t>(s.offset) + kSignatureLen <= size - fuzzoracle::kTrailerLen;
}

// SHA-512 of the file without the 64 bytes at offset.
void signed_digest(const uint8_t *data, size_t size, uint32_t offset, uint8_t digest[crypto_hash_sha512_BYTES])
{
    // Hashes the bytes before and after the signature, trailer included, so writing the signature
    // never changes the digest. This needs offset + 64 <= size, which well_placed ensures.
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, data, offset);
    crypto_hash_sha512_update(&state, data + offset + kSignatureLen, size - offset - kSignatureLen);
    crypto_hash_sha512_final(&state, digest);
}

// Exactly one signature section, well placed, whose signature verifies
// against the test key. size is at least the trailer's length.
bool signature_verifies(const uint8_t *data, size_t size)
{
    SignatureEntries s = signature_entries(data, size);
    // Two signature sections refuse even when the first one would verify.
    if (s.found != 1 || !well_placed(s, size))
        return false;
    uint8_t digest[crypto_hash_sha512_BYTES];
    signed_digest(data, size, s.offset, digest);
    // The signature is checked over the 64-byte digest, not over the image itself.
    return crypto_sign_ed25519_verify_detached(data + s.offset, digest, sizeof digest, g_public_key) == 0;
}

} // namespace

// Must run before run or resign. It sets up the scratch file system and makes lstat calls on the
// key path count as key reads. It lets read-only opens of the family and floor files pass without
// counting as touches. It then derives the key pair from kDeviceKeySeed and stores the public key
// as hex text plus a newline.
void init()
{
    fuzzfs::init();
    fuzzfs::watch_reads(kKeyPath);
    fuzzfs::allow_reads(kFamilyPath);
    fuzzfs::allow_reads(kFloorPath);
    imgbuild::Seed seed = imgbuild::test_seed(kDeviceKeySeed);
    crypto_sign_ed25519_seed_keypair(g_public_key, g_secret_key, seed.data());
    imgbuild::PublicKey key;
    memcpy(key.data(), g_public_key, key.size());
    g_key_text = imgbuild::key_hex(key) + "\n";
}

// Writes a signature into the first signature section in place, over the digest that skips that
// section. It does not need the section to be the only one; run later refuses an image that has
// two.
bool resign(uint8_t *data, size_t size)
{
    if (size < fuzzoracle::kTrailerLen)
        return false;
    SignatureEntries s = signature_entries(data, size);
    if (!well_placed(s, size))
        return false;
    uint8_t digest[crypto_hash_sha512_BYTES];
    signed_digest(data, size, s.offset, digest);
    crypto_sign_ed25519_detached(data + s.offset, nullptr, digest, sizeof digest, g_secret_key);
    return true;
}

// Maps the image with get_image_head and checks that the mapping matches the bytes. It then
// predicts a refusal from the signature, the manifest and the oracle, and runs pf_image_update on
// a guarded copy. Finally it compares the result, the touch counters, the key reads and the
// progress against that prediction, and releases the mapping.
void run(const uint8_t *data, size_t size, bool with_key, bool family)
{
    // Empties and rebuilds the scratch folder only if the previous run changed it.
    fuzzfs::reset();
    place_key(with_key);
    // Family files exist only together with the key.
    place_family(with_key && family);
    write_image(data, size);

    image_head head;
    // Zeroed so that head.data is null when get_image_head refuses without filling the head.
    memset(&head, 0, sizeof head);
    // From here to the end of the function, the engine's file calls go to the scratch folder.
    fuzzfs::Redirect redirect;
    int mapped = get_image_head(kImageName, &head);
    if (size < fuzzoracle::kTrailerLen || size > fuzzoracle::kMaxLen) {
        if (mapped != -1 || head.data)
            fuzzfs::fail("get_image_head accepted an image of impossible length");
        return;
    }
    if (mapped != 0 || !head.data)
        fuzzfs::fail("get_image_head refused an image of possible length");
    // The tail must point at the last 124 bytes of the mapping.
    if (head.len != static_cast<int32_t>(size) ||
        reinterpret_cast<const uint8_t *>(head.tail) != head.data + size - fuzzoracle::kTrailerLen ||
        memcmp(head.data, data, size) != 0)
        fuzzfs::fail("get_image_head mapped something else than the image file");

    {
        // The copy ends right before an inaccessible page, and the page in front of it is
        // poisoned, so reads outside the image abort.
        fuzzfs::GuardedImage guarded(data, size);
        image_head view = head;
        view.data = guarded.data();
        // The tail is recomputed so that it points into the guarded copy, not the mapping.
        view.tail = reinterpret_cast<const image_tail *>(view.data + size - fuzzoracle::kTrailerLen);

        // with the key, the signature decides first; then the container,
        // by the target's own reading of it (oracle.h)
        bool checks_key = kChecksSignatures && with_key;
        bool verifies = checks_key && signature_verifies(view.data, size);
        bool unsigned_refused = checks_key && !verifies;
        // The manifest is judged only once the signature verifies; otherwise the image is already
        // refused or there is no key.
        std::string manifest_why = verifies ? manifest_refusal(view.data, size, family) : "";
        fuzzoracle::Verdict verdict = fuzzoracle::judge(view.data, size);
        bool refuse = unsigned_refused || !manifest_why.empty() || verdict.refused;
        // Reads the first trailer byte; if kTrailerNoCallback is clear, the update runs with
        // check_progress.
        bool with_callback = (view.data[size - fuzzoracle::kTrailerLen] & kTrailerNoCallback) == 0;
        // Snapshots taken so that only this update's touches and key reads are compared.
        unsigned long before = fuzzfs::touched(), key_reads = fuzzfs::watched_reads();
        g_last_progress = 0;
        int result = pf_image_update(&view, with_callback ? check_progress : nullptr);
        if (result != 0 && result != -1)
            fuzzfs::fail("pf_image_update returned neither 0 nor -1");
        // The key counts as read through its lstat, one per update whether or not the key file
        // exists.
        if (fuzzfs::watched_reads() - key_reads != (kChecksSignatures ? 1u : 0u))
            fuzzfs::fail(kChecksSignatures ? "pf_image_update did not read the device key exactly once"
                                           : "pf_image_update read the device key without signature checks");
        bool touched = fuzzfs::touched() != before;
        if (refuse) {
            // The reason named follows the order of checks: signature first, then manifest, then
            // container.
            std::string what = unsigned_refused ? "an image that does not verify against the device key"
                               : !manifest_why.empty()
                                   ? "an image the device's manifest rules refuse (" + manifest_why + ")"
                                   : "an image the container rules refuse (" + verdict.why + ")";
            if (result != -1)
                fuzzfs::fail((what + " was applied").c_str());
            if (touched)
                fuzzfs::fail((what + " touched a device or a file").c_str());
            if (g_last_progress != 0)
                fuzzfs::fail((what + " reported progress").c_str());
        } else if (verdict.first == fuzzoracle::FirstStep::kTouches && result == -1 && !touched) {
            fuzzfs::fail("an image the container rules accept was refused: -1 before its first block "
                         "reached the file system");
        } else if (verdict.first == fuzzoracle::FirstStep::kSucceeds && result != 0) {
            fuzzfs::fail("an image the container rules accept, with nothing in it that can fail, was not "
                         "applied");
        }
#ifdef UPDATER_SIGNATURES
        // Cross-checks the engine's own verifier, given only the test key.
        device_keys keys;
        keys.count = 1;
        memcpy(keys.key[0], g_public_key, sizeof keys.key[0]);
        // The cast is safe in range because size is at most kMaxLen here.
        if (verifies && verify_image_signature(view.data, static_cast<uint32_t>(size), &keys) != 0)
            fuzzfs::fail("verify_image_signature refuses an image whose signature verifies");
#endif
    }

    // Done after the guarded copy is gone; releasing must clear head.data.
    relesse_image_head(&head);
    if (head.data)
        fuzzfs::fail("relesse_image_head kept the mapping");
    // A second release, on a head already cleared, must return without ending the run.
    relesse_image_head(&head);
}

} // namespace fuzzimage
