// fuzz_image: the input is a whole image file. It is mapped, checked and
// applied by the engine inside the scratch file system (see image_run.h).
//
// Bits of the trailer's first byte, a byte the engine does not interpret,
// pick the device: bit 1 set installs the test key (imgbuild::test_seed(
// kDeviceKeySeed)) as /etc/image_updater/ed25519.pub, so about half of the
// inputs meet a device that checks signatures and half one that does not.
// With the key, bit 2 set has the target sign the input itself before the
// run when its first signature entry is well placed, so mutations of a
// signed image reach the apply path as well as the refusal; with bit 2
// clear the input runs as it is, and a changed byte must be refused.
// With the key, bit 3 set gives the device a family and a version floor
// (fuzzimage::kFamily, kFloor), so the manifest decides as well.
// Bit 0 set runs without a progress callback.
#include "image_run.h"
#include "oracle.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzimage::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t flags = size >= fuzzoracle::kTrailerLen ? data[size - fuzzoracle::kTrailerLen] : 0;
    bool with_key = (flags & fuzzimage::kTrailerDeviceKey) != 0;
    bool family = (flags & fuzzimage::kTrailerFamily) != 0;
    if (with_key && (flags & fuzzimage::kTrailerResign)) {
        static std::vector<uint8_t> signed_copy;
        signed_copy.assign(data, data + size);
        fuzzimage::resign(signed_copy.data(), size);
        fuzzimage::run(signed_copy.data(), size, true, family);
        return 0;
    }
    fuzzimage::run(data, size, with_key, family);
    return 0;
}
