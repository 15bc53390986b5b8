// One image through the engine, as the update run would apply it, inside the
// scratch file system, with the checks every fuzz input must pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzimage {

// Writes the bytes as the image file, maps it with get_image_head, applies it
// with pf_image_update from a guarded copy and releases the mapping. Ends the
// process when an expectation fails:
//  - get_image_head maps exactly the images whose length it accepts;
//  - an image that check_image (or the dispatcher's own checks before it)
//    refuses gives -1 and touches no device and no file;
//  - an image that is applied reads nothing outside itself;
//  - every progress value is within 10..100 and never goes back.
// Bit 0 of the trailer's first byte (a byte the engine does not interpret)
// set runs without a progress callback.
void run(const uint8_t *data, size_t size);

}  // namespace fuzzimage
