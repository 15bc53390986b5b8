// fuzz_file_set: the input is the payload of one file-set block. The target
// wraps it into an otherwise valid image (payload at offset 0, a block table
// with one file-set block, the trailer), so the whole check runs on it, then
// maps and applies that image inside the scratch file system.
#include "image_builder.h"
#include "image_run.h"
#include "scratch_fs.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzfs::init();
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
    fuzzimage::run(bytes.data(), bytes.size());
    return 0;
}
