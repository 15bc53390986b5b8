// One image through the engine, as the update run would apply it, inside the
// scratch file system, with the checks every fuzz input must pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzimage
{

// The device key of the image targets: the public key of
// imgbuild::test_seed(kDeviceKeySeed). The signed seeds are signed with that
// seed, and so are the images the targets sign themselves.
constexpr uint32_t kDeviceKeySeed = 1;

// Bits of the trailer's first byte, which the engine does not interpret
// (the signature covers it like every other trailer byte):
constexpr uint8_t kTrailerNoCallback = 0x01; // run without a progress callback
constexpr uint8_t kTrailerDeviceKey = 0x02;  // fuzz_image: the device key is installed
constexpr uint8_t kTrailerResign = 0x04;     // fuzz_image, with the key: the target signs the input first
constexpr uint8_t kTrailerFamily = 0x08;     // fuzz_image, with the key: family kFamily and floor kFloor

// The device files of kTrailerFamily: /etc/image_updater/compatible names
// kFamily, /mnt/mtd/image_floor holds kFloor.
constexpr const char *kFamily = "fuzz-board";
constexpr uint64_t kFloor = 5;

// Creates the scratch file system (fuzzfs::init) and the test key; from
// LLVMFuzzerInitialize.
void init();

// Writes the bytes as the image file, maps it with get_image_head, applies it
// with pf_image_update from a guarded copy and releases the mapping. With
// with_key the device key file /etc/image_updater/ed25519.pub holds the test
// key; without, there is no such file. With family (and the key) the device
// has the compatible file and the floor of kTrailerFamily. Ends the process
// when an expectation fails:
//  - get_image_head maps exactly the images whose length it accepts;
//  - pf_image_update reads the key file exactly once (read-only) when the
//    engine checks signatures, never when it is built without them;
//  - with the key, an image that does not hold exactly one signature section
//    that verifies (the target's own rule: the type-0x2519 entries among the
//    first min(count, 6), len 64, inside the payload area, Ed25519 over the
//    SHA-512 of the file without those 64 bytes) gives -1, reports no
//    progress and makes no file-system call but the key read; for one that
//    verifies, the engine's own verify_image_signature agrees;
//  - with the key and a signature that verifies, the manifest by the
//    target's own rule: among the entries read, a second type-0x2520 entry,
//    one whose len is not 72, whose 72 bytes are not inside the payload
//    area, or whose name (bytes 0..63) is not 1 to 63 bytes of 0x20..0x7e
//    followed by zero bytes only, refuses the image (-1, no progress, no
//    file-system call but the reads of the device files); with family, so
//    does no manifest, a name other than kFamily or a version (bytes 64..71,
//    little-endian) below kFloor;
//  - the container is judged by the target's own rules (oracle.h), not by
//    the engine's check: an image they refuse gives -1, reports no progress
//    and touches no device and no file; one they accept gets past the
//    check: a file-system call follows when its first operation is a flash
//    block or a write entry into a folder, and it is applied (0) when it
//    holds nothing that can fail;
//  - an image that is applied reads nothing outside itself;
//  - every progress value is within 10..100 and never goes back.
// kTrailerNoCallback set runs without a progress callback.
void run(const uint8_t *data, size_t size, bool with_key, bool family = false);

// Signs the image in place with the test seed when, by the target's rule,
// the first type-0x2519 entry among the first min(count, 6) is 64 bytes
// inside the payload area (further such entries are left as they are).
// false, and nothing changed, otherwise.
bool resign(uint8_t *data, size_t size);

} // namespace fuzzimage
