/*
 * Builds update images as byte vectors for tests, and parses or alters them again. The plain image
 * is laid out as block payloads, a block_desc table and an image_tail trailer whose section
 * entries point back into the image. add_section, add_manifest and sign extend that trailer one
 * entry at a time. The stream format holds a header (fixed fields, optional manifest, block table,
 * one SHA-256 digest per chunk, optional Ed25519 signature) followed by the chunks and a one-entry
 * trailer. Many Block, Image and Stream fields are optional overrides that replace a derived
 * value, so tests can build inconsistent or malformed input on purpose. stream_layout re-reads a
 * stream so the helpers can flip, swap, cut, redigest and re-sign it.
 */
#include "image_builder.h"
#include "image_stream.h"

#include <sodium/crypto_hash_sha256.h>
#include <sodium/crypto_hash_sha512.h>
#include <sodium/crypto_sign_ed25519.h>
#ifdef UPDATER_ZSTD
#include <zstd.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace imgbuild
{

namespace
{

// Copies the record's in-memory bytes, in host byte order, to offset at. The caller must already
// have sized out to reach at + sizeof record.
template <typename T>
void put(Bytes &out, size_t at, const T &record)
{
    std::memcpy(out.data() + at, &record, sizeof record);
}

// Returns the offset where data begins, then pads with zeros to a multiple of 4. Example: out of 6
// bytes plus 3 bytes of data gives offset 6 and a size of 12. Empty data still returns the current
// size.
size_t append(Bytes &out, const Bytes &data)
{
    size_t at = out.size();
    out.insert(out.end(), data.begin(), data.end());
    // keep the next piece 4-byte aligned, as a packer would
    while (out.size() % 4)
        out.push_back(0);
    return at;
}

// The trailer is always the last IMAGE_TAIL_LEN bytes of the image. It is copied out, so the
// caller can edit it and put it back.
image_tail read_tail(const Bytes &image)
{
    if (image.size() < IMAGE_TAIL_LEN)
        throw std::invalid_argument("image shorter than its 124-byte trailer");
    image_tail tail;
    std::memcpy(&tail, image.data() + image.size() - IMAGE_TAIL_LEN, sizeof tail);
    return tail;
}

// Signs the image in place: the signature of the SHA-512 digest of every
// byte but the 64 at `at` goes into those 64 bytes.
void sign_at(Bytes &image, size_t at, const Seed &seed)
{
    static_assert(crypto_sign_ed25519_SEEDBYTES == sizeof(Seed), "Ed25519 seeds are 32 bytes");
    static_assert(crypto_sign_ed25519_BYTES == IMAGE_SIGNATURE_LEN, "Ed25519 signatures are 64 bytes");
    static_assert(crypto_hash_sha512_BYTES == 64, "SHA-512 digests are 64 bytes");
    crypto_hash_sha512_state state;
    uint8_t digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_init(&state);
    // Two updates hash everything before and everything after the signature slot. Whatever the
    // slot holds before signing (sign leaves zeros there) does not affect the digest.
    crypto_hash_sha512_update(&state, image.data(), at);
    crypto_hash_sha512_update(&state, image.data() + at + IMAGE_SIGNATURE_LEN, image.size() - at - IMAGE_SIGNATURE_LEN);
    crypto_hash_sha512_final(&state, digest);

    uint8_t pk[crypto_sign_ed25519_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_ed25519_SECRETKEYBYTES];
    // The key pair comes from the seed on every call, so the same seed always yields the same
    // signing key.
    crypto_sign_ed25519_seed_keypair(pk, sk, seed.data());
    crypto_sign_ed25519_detached(image.data() + at, nullptr, digest, sizeof digest, sk);
    // Wipes the secret half from the stack once it has been used.
    std::memset(sk, 0, sizeof sk);
}

} // namespace

// A file set is an int32 count, then one file_entry per item, then each item's contents appended
// after that table with 4-byte alignment. Offsets are relative to the start of this buffer.
Bytes file_set(const std::vector<FileItem> &items, std::optional<int32_t> file_cnt)
{
    // Room for the count and every entry is reserved up front, so content offsets come after the
    // table.
    const size_t header = 4 + items.size() * sizeof(file_entry);
    Bytes out(header, 0);
    // file_cnt can make the stored count disagree with the number of entries actually written.
    int32_t count = file_cnt.value_or(static_cast<int32_t>(items.size()));
    put(out, 0, count);
    for (size_t k = 0; k < items.size(); k++) {
        const FileItem &item = items[k];
        file_entry entry;
        std::memset(&entry, 0, sizeof entry);
        // unterminated_path fills the whole path field with 'p' and leaves no NUL. Otherwise
        // strncpy stops one byte short, so the zeroed last byte always terminates the path.
        if (item.unterminated_path)
            std::memset(entry.path, 'p', sizeof entry.path);
        else
            std::strncpy(entry.path, item.path.c_str(), sizeof entry.path - 1);
        entry.type = item.type;
        uint32_t offset = 0;
        // Contents are appended only when there are some or the type is FILE_ENTRY_WRITE. Any
        // other empty entry keeps data_offset 0.
        if (!item.contents.empty() || item.type == FILE_ENTRY_WRITE)
            offset = static_cast<uint32_t>(append(out, item.contents));
        // data_offset and len overrides let an entry point anywhere, regardless of the contents
        // actually written.
        entry.data_offset = item.data_offset.value_or(offset);
        entry.len = item.len.value_or(static_cast<uint32_t>(item.contents.size()));
        put(out, 4 + k * sizeof entry, entry);
    }
    return out;
}

Block flash(const std::string &device, Bytes data, uint32_t flash_offset)
{
    Block b;
    b.name = device;
    b.type = 2;
    // The data arrives by value and is moved into the block.
    b.data = std::move(data);
    b.flash_offset = flash_offset;
    return b;
}

// The block's payload is the file set that file_set builds from these items.
Block files(const std::string &name, const std::vector<FileItem> &items)
{
    Block b;
    b.name = name;
    b.type = BLOCK_TYPE_FILE_SET;
    b.data = file_set(items);
    return b;
}

// Carries no data. When build sizes it, max(1, 0) still gives it a size of 1.
Block skipped(const std::string &name)
{
    Block b;
    b.name = name;
    b.type = BLOCK_TYPE_SKIPPED;
    return b;
}

// Each block's data is appended in order, 4-byte aligned. Then come the descriptor table, an
// optional all-zero end marker, padding, and the trailer. The trailer's sections are
// sections_before, then the table section, then sections_after.
Bytes build(const Image &image)
{
    Bytes out;
    std::vector<block_desc> table;
    for (const Block &block : image.blocks) {
        block_desc desc;
        std::memset(&desc, 0, sizeof desc);
        if (block.unterminated_name)
            std::memset(desc.name, 'n', sizeof desc.name);
        else
            std::strncpy(desc.name, block.name.c_str(), sizeof desc.name - 1);
        // Runs for every block, including those with empty data, which simply record the current
        // end as their offset.
        uint32_t offset = static_cast<uint32_t>(append(out, block.data));
        // Size is never derived as 0: an empty block still gets size 1.
        desc.size = block.size.value_or(std::max<uint32_t>(1, static_cast<uint32_t>(block.data.size())));
        desc.type = block.type;
        desc.block_version = block.version;
        // Only blocks of the flash kind default usedsize to their data length. All other kinds
        // default to 0.
        desc.usedsize = block.usedsize.value_or(
            block_kind_of(block.type) == BLOCK_KIND_FLASH ? static_cast<uint32_t>(block.data.size()) : 0);
        desc.image_offset = block.image_offset.value_or(offset);
        desc.flash_offset = block.flash_offset;
        table.push_back(desc);
    }
    // The end marker is a descriptor zeroed in every field, counted in the table section's length.
    if (image.end_marker) {
        block_desc end;
        std::memset(&end, 0, sizeof end);
        table.push_back(end);
    }

    const uint32_t table_at = static_cast<uint32_t>(out.size());
    const uint32_t table_bytes = static_cast<uint32_t>(table.size() * sizeof(block_desc));
    out.resize(out.size() + table_bytes);
    for (size_t k = 0; k < table.size(); k++)
        put(out, table_at + k * sizeof(block_desc), table[k]);
    // Padding sits between the table and the trailer. It moves the trailer but not the table's
    // offset.
    out.resize(out.size() + image.padding, 0);

    std::vector<section_entry> sections = image.sections_before;
    // Without the table section the trailer gives no way to locate the block table.
    if (!image.omit_table_section)
        sections.push_back(
            {SECTION_TYPE_BLOCK_TABLE, image.table_offset.value_or(table_at), image.table_len.value_or(table_bytes)});
    sections.insert(sections.end(), image.sections_after.begin(), image.sections_after.end());

    image_tail tail;
    std::memset(&tail, 0, sizeof tail);
    // section_count can disagree with the number of entries actually copied into the trailer.
    tail.count = image.section_count.value_or(static_cast<int32_t>(sections.size()));
    // Entries beyond six would not fit in the trailer; they are dropped.
    size_t fit = std::min<size_t>(sections.size(), IMAGE_TAIL_MAX_SECTIONS);
    for (size_t k = 0; k < fit; k++)
        tail.sections[k] = sections[k];
    size_t tail_at = out.size();
    out.resize(out.size() + sizeof tail);
    put(out, tail_at, tail);
    return out;
}

// Deterministic filler: a xorshift32 sequence whose low byte is kept at each step. Adding 1 after
// the multiply keeps seed 0 from giving state 0, which xorshift would never leave.
Bytes pattern(size_t len, uint32_t seed)
{
    Bytes out(len);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t k = 0; k < len; k++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[k] = static_cast<uint8_t>(x);
    }
    return out;
}

