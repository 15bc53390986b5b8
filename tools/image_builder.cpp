#include "image_builder.h"

#include <sodium/crypto_hash_sha512.h>
#include <sodium/crypto_sign_ed25519.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace imgbuild
{

namespace
{

template <typename T>
void put(Bytes &out, size_t at, const T &record)
{
    std::memcpy(out.data() + at, &record, sizeof record);
}

size_t append(Bytes &out, const Bytes &data)
{
    size_t at = out.size();
    out.insert(out.end(), data.begin(), data.end());
    // keep the next piece 4-byte aligned, as a packer would
    while (out.size() % 4)
        out.push_back(0);
    return at;
}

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
    crypto_hash_sha512_update(&state, image.data(), at);
    crypto_hash_sha512_update(&state, image.data() + at + IMAGE_SIGNATURE_LEN, image.size() - at - IMAGE_SIGNATURE_LEN);
    crypto_hash_sha512_final(&state, digest);

    uint8_t pk[crypto_sign_ed25519_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_ed25519_SECRETKEYBYTES];
    crypto_sign_ed25519_seed_keypair(pk, sk, seed.data());
    crypto_sign_ed25519_detached(image.data() + at, nullptr, digest, sizeof digest, sk);
    std::memset(sk, 0, sizeof sk);
}

} // namespace

Bytes file_set(const std::vector<FileItem> &items, std::optional<int32_t> file_cnt)
{
    const size_t header = 4 + items.size() * sizeof(file_entry);
    Bytes out(header, 0);
    int32_t count = file_cnt.value_or(static_cast<int32_t>(items.size()));
    put(out, 0, count);
    for (size_t k = 0; k < items.size(); k++) {
        const FileItem &item = items[k];
        file_entry entry;
        std::memset(&entry, 0, sizeof entry);
        if (item.unterminated_path)
            std::memset(entry.path, 'p', sizeof entry.path);
        else
            std::strncpy(entry.path, item.path.c_str(), sizeof entry.path - 1);
        entry.type = item.type;
        uint32_t offset = 0;
        if (!item.contents.empty() || item.type == FILE_ENTRY_WRITE)
            offset = static_cast<uint32_t>(append(out, item.contents));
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
    b.data = std::move(data);
    b.flash_offset = flash_offset;
    return b;
}

Block files(const std::string &name, const std::vector<FileItem> &items)
{
    Block b;
    b.name = name;
    b.type = BLOCK_TYPE_FILE_SET;
    b.data = file_set(items);
    return b;
}

Block skipped(const std::string &name)
{
    Block b;
    b.name = name;
    b.type = BLOCK_TYPE_SKIPPED;
    return b;
}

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
        uint32_t offset = static_cast<uint32_t>(append(out, block.data));
        desc.size = block.size.value_or(std::max<uint32_t>(1, static_cast<uint32_t>(block.data.size())));
        desc.type = block.type;
        desc.block_version = block.version;
        desc.usedsize = block.usedsize.value_or(
            block_kind_of(block.type) == BLOCK_KIND_FLASH ? static_cast<uint32_t>(block.data.size()) : 0);
        desc.image_offset = block.image_offset.value_or(offset);
        desc.flash_offset = block.flash_offset;
        table.push_back(desc);
    }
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
    out.resize(out.size() + image.padding, 0);

    std::vector<section_entry> sections = image.sections_before;
    if (!image.omit_table_section)
        sections.push_back(
            {SECTION_TYPE_BLOCK_TABLE, image.table_offset.value_or(table_at), image.table_len.value_or(table_bytes)});
    sections.insert(sections.end(), image.sections_after.begin(), image.sections_after.end());

    image_tail tail;
    std::memset(&tail, 0, sizeof tail);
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
    std::memcpy(seed.data(), digest, seed.size());
    return seed;
}

PublicKey public_key(const Seed &seed)
{
    PublicKey pk;
    uint8_t sk[crypto_sign_ed25519_SECRETKEYBYTES];
    crypto_sign_ed25519_seed_keypair(pk.data(), sk, seed.data());
    std::memset(sk, 0, sizeof sk);
    return pk;
}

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

Bytes add_section(const Bytes &image, uint32_t type, const Bytes &payload, std::optional<uint32_t> len)
{
    image_tail tail = read_tail(image);
    if (tail.count < 0)
        throw std::invalid_argument("section count " + std::to_string(tail.count) + " is negative");
    if (tail.count >= IMAGE_TAIL_MAX_SECTIONS)
        throw std::invalid_argument("the section directory is full (" + std::to_string(tail.count) + " entries)");
    const size_t at = image.size() - IMAGE_TAIL_LEN;
    if (at + payload.size() + IMAGE_TAIL_LEN > 0xFFFFFFFFu)
        throw std::invalid_argument("image too long for 32-bit offsets");

    Bytes out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), payload.begin(), payload.end());
    tail.sections[tail.count] = {type, static_cast<uint32_t>(at), len.value_or(static_cast<uint32_t>(payload.size()))};
    tail.count++;
    out.resize(out.size() + IMAGE_TAIL_LEN);
    put(out, out.size() - IMAGE_TAIL_LEN, tail);
    return out;
}

Bytes manifest_bytes(const std::string &compatible, uint64_t version)
{
    Bytes out(IMAGE_MANIFEST_LEN, 0);
    std::memcpy(out.data(), compatible.data(), std::min<size_t>(compatible.size(), 64));
    for (size_t k = 0; k < 8; k++)
        out[64 + k] = static_cast<uint8_t>(version >> (8 * k));
    return out;
}

Bytes add_manifest(const Bytes &image, const std::string &compatible, uint64_t version)
{
    if (compatible.empty() || compatible.size() > 63)
        throw std::invalid_argument("compatible must be 1 to 63 bytes");
    for (char c : compatible)
        if (c < 0x20 || c > 0x7e)
            throw std::invalid_argument("compatible holds a byte that is not printable ASCII");
    return add_section(image, SECTION_TYPE_MANIFEST, manifest_bytes(compatible, version));
}

Bytes sign(const Bytes &image, const Seed &seed)
{
    const size_t at = image.size() - IMAGE_TAIL_LEN;
    Bytes out = add_section(image, SECTION_TYPE_SIGNATURE, Bytes(IMAGE_SIGNATURE_LEN, 0));
    sign_at(out, at, seed);
    return out;
}

void resign(Bytes &image, const Seed &seed)
{
    const image_tail tail = read_tail(image);
    const int32_t entries = std::min<int32_t>(tail.count, IMAGE_TAIL_MAX_SECTIONS);
    for (int32_t k = 0; k < entries; k++) {
        const section_entry &s = tail.sections[k];
        if (s.type != SECTION_TYPE_SIGNATURE)
            continue;
        if (s.len != IMAGE_SIGNATURE_LEN || uint64_t(s.offset) + IMAGE_SIGNATURE_LEN > image.size() - IMAGE_TAIL_LEN)
            throw std::invalid_argument("signature section " + std::to_string(k) +
                                        " is not 64 bytes inside the payload");
        sign_at(image, s.offset, seed);
        return;
    }
    throw std::invalid_argument("no signature section among the section entries");
}

} // namespace imgbuild
