// The image targets' own reading of the image container: which images the
// engine must refuse before it touches anything, and what the first steps of
// applying an accepted one must show.
//
// Written from the container layout alone (docs/image-format.md, "What the
// updater checks"): every offset is spelt out in oracle.cpp, the bytes are
// read one field at a time, and nothing here uses the engine's records,
// constants or functions. When the engine's checks and
// this reading disagree, one of them is wrong; the targets end the run and
// say which way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzoracle
{

// The trailer: the last kTrailerLen bytes of every image.
constexpr size_t kTrailerLen = 124;
// The longest image file the device maps (30 MiB); one shorter than the
// trailer, or longer than this, is not mapped at all.
constexpr size_t kMaxLen = 30u << 20;

// One entry of the trailer's section directory.
struct DirectoryEntry {
    uint32_t type;
    uint32_t offset; // from the start of the file
    uint32_t len;
};

// The directory entries the device reads: the first min(count, 6), none when
// count <= 0. size is at least kTrailerLen.
std::vector<DirectoryEntry> directory(const uint8_t *image, size_t size);

// What applying an accepted image does first, as far as a caller can see it.
enum class FirstStep {
    // a flash block, a write entry with a folder part: a file-system call
    // (open, opendir) follows the check whatever becomes of it
    kTouches,
    // only skipped blocks, empty file sets, removals and entries that do
    // nothing: nothing can fail, the image is applied
    kSucceeds,
    // the first write entry names no folder to make (no '/', or only a
    // leading one): it fails before any call, which a caller cannot tell
    // from a refusal
    kFailsUnseen,
};

struct Verdict {
    bool refused = false;
    std::string why;                        // the first rule the image breaks, when refused
    FirstStep first = FirstStep::kSucceeds; // when accepted
};

// The verdict on a whole image of size bytes; size is at least kTrailerLen.
//
// Refused when any of these holds (all sums in 64 bits, "inside" meaning
// offset + length <= size):
//  - no entry of type 0x1111 (the block table) among the directory entries
//    read; the first such entry is the table;
//  - the table's length is not a multiple of 88, or the table is not inside;
//  - among the descriptors before the first one of size 0 (or all of them):
//    - a name (64 bytes at 0) without a zero byte;
//    - type 0x1112 (skipped): nothing more is looked at;
//    - type 1 (file set): the 4-byte file_cnt at image_offset not inside;
//      for file_cnt > 0, its file_cnt 140-byte entries not inside, an entry's
//      path (128 bytes at 0) without a zero byte, or a type-1 (write) entry's
//      contents (image_offset + data_offset, len) not inside;
//    - any other type (flash): its data (image_offset, usedsize) not inside.
Verdict judge(const uint8_t *image, size_t size);

} // namespace fuzzoracle