Seed test_seed(uint32_t n)
{
    // SHA-512 of a label and n: unrelated seeds for neighbouring numbers
    const std::string label = "imgbuild test seed " + std::to_string(n);
    uint8_t digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(digest, reinterpret_cast<const unsigned char *>(label.data()), label.size());
    Seed seed;
    // Only the first 32 of the digest's 64 bytes become the seed.
    std::memcpy(seed.data(), digest, seed.size());
    return seed;
}

// Derives the same public key sign_at uses for this seed, so a verifier can be given the key
// matching a test image.
PublicKey public_key(const Seed &seed)
{
    PublicKey pk;
    uint8_t sk[crypto_sign_ed25519_SECRETKEYBYTES];
    crypto_sign_ed25519_seed_keypair(pk.data(), sk, seed.data());
    std::memset(sk, 0, sizeof sk);
    return pk;
}

// Lowercase hex, high nibble first, two characters per byte: 0x3a becomes "3a", and 32 bytes give
// 64 characters.
std::string key_hex(const std::array<uint8_t, 32> &key)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : key) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Rebuilds the image as everything before the old trailer, then the payload, then the trailer with
// one more entry. The new entry's offset is the old trailer position, where the payload now
// starts. No alignment padding is added.
Bytes add_section(const Bytes &image, uint32_t type, const Bytes &payload, std::optional<uint32_t> len)
{
    image_tail tail = read_tail(image);
    if (tail.count < 0)
        throw std::invalid_argument("section count " + std::to_string(tail.count) + " is negative");
    if (tail.count >= IMAGE_TAIL_MAX_SECTIONS)
        throw std::invalid_argument("the section directory is full (" + std::to_string(tail.count) + " entries)");
    // Example: a 1000-byte image puts the payload at 1000 - IMAGE_TAIL_LEN. A 72-byte payload
    // makes the image 1072 bytes.
    const size_t at = image.size() - IMAGE_TAIL_LEN;
    if (at + payload.size() + IMAGE_TAIL_LEN > 0xFFFFFFFFu)
        throw std::invalid_argument("image too long for 32-bit offsets");

    Bytes out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), payload.begin(), payload.end());
    // len can override the recorded length so it disagrees with the payload.
    tail.sections[tail.count] = {type, static_cast<uint32_t>(at), len.value_or(static_cast<uint32_t>(payload.size()))};
    tail.count++;
    out.resize(out.size() + IMAGE_TAIL_LEN);
    put(out, out.size() - IMAGE_TAIL_LEN, tail);
    return out;
}

