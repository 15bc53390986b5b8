// Builds image containers in memory: valid ones from a list of blocks, and
// deliberately malformed ones through the override fields; signs them. The
// container's bytes: docs/image-format.md.
#pragma once

#include "image_extra.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace imgbuild
{

using Bytes = std::vector<uint8_t>;

// One entry of a file-set block.
struct FileItem {
    FileItem() = default;
    FileItem(std::string p, int32_t t, Bytes c = {}) : path(std::move(p)), type(t), contents(std::move(c)) {}
    std::string path;
    int32_t type = FILE_ENTRY_WRITE;
    Bytes contents;
    // Malformations.
    bool unterminated_path = false;      // the 128-byte path field holds no zero byte
    std::optional<uint32_t> data_offset; // instead of where the contents were placed
    std::optional<uint32_t> len;         // instead of contents.size()
};

// A file-set payload: file_cnt, the entries, then the contents of type-1 entries.
Bytes file_set(const std::vector<FileItem> &items, std::optional<int32_t> file_cnt = std::nullopt);

struct Block {
    std::string name;
    uint32_t type = 2; // any type but 1 and 0x1112 is a flash block
    Bytes data;        // flash contents, or a file-set payload
    uint32_t flash_offset = 0;
    uint32_t version = 1;
    // Malformations and special cases.
    std::optional<uint32_t> size; // default: max(1, data.size()); 0 ends the table
    std::optional<uint32_t> usedsize;
    std::optional<uint32_t> image_offset;
    bool unterminated_name = false; // the 64-byte name field holds no zero byte
};

Block flash(const std::string &device, Bytes data, uint32_t flash_offset = 0);
Block files(const std::string &name, const std::vector<FileItem> &items);
Block skipped(const std::string &name);

struct Image {
    std::vector<Block> blocks;
    bool end_marker = true;                     // a descriptor with size 0 after the blocks
    std::vector<section_entry> sections_before; // directory entries ahead of the block table's
    std::vector<section_entry> sections_after;
    bool omit_table_section = false;
    std::optional<int32_t> section_count; // instead of the number of entries
    std::optional<uint32_t> table_offset; // instead of where the table was placed
    std::optional<uint32_t> table_len;    // instead of its real length
    uint32_t padding = 0;                 // zero bytes between the table and the trailer
};

// The whole container: block data, block table, trailer.
Bytes build(const Image &image);

// Deterministic pseudo-random bytes for test data.
Bytes pattern(size_t len, uint32_t seed);

// Signed images (Ed25519, libsodium): docs/image-format.md#the-signature-section.
// The same constants as the device's (image_signature.h), spelt identically.
#ifndef SECTION_TYPE_SIGNATURE
#define SECTION_TYPE_SIGNATURE 0x2519u
#endif
#ifndef IMAGE_SIGNATURE_LEN
#define IMAGE_SIGNATURE_LEN 64u
#endif

// The manifest section: docs/image-format.md#the-manifest-section. Spelt as
// the device's (image_acceptance.h).
#ifndef SECTION_TYPE_MANIFEST
#define SECTION_TYPE_MANIFEST 0x2520u
#endif
#ifndef IMAGE_MANIFEST_LEN
#define IMAGE_MANIFEST_LEN 72u
#endif

// Adds a section to a built image: the payload inserted right before the
// trailer (no existing offset moves) and a directory entry {type, that
// offset, len (default: the payload's size)} appended (count + 1). Throws
// std::invalid_argument when the image is shorter than the trailer, the
// directory already holds 6 entries, or count < 0.
Bytes add_section(const Bytes &image, uint32_t type, const Bytes &payload, std::optional<uint32_t> len = std::nullopt);
// The 72 bytes of a manifest, as given (compatible cut at 64 bytes, not
// checked): for malformed ones.
Bytes manifest_bytes(const std::string &compatible, uint64_t version);
// Adds a well-formed manifest section (add_section); throws
// std::invalid_argument for a compatible name the device would refuse.
Bytes add_manifest(const Bytes &image, const std::string &compatible, uint64_t version);

using Seed = std::array<uint8_t, 32>; // Ed25519 secret seed
using PublicKey = std::array<uint8_t, 32>;

// Deterministic seed number n, for tests.
Seed test_seed(uint32_t n);
PublicKey public_key(const Seed &seed);
// 64 lowercase hex digits, no line end.
std::string key_hex(const std::array<uint8_t, 32> &key);

// Adds a signature section to a built image: 64 bytes inserted right before
// the trailer (no existing offset moves), a directory entry {0x2519, that
// offset, 64} appended to the trailer's directory (count + 1), then signs.
// Throws std::invalid_argument when the image is shorter than the trailer,
// the directory already holds 6 entries, or count < 0.
Bytes sign(const Bytes &image, const Seed &seed);

// Recomputes the signature of an image whose signature section (the first
// type-0x2519 entry among the first min(count, 6)) is already in place and
// well placed (len 64, inside the payload area); for tests that change bytes
// and want them signed. Throws std::invalid_argument otherwise.
void resign(Bytes &image, const Seed &seed);

// ---- Streams: docs/image-format.md#streamed-images ----
// The builder writes streams by its own reading of the format (its own
// SHA-256, signed message and trailer), not with the product's reader.

struct Stream {
    std::vector<Block> blocks; // their data, in table order, make the data space
    std::optional<Bytes> manifest;
    uint32_t chunk_size = 65536;
    // 0: every chunk stored raw; 1..22: each chunk compressed at this level
    // where that makes it shorter
    int zstd_level = 0;
    std::optional<Seed> seed; // signed with it
    // Special cases.
    std::map<uint32_t, std::pair<uint32_t, Bytes>> stored; // chunk k stored as {encoding, bytes}, its digest over them
    std::optional<uint32_t> flags;                         // the header's flags instead of what the stream holds
};

// Where the pieces of a stream lie, and what it carries.
struct StreamLayout {
    uint32_t header_len = 0;
    uint32_t flags = 0;
    uint32_t chunk_size = 0;
    uint32_t block_count = 0;
    size_t blocks_at = 0;         // the block table, in the header
    size_t digests_at = 0;        // the chunk digests, in the header
    std::vector<size_t> chunk_at; // each chunk's 12-byte head
    std::vector<uint32_t> encoding;
    std::vector<uint32_t> stored_len;
    size_t trailer_at = 0;
};

// The data space of these blocks (flash data and file-set payloads, one after
// the other) and their descriptors, image_offset and usedsize given in it
// unless a block overrides them.
Bytes stream_data(const std::vector<Block> &blocks, std::vector<block_desc> *table);
// A whole stream: header, chunks, trailer. Throws std::invalid_argument for a
// chunk size the format does not allow.
Bytes build_stream(const Stream &stream, StreamLayout *layout = nullptr);
// The layout of a stream whose header and chunk heads can be walked; throws
// std::invalid_argument otherwise.
StreamLayout stream_layout(const Bytes &stream);
// The data space a well-formed stream carries (zstd chunks decompressed).
Bytes stream_data_of(const Bytes &stream);

// Damaged streams, from a well-formed one:
// byte `at` of chunk k's stored bytes flipped
Bytes flip_chunk_byte(const Bytes &stream, uint32_t k, uint32_t at = 0);
// chunks a and b (head and bytes) trade places
Bytes swap_chunks(const Bytes &stream, uint32_t a, uint32_t b);
// everything before chunk k, and `extra` bytes of it
Bytes cut_at_chunk(const Bytes &stream, uint32_t k, size_t extra = 0);
// Writes a little-endian 32-bit value at `at`.
void put_u32(Bytes &bytes, size_t at, uint32_t value);
// Signs a header that carries the signed flag again (after a test changed
// it), with this seed.
void resign_stream(Bytes &stream, const Seed &seed);
// Recomputes the digest of every chunk the stream holds (after a test
// changed one), as the packer would have.
void redigest_stream(Bytes &stream);

} // namespace imgbuild
