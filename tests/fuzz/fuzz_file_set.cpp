// fuzz_file_set: the input is the payload of one file-set block. The target
// wraps it into an otherwise valid image (payload at offset 0, a block table
// with one file-set block, the trailer), so the whole check runs on it, then
// maps and applies that image inside the scratch file system.
//
// A payload of odd length is applied by a device that checks signatures:
// the target signs the image with the test seed (imgbuild::sign, a signature
// section in front of the trailer) and installs the test key; a payload of
// even length goes unsigned to a device without a key file.
#include "image_builder.h"
#include "image_run.h"

#include <cstddef>
#include <cstdint>

namespace
{
imgbuild::Seed g_seed;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzimage::init();
    g_seed = imgbuild::test_seed(fuzzimage::kDeviceKeySeed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    imgbuild::Block block;
    block.name = "files";
    block.type = BLOCK_TYPE_FILE_SET;
    block.data.assign(data, data + size);
    imgbuild::Image image;
    image.blocks.push_back(block);
    imgbuild::Bytes bytes = imgbuild::build(image);
    bool with_key = size % 2 == 1;
    if (with_key)
        bytes = imgbuild::sign(bytes, g_seed);
    fuzzimage::run(bytes.data(), bytes.size(), with_key);
    return 0;
}