// The compatible string is zero-padded into bytes 0 to 63, then the version takes bytes 64 to 71.
Bytes manifest_bytes(const std::string &compatible, uint64_t version)
{
    Bytes out(IMAGE_MANIFEST_LEN, 0);
    // Anything past 64 bytes is dropped. add_manifest never passes more than 63.
    std::memcpy(out.data(), compatible.data(), std::min<size_t>(compatible.size(), 64));
    // Little-endian regardless of host: version 0x0102 gives byte 64 = 0x02 and byte 65 = 0x01.
    for (size_t k = 0; k < 8; k++)
        out[64 + k] = static_cast<uint8_t>(version >> (8 * k));
    return out;
}

Bytes add_manifest(const Bytes &image, const std::string &compatible, uint64_t version)
{
    // At most 63 bytes, so the 64-byte field always keeps at least one zero byte after the string.
    if (compatible.empty() || compatible.size() > 63)
        throw std::invalid_argument("compatible must be 1 to 63 bytes");
    // Rejects bytes of 0x80 and above whether char is signed (they compare below 0x20) or unsigned
    // (above 0x7e).
    for (char c : compatible)
        if (c < 0x20 || c > 0x7e)
            throw std::invalid_argument("compatible holds a byte that is not printable ASCII");
    return add_section(image, SECTION_TYPE_MANIFEST, manifest_bytes(compatible, version));
}

