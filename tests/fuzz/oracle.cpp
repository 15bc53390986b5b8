// The image targets' own reading of the image container: see oracle.h.
#include "oracle.h"

#include <cstring>
#include <utility>

namespace fuzzoracle
{
namespace
{

// Every integer is 32-bit little-endian, as on the targets' host.

// Trailer (the last 124 bytes): int32 count at 32, the directory at 48.
constexpr size_t kCountAt = 32;
constexpr size_t kDirectoryAt = 48;
constexpr size_t kDirectoryEntryLen = 12; // u32 type, u32 offset, u32 len
constexpr int32_t kEntriesRead = 6;
constexpr uint32_t kBlockTableType = 0x1111;

// Block descriptor (88 bytes): name[64], u32 size, type, block_version,
// usedsize, image_offset, flash_offset.
constexpr uint64_t kDescriptorLen = 88;
constexpr size_t kNameLen = 64;
constexpr size_t kSizeAt = 64;
constexpr size_t kTypeAt = 68;
constexpr size_t kUsedSizeAt = 76;
constexpr size_t kImageOffsetAt = 80;
constexpr uint32_t kFileSetBlock = 1;
constexpr uint32_t kSkippedBlock = 0x1112;

// File-set payload: int32 file_cnt, then file_cnt 140-byte entries:
// path[128], u32 data_offset (from the start of the payload), int32 type,
// u32 len.
constexpr uint64_t kFileCntLen = 4;
constexpr uint64_t kFileEntryLen = 140;
constexpr size_t kPathLen = 128;
constexpr size_t kDataOffsetAt = 128;
constexpr size_t kEntryTypeAt = 132;
constexpr size_t kEntryLenAt = 136;
constexpr int32_t kRemoveEntry = 0;
constexpr int32_t kWriteEntry = 1;

uint32_t u32_at(const uint8_t *image, uint64_t at)
{
    uint32_t value;
    memcpy(&value, image + at, sizeof value);
    return value;
}

int32_t i32_at(const uint8_t *image, uint64_t at)
{
    int32_t value;
    memcpy(&value, image + at, sizeof value);
    return value;
}

bool terminated(const uint8_t *image, uint64_t at, size_t len)
{
    return memchr(image + at, 0, len) != nullptr;
}

// One counted block, as the rules and the apply walk need it.
struct Block {
    uint64_t at; // the descriptor's file offset
    uint32_t type;
    uint32_t image_offset;
    uint32_t usedsize;
};

Verdict refuse(std::string why)
{
    Verdict v;
    v.refused = true;
    v.why = std::move(why);
    return v;
}

std::string block_text(size_t k)
{
    return "block " + std::to_string(k) + ": ";
}

// The file set of block k; "" when it breaks no rule.
std::string file_set_fault(const uint8_t *image, uint64_t size, size_t k, uint64_t payload)
{
    if (payload + kFileCntLen > size)
        return block_text(k) + "file_cnt not inside the file";
    int32_t file_cnt = i32_at(image, payload);
    if (file_cnt <= 0)
        return "";
    uint64_t entries = payload + kFileCntLen;
    if (entries + static_cast<uint64_t>(file_cnt) * kFileEntryLen > size)
        return block_text(k) + std::to_string(file_cnt) + " file entries not inside the file";
    for (int32_t j = 0; j < file_cnt; j++) {
        uint64_t entry = entries + static_cast<uint64_t>(j) * kFileEntryLen;
        std::string which = block_text(k) + "file entry " + std::to_string(j) + ": ";
        if (!terminated(image, entry, kPathLen))
            return which + "path without a zero byte within 128 bytes";
        int32_t type = i32_at(image, entry + kEntryTypeAt);
        if ((type == kWriteEntry || type == kRemoveEntry) && image[entry] != '/')
            return which + "a path to write or remove that is not absolute";
        if (type == kWriteEntry &&
            payload + u32_at(image, entry + kDataOffsetAt) + u32_at(image, entry + kEntryLenAt) > size)
            return which + "contents not inside the file";
    }
    return "";
}

// The first step of applying the counted blocks of an accepted image, in
// table order.
FirstStep first_step(const uint8_t *image, const std::vector<Block> &blocks)
{
    for (const Block &b : blocks) {
        if (b.type == kSkippedBlock)
            continue;
        if (b.type != kFileSetBlock)
            return FirstStep::kTouches; // the flash device is opened
        int32_t file_cnt = i32_at(image, b.image_offset);
        for (int32_t j = 0; j < file_cnt; j++) {
            uint64_t entry = b.image_offset + kFileCntLen + static_cast<uint64_t>(j) * kFileEntryLen;
            int32_t type = i32_at(image, entry + kEntryTypeAt);
            if (type == kRemoveEntry)
                continue; // a removal that fails does not stop the file set
            if (type != kWriteEntry)
                continue; // nothing to do
            // the folder before the last '/' is looked up first
            const char *path = reinterpret_cast<const char *>(image + entry);
            const char *slash = strrchr(path, '/');
            return slash && slash != path ? FirstStep::kTouches : FirstStep::kFailsUnseen;
        }
    }
    return FirstStep::kSucceeds;
}

} // namespace

std::vector<DirectoryEntry> directory(const uint8_t *image, size_t size)
{
    std::vector<DirectoryEntry> entries;
    const uint64_t trailer = size - kTrailerLen;
    int32_t count = i32_at(image, trailer + kCountAt);
    for (int32_t k = 0; k < count && k < kEntriesRead; k++) {
        uint64_t at = trailer + kDirectoryAt + static_cast<uint64_t>(k) * kDirectoryEntryLen;
        entries.push_back({u32_at(image, at), u32_at(image, at + 4), u32_at(image, at + 8)});
    }
    return entries;
}

Verdict judge(const uint8_t *image, size_t size)
{
    const uint64_t len = size;

    const DirectoryEntry *table = nullptr;
    std::vector<DirectoryEntry> entries = directory(image, size);
    for (const DirectoryEntry &e : entries) {
        if (e.type == kBlockTableType) {
            table = &e;
            break;
        }
    }
    if (!table)
        return refuse("no block-table section (0x1111) among the directory entries read");
    if (table->len % kDescriptorLen != 0)
        return refuse("block-table length " + std::to_string(table->len) + " is not a multiple of 88");
    if (static_cast<uint64_t>(table->offset) + table->len > len)
        return refuse("block table not inside the file");

    // the blocks before the end marker
    std::vector<Block> blocks;
    for (uint64_t k = 0; k < table->len / kDescriptorLen; k++) {
        uint64_t at = table->offset + k * kDescriptorLen;
        if (u32_at(image, at + kSizeAt) == 0)
            break;
        blocks.push_back(
            {at, u32_at(image, at + kTypeAt), u32_at(image, at + kImageOffsetAt), u32_at(image, at + kUsedSizeAt)});
    }

    for (size_t k = 0; k < blocks.size(); k++) {
        const Block &b = blocks[k];
        if (!terminated(image, b.at, kNameLen))
            return refuse(block_text(k) + "name without a zero byte within 64 bytes");
        if (b.type == kSkippedBlock)
            continue;
        if (b.type == kFileSetBlock) {
            std::string fault = file_set_fault(image, len, k, b.image_offset);
            if (!fault.empty())
                return refuse(fault);
        } else if (static_cast<uint64_t>(b.image_offset) + b.usedsize > len) {
            return refuse(block_text(k) + "flash data not inside the file");
        }
    }

    Verdict accepted;
    accepted.first = first_step(image, blocks);
    return accepted;
}

} // namespace fuzzoracle
