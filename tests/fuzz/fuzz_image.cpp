// fuzz_image: the input is a whole image file. It is mapped, checked and
// applied by the engine inside the scratch file system (see image_run.h).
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
    fuzzimage::run(data, size);
    return 0;
}