// The signature section is appended last and then signed, so its digest covers the updated
// trailer. Any later change to the image needs resign.
Bytes sign(const Bytes &image, const Seed &seed)
{
    // Taken before add_section: the old trailer position is exactly where the 64 zero bytes land.
    const size_t at = image.size() - IMAGE_TAIL_LEN;
    Bytes out = add_section(image, SECTION_TYPE_SIGNATURE, Bytes(IMAGE_SIGNATURE_LEN, 0));
    sign_at(out, at, seed);
    return out;
}

// Re-signs in place after a test has altered a signed image, using the first signature entry
// found.
void resign(Bytes &image, const Seed &seed)
{
    const image_tail tail = read_tail(image);
    // Only entries that fit in the trailer are scanned. A negative count scans none and ends in
    // the throw below.
    const int32_t entries = std::min<int32_t>(tail.count, IMAGE_TAIL_MAX_SECTIONS);
    for (int32_t k = 0; k < entries; k++) {
        const section_entry &s = tail.sections[k];
        if (s.type != SECTION_TYPE_SIGNATURE)
            continue;
        // The slot must be 64 bytes long and end no later than the trailer, so signing never
        // writes into the trailer.
        if (s.len != IMAGE_SIGNATURE_LEN || uint64_t(s.offset) + IMAGE_SIGNATURE_LEN > image.size() - IMAGE_TAIL_LEN)
            throw std::invalid_argument("signature section " + std::to_string(k) +
                                        " is not 64 bytes inside the payload");
        sign_at(image, s.offset, seed);
        return;
    }
    throw std::invalid_argument("no signature section among the section entries");
}

} // namespace imgbuild

// ---- Streams ----

namespace imgbuild
{

namespace
{

// Reads in host byte order and throws rather than reading past the end.
uint32_t get_u32(const Bytes &bytes, size_t at)
{
    if (at + 4 > bytes.size())
        throw std::invalid_argument("stream too short: no 4 bytes at " + std::to_string(at));
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// Hashes a followed by b. Chunks use it with the 12-byte head as a and the stored bytes as b.
Bytes sha256(const Bytes &a, const uint8_t *b, size_t b_len)
{
    crypto_hash_sha256_state state;
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, a.data(), a.size());
    crypto_hash_sha256_update(&state, b, b_len);
    crypto_hash_sha256_final(&state, digest.data());
    return digest;
}

// The 12-byte head of a chunk.
Bytes chunk_head(uint32_t index, uint32_t encoding, uint32_t stored_len)
{
    // Index, encoding and stored length sit at offsets 0, 4 and 8. The digest covers this head, so
    // renumbering or re-encoding a chunk changes its digest.
    Bytes head(STREAM_CHUNK_HEAD_LEN);
    put_u32(head, 0, index);
    put_u32(head, 4, encoding);
    put_u32(head, 8, stored_len);
    return head;
}

// Signs the header's first header_len - 64 bytes into its last 64.
void sign_header(Bytes &stream, uint32_t header_len, const Seed &seed)
{
    // header_len must hold at least the fixed head plus a signature, and must not run past the
    // stream.
    if (header_len < STREAM_HEAD_LEN + STREAM_SIGNATURE_LEN || header_len > stream.size())
        throw std::invalid_argument("no room for a header signature");
    const size_t signed_len = header_len - STREAM_SIGNATURE_LEN;
    // The signed message is the context followed by the SHA-512 of the signed part of the header.
    // The signature is written into the header's final 64 bytes.
    uint8_t message[STREAM_SIGNED_MESSAGE_LEN];
    // the context's 16 characters, without the string's NUL
    std::copy_n(STREAM_SIGNATURE_CONTEXT, STREAM_SIGNATURE_CONTEXT_LEN, message);
    crypto_hash_sha512(message + STREAM_SIGNATURE_CONTEXT_LEN, stream.data(), signed_len);
    uint8_t pk[crypto_sign_ed25519_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_ed25519_SECRETKEYBYTES];
    crypto_sign_ed25519_seed_keypair(pk, sk, seed.data());
    crypto_sign_ed25519_detached(stream.data() + signed_len, nullptr, message, sizeof message, sk);
    std::memset(sk, 0, sizeof sk);
}

#ifdef UPDATER_ZSTD
// One zstd frame of data, its window at most the chunk size, with its
// content size and without zstd's own checksum (the digest covers it).
Bytes compress_chunk(const uint8_t *data, size_t len, int level, uint32_t chunk_size)
{
    // The context is freed before any error is thrown, so no path leaks it.
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    if (!cctx)
        throw std::runtime_error("no zstd compression context");
    // Smallest window_log with 1 << window_log >= chunk_size. Chunk sizes are powers of two, so
    // 4096 gives exactly 12.
    int window_log = 0;
    while ((1u << window_log) < chunk_size)
        window_log++;
    // compressBound leaves room for the worst case, and the buffer is shrunk to the real length
    // afterwards.
    Bytes out(ZSTD_compressBound(len));
    // Each step runs only while no earlier step has failed, so n carries the first error to the
    // check below.
    size_t n = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(n))
        n = ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
    if (!ZSTD_isError(n))
        n = ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
    if (!ZSTD_isError(n))
        n = ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
    if (!ZSTD_isError(n))
        n = ZSTD_compress2(cctx, out.data(), out.size(), data, len);
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n))
        throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}
#endif

} // namespace

// Same job as put, but bounds-checked, for the stream header's fields.
void put_u32(Bytes &bytes, size_t at, uint32_t value)
{
    if (at + 4 > bytes.size())
        throw std::invalid_argument("no 4 bytes at " + std::to_string(at));
    std::memcpy(bytes.data() + at, &value, 4);
}

// Concatenates the data of every non-skipped block with no alignment padding. Offsets are relative
// to the start of this data space.
Bytes stream_data(const std::vector<Block> &blocks, std::vector<block_desc> *table)
{
    Bytes data;
    for (const Block &block : blocks) {
        block_desc desc;
        std::memset(&desc, 0, sizeof desc);
        if (block.unterminated_name)
            std::memset(desc.name, 'n', sizeof desc.name);
        else
            std::strncpy(desc.name, block.name.c_str(), sizeof desc.name - 1);
        const uint32_t offset = static_cast<uint32_t>(data.size());
        const bool skipped = block_kind_of(block.type) == BLOCK_KIND_SKIPPED;
        if (!skipped)
            data.insert(data.end(), block.data.begin(), block.data.end());
        desc.size = block.size.value_or(std::max<uint32_t>(1, static_cast<uint32_t>(block.data.size())));
        desc.type = block.type;
        desc.block_version = block.version;
        desc.usedsize = block.usedsize.value_or(skipped ? 0 : static_cast<uint32_t>(block.data.size()));
        desc.image_offset = block.image_offset.value_or(offset);
        desc.flash_offset = block.flash_offset;
        if (table)
            table->push_back(desc);
    }
    return data;
}

// The header is written first, then the chunks, then a one-entry trailer. A layout, when asked
// for, records where each part landed.
Bytes build_stream(const Stream &stream, StreamLayout *layout)
{
    // (cs & (cs - 1)) is zero only for a power of two: 4096 passes, 6144 does not.
    const uint32_t cs = stream.chunk_size;
    if (cs < STREAM_CHUNK_MIN || cs > STREAM_CHUNK_MAX || (cs & (cs - 1)) != 0)
        throw std::invalid_argument("chunk size " + std::to_string(cs) + " is not a power of two from 4096 to 1 MiB");
    if (stream.manifest && stream.manifest->size() != IMAGE_MANIFEST_LEN)
        throw std::invalid_argument("a manifest is 72 bytes");
    std::vector<block_desc> table;
    const Bytes data = stream_data(stream.blocks, &table);
    if (data.size() > 0xFFFFFFFFu)
        throw std::invalid_argument("data space longer than 32-bit offsets reach");
    // Rounds up. Example: 10000 bytes at cs 4096 gives 3 chunks, the last holding 1808 bytes. An
    // empty data space gives 0 chunks.
    const uint32_t chunk_count = static_cast<uint32_t>((data.size() + cs - 1) / cs);

    // the chunks as stored
    std::vector<std::pair<uint32_t, Bytes>> chunks;
    bool any_zstd = false;
    for (uint32_t k = 0; k < chunk_count; k++) {
        const size_t at = size_t(k) * cs, len = std::min<size_t>(cs, data.size() - at);
        auto special = stream.stored.find(k);
        if (special != stream.stored.end()) {
            chunks.push_back(special->second);
        } else {
            Bytes raw(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at + len));
            chunks.emplace_back(STREAM_ENCODING_RAW, raw);
#ifdef UPDATER_ZSTD
            // A chunk is stored compressed only if the zstd frame is strictly shorter than the raw
            // bytes.
            if (stream.zstd_level != 0) {
                Bytes packed = compress_chunk(raw.data(), raw.size(), stream.zstd_level, cs);
                if (packed.size() < raw.size())
                    chunks.back() = {STREAM_ENCODING_ZSTD, packed};
            }
#else
            if (stream.zstd_level != 0)
                throw std::invalid_argument("built without zstd: no compressed chunks");
#endif
        }
        // Chunks replaced from stream.stored count too, so an override with zstd encoding sets the
        // ZSTD flag.
        any_zstd = any_zstd || chunks.back().first == STREAM_ENCODING_ZSTD;
    }

    // The derived flags follow what was built. stream.flags can replace them to claim otherwise.
    uint32_t flags = (stream.manifest ? STREAM_FLAG_MANIFEST : 0) | (stream.seed ? STREAM_FLAG_SIGNED : 0) |
                     (any_zstd ? STREAM_FLAG_ZSTD : 0);
    flags = stream.flags.value_or(flags);
    // Sum of the header's parts. It is computed before they are written, and sign_header relies on
    // it as the header's end.
    const uint32_t header_len = static_cast<uint32_t>(
        STREAM_HEAD_LEN + (stream.manifest ? IMAGE_MANIFEST_LEN : 0) + table.size() * sizeof(block_desc) +
        size_t(chunk_count) * STREAM_DIGEST_LEN + (stream.seed ? STREAM_SIGNATURE_LEN : 0));

    // Fixed fields go at offsets 8 to 36 after the magic. All are host-order u32.
    Bytes out(STREAM_HEAD_LEN, 0);
    std::memcpy(out.data(), STREAM_MAGIC, STREAM_MAGIC_LEN);
    put_u32(out, 8, STREAM_FORMAT);
    put_u32(out, 12, header_len);
    put_u32(out, 16, flags);
    put_u32(out, 20, cs);
    put_u32(out, 24, chunk_count);
    put_u32(out, 28, static_cast<uint32_t>(table.size()));
    put_u32(out, 32, static_cast<uint32_t>(data.size()));
    put_u32(out, 36, STREAM_DIGEST_SHA256);
    if (stream.manifest)
        out.insert(out.end(), stream.manifest->begin(), stream.manifest->end());
    StreamLayout where;
    where.blocks_at = out.size();
    for (const block_desc &desc : table) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&desc);
        out.insert(out.end(), p, p + sizeof desc);
    }
    where.digests_at = out.size();
    // Each digest hashes the chunk's head and its stored bytes, not the decoded data.
    for (uint32_t k = 0; k < chunk_count; k++) {
        const Bytes digest = sha256(chunk_head(k, chunks[k].first, static_cast<uint32_t>(chunks[k].second.size())),
                                    chunks[k].second.data(), chunks[k].second.size());
        out.insert(out.end(), digest.begin(), digest.end());
    }
    // Signed last, because the signature covers every header byte before it, digests included.
    if (stream.seed) {
        out.resize(out.size() + STREAM_SIGNATURE_LEN, 0);
        sign_header(out, header_len, *stream.seed);
    }
    for (uint32_t k = 0; k < chunk_count; k++) {
        where.chunk_at.push_back(out.size());
        where.encoding.push_back(chunks[k].first);
        where.stored_len.push_back(static_cast<uint32_t>(chunks[k].second.size()));
        const Bytes head = chunk_head(k, chunks[k].first, static_cast<uint32_t>(chunks[k].second.size()));
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), chunks[k].second.begin(), chunks[k].second.end());
    }
    where.trailer_at = out.size();
    // The trailer's single section spans the header from offset 0, which gives a reader the
    // header's length.
    image_tail tail;
    std::memset(&tail, 0, sizeof tail);
    tail.count = 1;
    tail.sections[0] = {SECTION_TYPE_STREAM_HEADER, 0, header_len};
    out.resize(out.size() + sizeof tail);
    put(out, where.trailer_at, tail);
    if (layout) {
        where.header_len = header_len;
        where.flags = flags;
        where.chunk_size = cs;
        where.block_count = static_cast<uint32_t>(table.size());
        *layout = where;
    }
    return out;
}

// Parses a stream's layout back from its bytes. It checks bounds but neither digests nor
// signature.
StreamLayout stream_layout(const Bytes &stream)
{
    StreamLayout where;
    if (stream.size() < STREAM_HEAD_LEN || std::memcmp(stream.data(), STREAM_MAGIC, STREAM_MAGIC_LEN) != 0)
        throw std::invalid_argument("not a stream");
    where.header_len = get_u32(stream, 12);
    where.flags = get_u32(stream, 16);
    where.chunk_size = get_u32(stream, 20);
    // Manifest presence comes from the flags alone, so a stream built with overridden flags is
    // laid out as the flags say.
    const uint32_t chunk_count = get_u32(stream, 24);
    where.block_count = get_u32(stream, 28);
    where.blocks_at = STREAM_HEAD_LEN + ((where.flags & STREAM_FLAG_MANIFEST) ? IMAGE_MANIFEST_LEN : 0);
    where.digests_at = where.blocks_at + size_t(where.block_count) * sizeof(block_desc);
    // The block table and all digests must fit inside header_len, and header_len inside the
    // stream.
    if (where.header_len > stream.size() ||
        where.digests_at + size_t(chunk_count) * STREAM_DIGEST_LEN > where.header_len)
        throw std::invalid_argument("the stream's header does not fit");
    // Chunks are walked by their stored lengths, starting right after the header. The trailer
    // position is wherever the last chunk ends.
    size_t at = where.header_len;
    for (uint32_t k = 0; k < chunk_count; k++) {
        where.chunk_at.push_back(at);
        where.encoding.push_back(get_u32(stream, at + 4));
        where.stored_len.push_back(get_u32(stream, at + 8));
        at += STREAM_CHUNK_HEAD_LEN + size_t(where.stored_len.back());
        if (at > stream.size())
            throw std::invalid_argument("chunk " + std::to_string(k) + " reaches past the end of the stream");
    }
    where.trailer_at = at;
    return where;
}

// Reassembles the data space chunk by chunk in stored order. The index field of each chunk head is
// not checked.
Bytes stream_data_of(const Bytes &stream)
{
    const StreamLayout where = stream_layout(stream);
    Bytes data;
    for (size_t k = 0; k < where.chunk_at.size(); k++) {
        const uint8_t *stored = stream.data() + where.chunk_at[k] + STREAM_CHUNK_HEAD_LEN;
        if (where.encoding[k] == STREAM_ENCODING_RAW) {
            data.insert(data.end(), stored, stored + where.stored_len[k]);
            continue;
        }
#ifdef UPDATER_ZSTD
        // The output buffer is one chunk size, so a frame that decodes to more than that is
        // rejected with an error.
        Bytes out(where.chunk_size);
        size_t n = ZSTD_decompress(out.data(), out.size(), stored, where.stored_len[k]);
        if (ZSTD_isError(n))
            throw std::invalid_argument("chunk " + std::to_string(k) + ": " + ZSTD_getErrorName(n));
        data.insert(data.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
#else
        throw std::invalid_argument("built without zstd: chunk " + std::to_string(k) + " is compressed");
#endif
    }
    return data;
}

// Returns a copy with the low bit of one stored byte toggled. The header digest no longer matches
// unless redigest_stream is run.
Bytes flip_chunk_byte(const Bytes &stream, uint32_t k, uint32_t at)
{
    const StreamLayout where = stream_layout(stream);
    if (k >= where.chunk_at.size() || at >= where.stored_len[k])
        throw std::invalid_argument("no byte " + std::to_string(at) + " in chunk " + std::to_string(k));
    Bytes out = stream;
    // The offset skips the 12-byte chunk head, so only the chunk's bytes are touched.
    out[where.chunk_at[k] + STREAM_CHUNK_HEAD_LEN + at] ^= 0x01;
    return out;
}

// Moves whole chunks, head included, so chunks of different lengths can be exchanged. Each head
// keeps its own index, and the header's digests stay in their old order.
Bytes swap_chunks(const Bytes &stream, uint32_t a, uint32_t b)
{
    const StreamLayout where = stream_layout(stream);
    if (a >= where.chunk_at.size() || b >= where.chunk_at.size())
        throw std::invalid_argument("no such chunk");
    // After ordering, a's piece is the first to be replaced, and the bytes between the two chunks
    // are copied unchanged.
    if (a > b)
        std::swap(a, b);
    auto piece = [&](uint32_t k) {
        const size_t from = where.chunk_at[k], to = from + STREAM_CHUNK_HEAD_LEN + where.stored_len[k];
        return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                     stream.begin() + static_cast<std::ptrdiff_t>(to));
    };
    const size_t a_end = where.chunk_at[a] + STREAM_CHUNK_HEAD_LEN + where.stored_len[a];
    const size_t b_end = where.chunk_at[b] + STREAM_CHUNK_HEAD_LEN + where.stored_len[b];
    Bytes out(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(where.chunk_at[a]));
    const Bytes pa = piece(a), pb = piece(b);
    out.insert(out.end(), pb.begin(), pb.end());
    out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(a_end),
               stream.begin() + static_cast<std::ptrdiff_t>(where.chunk_at[b]));
    out.insert(out.end(), pa.begin(), pa.end());
    out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(b_end), stream.end());
    return out;
}

// Keeps everything before chunk k plus extra more bytes. Example: k = 1 and extra = 5 keep the
// header, chunk 0 and the first 5 bytes of chunk 1's head.
Bytes cut_at_chunk(const Bytes &stream, uint32_t k, size_t extra)
{
    const StreamLayout where = stream_layout(stream);
    // Any k past the last chunk cuts at the trailer instead.
    const size_t at = k < where.chunk_at.size() ? where.chunk_at[k] : where.trailer_at;
    if (at + extra > stream.size())
        throw std::invalid_argument("cut past the end of the stream");
    return Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at + extra));
}

// Refreshes the header signature after header bytes changed. It runs after redigest_stream,
// because the signature covers the digests.
void resign_stream(Bytes &stream, const Seed &seed)
{
    const StreamLayout where = stream_layout(stream);
    if (!(where.flags & STREAM_FLAG_SIGNED))
        throw std::invalid_argument("the stream header carries no signature");
    sign_header(stream, where.header_len, seed);
}

// Recomputes every digest from the chunk's current head and bytes and writes it into its header
// slot. A signed header then needs resign_stream.
void redigest_stream(Bytes &stream)
{
    const StreamLayout where = stream_layout(stream);
    for (size_t k = 0; k < where.chunk_at.size(); k++) {
        const Bytes head(stream.begin() + static_cast<std::ptrdiff_t>(where.chunk_at[k]),
                         stream.begin() + static_cast<std::ptrdiff_t>(where.chunk_at[k] + STREAM_CHUNK_HEAD_LEN));
        const Bytes digest =
            sha256(head, stream.data() + where.chunk_at[k] + STREAM_CHUNK_HEAD_LEN, where.stored_len[k]);
        std::copy(digest.begin(), digest.end(),
                  stream.begin() + static_cast<std::ptrdiff_t>(where.digests_at + k * STREAM_DIGEST_LEN));
    }
}

} // namespace imgbuild
