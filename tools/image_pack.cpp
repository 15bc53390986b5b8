// image_pack: builds an update image from a short text description, signs
// it, makes signing keys, and prints the structure of an existing image.
//
//   image_pack -o OUT [--sign NAME.key] DESCRIPTION
//   image_pack -o OUT --stream [--zstd LEVEL] [--chunk SIZE] [--sign NAME.key] DESCRIPTION
//   image_pack --keygen NAME
//   image_pack --inspect IMAGE|STREAM [--key NAME.pub]
//   image_pack --help
//
// --keygen NAME writes a new Ed25519 key pair: NAME.key, the 32-byte secret
// seed as 64 hexadecimal digits and a line end (mode 0600), and NAME.pub, the
// public key in the same form; it never replaces existing files. A device
// applies only images signed for it once NAME.pub is installed as
// /etc/image_updater/ed25519.pub.
// --sign NAME.key adds a signature section (64 bytes right before the
// trailer, one more directory entry; docs/image-format.md) to the image it
// builds.
// --stream writes a stream (docs/image-format.md#streamed-images) from the same
// description: the data of the blocks cut into chunks of SIZE bytes (64 KiB
// unless --chunk says otherwise: a power of two from 4 KiB to 1 MiB, K and M
// suffixes allowed), each stored raw or, with --zstd LEVEL, as one zstd
// frame where that is shorter; --sign signs its header.
// --inspect prints the trailer, the signature section, the manifest and the
// block table (of a stream: its header, and every chunk verified against its
// digest); with --key FILE it also says whether the signature verifies
// against a key of FILE, read as the device reads its key file (one key per
// line, '#' comments and empty lines left out), and exits 1 when it does not
// or when the manifest is malformed.
// NAME.key and NAME.pub files hold one key: 64 hexadecimal digits,
// optionally one line end ("\n" or "\r\n"), nothing else.
// Exit status: 0 done, 1 failed, 2 wrong usage.
//
// Description: one block per line; the entries of a file set are indented
// below its "files" line. '#' starts a comment. "compatible NAME" (one word
// of 1 to 63 printable ASCII bytes) and "version N" (decimal, below 2^64),
// both or neither, add the manifest section (72 bytes right before the
// trailer, ahead of the signature).
//   compatible  board-a
//   version     42
//   flash  /dev/mtd0  offset=0x0  file=kernel.bin
//   flash  /dev/mtd1  offset=0x20000  fill=0xA5:65536
//   flash  /dev/mtd2  random=7:100000
//   skip   bootloader
//   files  settings
//     write   /mnt/mtd/app/run.sh  file=run.sh
//     write   /mnt/mtd/etc/motd    text=hello world
//     remove  /mnt/mtd/old.bin
//     nothing /mnt/mtd/keep
//     type=7  /mnt/mtd/unknown
//
// Block options: offset= (flash offset), version=, type= (block type), and
// the data as file=PATH, fill=BYTE:LEN, random=SEED:LEN or text=REST OF LINE.
// Relative file= paths are taken from the description's folder.
#include "image_builder.h"
#include "image_acceptance.h"
#include "image_signature.h"
#include "image_stream.h"

#include <sodium/crypto_sign_ed25519.h>
#ifdef UPDATER_ZSTD
#include <zstd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using imgbuild::Bytes;

// Writes "image_pack: WHERE: WHAT" to stderr and exits with status 1, the "failed" status. Because
// it never returns, callers use it on an error path in place of a return value, as read_file and
// parse do throughout.
[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    std::cerr << "image_pack: " << where << ": " << what << "\n";
    std::exit(1);
}

// Reads a whole file; fails naming the file and the system's reason.
Bytes read_file(const std::string &path, const std::string &where)
{
    // "IMAGE: cannot open: ...", or "DESCRIPTION:LINE: cannot open DATA: ..."
    const std::string named = where == path ? "" : " " + path;
    // WHERE is the path itself when the image or description is read, giving "IMAGE: cannot open:
    // ...". For a file= option it is "DESCRIPTION:LINE", and the message then also names the data
    // file it could not open.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(where, "cannot open" + named + ": " + std::strerror(errno));
    Bytes out;
    uint8_t chunk[65536];
    // Reads in 64 KiB pieces until read returns 0 (end of file). A read interrupted by a signal
    // (EINTR) is retried rather than treated as an error.
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is saved before close, because close could overwrite it and the message would
            // then give the wrong reason.
            int err = errno;
            close(fd);
            fail(where, "cannot read" + named + ": " + std::strerror(err));
        }
        if (n == 0)
            break;
        out.insert(out.end(), chunk, chunk + n);
    }
    close(fd);
    return out;
}

// Creates path (never replacing a file) with these contents and mode; on
// failure returns the system's reason.
std::string write_new_file(const std::string &path, const std::string &contents, mode_t mode)
{
    // O_EXCL makes open fail when the path already exists, so an existing file is never
    // overwritten. The mode applies only to the new file, and the process umask can narrow it
    // further.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return std::strerror(errno);
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            // A failed write removes the half-written file, so a key pair is never left with a
            // truncated key in it.
            unlink(path.c_str());
            return std::strerror(err);
        }
        done += static_cast<size_t>(n);
    }
    // A failing close also counts as a failed write: the file is removed and the system's reason
    // is returned.
    if (close(fd) != 0) {
        int err = errno;
        unlink(path.c_str());
        return std::strerror(err);
    }
    // The empty string means success; callers test the result with .empty().
    return "";
}

// A key file: 64 hexadecimal digits, optionally one line end, as the device
// reads its key.
std::array<uint8_t, 32> read_key(const std::string &path)
{
    // The whole file is read with its own path as WHERE. parse_device_key's nonzero result is
    // turned into one error message, whatever the exact defect in the file was.
    Bytes text = read_file(path, path);
    std::array<uint8_t, 32> key;
    if (parse_device_key(reinterpret_cast<const char *>(text.data()), text.size(), key.data()) != 0)
        fail(path, "malformed key file: not 64 hexadecimal digits and at most one line end");
    return key;
}

// A device key file (one key per line, '#' comments and empty lines), as
// the device reads /etc/image_updater/ed25519.pub.
device_keys read_device_keys(const std::string &path)
{
    Bytes text = read_file(path, path);
    device_keys keys;
    uint32_t bad_line = 0;
    // The size limit is checked before parsing, so an oversized file is refused with its own
    // message instead of a line error.
    if (text.size() > DEVICE_KEY_FILE_MAX)
        fail(path, "malformed key file: longer than " + std::to_string(DEVICE_KEY_FILE_MAX) + " bytes");
    // A nonzero bad_line names the first line that failed. Zero means every line was readable but
    // the file held no key, or more than DEVICE_KEYS_MAX of them.
    if (parse_device_keys(reinterpret_cast<const char *>(text.data()), text.size(), &keys, &bad_line) != 0)
        fail(path, bad_line
                       ? "malformed key file: line " + std::to_string(bad_line) +
                             " is not 64 hexadecimal digits and one line end"
                       : std::string("malformed key file: no key, or more than ") + std::to_string(DEVICE_KEYS_MAX));
    return keys;
}

// Base 0 lets the number be written in decimal, hexadecimal with 0x, or octal with a leading 0.
// For example, "0x20000" gives 131072 and "010" gives 8. Empty text, trailing characters, an
// overflow (errno) or a value above 32 bits all fail naming WHERE.
uint32_t number(const std::string &text, const std::string &where)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno || v > 0xFFFFFFFFull)
        fail(where, "not a 32-bit number: '" + text + "'");
    return static_cast<uint32_t>(v);
}

// Reads data given as file=, fill=, random= or text= into out; false if the
// option is none of these.
bool data_option(const std::string &key, const std::string &value, const std::string &base, const std::string &where,
                 Bytes &out)
{
    if (key == "file") {
        // Absolute paths are used as they stand. Relative ones are joined to the description's
        // folder: with description img/desc.txt, file=kernel.bin reads img/kernel.bin.
        std::string path = value.size() && value[0] == '/' ? value : base + "/" + value;
        out = read_file(path, where);
    } else if (key == "fill" || key == "random") {
        // The value is split at its first colon. For fill=0xA5:65536, a is 0xA5 and len is 65536.
        // Since fill keeps only the low byte of a, fill=0x1A5:4 gives four 0xA5 bytes.
        size_t colon = value.find(':');
        if (colon == std::string::npos)
            fail(where, key + "= takes BYTE:LEN or SEED:LEN");
        uint32_t a = number(value.substr(0, colon), where);
        uint32_t len = number(value.substr(colon + 1), where);
        // The length is bounded before any bytes are allocated, so a huge LEN fails at once
        // instead of building a buffer no image could hold.
        if (len > IMAGE_MAX_LEN)
            fail(where, "data longer than an image may be");
        out = key == "fill" ? Bytes(len, static_cast<uint8_t>(a)) : imgbuild::pattern(len, a);
    } else if (key == "text") {
        // The text is copied byte for byte, with no terminating zero and no line end added.
        out.assign(value.begin(), value.end());
    } else {
        // Returning false lets the caller report the unknown option under its own key name.
        return false;
    }
    return true;
}

// A description: the blocks, and the manifest when it names one.
struct Description {
    imgbuild::Image image;
    // The compatible name is never empty once given, because every description line needs a second
    // word.
    std::string compatible; // empty: no "compatible" line
    std::optional<uint64_t> version;
};

// Only decimal is accepted, and the first character must be a digit. That check matters because
// strtoull itself would skip leading blanks and accept a '+' or '-' sign, so "-1" and " 5" are
// refused here. Values of 2^64 or more set errno and fail.
uint64_t number64(const std::string &text, const std::string &where)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno)
        fail(where, "not a decimal number below 2^64: '" + text + "'");
    return static_cast<uint64_t>(v);
}

// "compatible NAME" and "version N": the manifest.
bool manifest_line(const std::string &verb, const std::string &name, const std::string &rest, const std::string &where,
                   Description &out)
{
    // Returning false hands every other verb back to parse, which then reads the line as a block.
    if (verb != "compatible" && verb != "version")
        return false;
    // rest is whatever followed the name on the line. Anything other than blanks, tabs or a CR
    // from a CRLF line end means a second word was given.
    if (rest.find_first_not_of(" \t\r") != std::string::npos)
        fail(where, verb + " takes one word");
    if (verb == "version") {
        if (out.version)
            fail(where, "a second version line");
        out.version = number64(name, where);
        return true;
    }
    if (!out.compatible.empty())
        fail(where, "a second compatible line");
    // A compatible name is 1 to 63 bytes, the limit the description format states.
    if (name.size() > 63)
        fail(where, "compatible longer than 63 characters");
    // Only 0x21 to 0x7e are allowed, so spaces and control bytes are refused. Bytes of 0x80 and
    // above fail as well, whether char is signed (they are then negative) or unsigned (they are
    // then above 0x7e).
    for (char c : name)
        if (c < 0x21 || c > 0x7e)
            fail(where, "compatible holds a byte that is not printable ASCII");
    out.compatible = name;
    return true;
}

Description parse(const std::string &path)
{
    Description out;
    Bytes text = read_file(path, path);
    std::istringstream in(std::string(text.begin(), text.end()));
    // base is the description's folder, used by file= options: "desc.txt" gives ".", and
    // "/a/b/desc.txt" gives "/a/b".
    std::string base = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    imgbuild::Image &image = out.image;
    // set points at the entry list of the most recent block when that block is a file set, and is
    // null otherwise. A null set is what makes an indented line after a flash or skip block fail.
    std::vector<imgbuild::FileItem> *set = nullptr;
    // sets gets exactly one list per block, empty for blocks that are not file sets, so sets[k]
    // matches image.blocks[k] when the payloads are built at the end.
    std::vector<std::vector<imgbuild::FileItem>> sets;
    std::string line;
    for (int number_of_line = 1; std::getline(in, line); number_of_line++) {
        std::string where = path + ":" + std::to_string(number_of_line);
        size_t hash = line.find('#');
        // A '#' anywhere cuts the rest of the line, including inside a text= value.
        if (hash != std::string::npos)
            line.erase(hash);
        // Indentation is tested after the comment is removed. Blank and comment-only lines are
        // then skipped, because no verb can be read from them.
        bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        std::istringstream words(line);
        std::string verb, name;
        if (!(words >> verb))
            continue;
        if (!(words >> name))
            fail(where, verb + " needs a name or path");
        std::string rest;
        // rest keeps everything after the name, leading whitespace included. It is parsed below as
        // the line's options.
        std::getline(words, rest);
        // Only unindented lines can be manifest lines. An indented "version" line is read as a
        // file entry instead.
        if (!indented && manifest_line(verb, name, rest, where, out))
            continue;

        // key=value options; text= takes the rest of the line
        std::vector<std::pair<std::string, std::string>> options;
        std::istringstream opts(rest);
        std::string word;
        while (opts >> word) {
            size_t eq = word.find('=');
            if (eq == std::string::npos)
                fail(where, "expected key=value, got '" + word + "'");
            std::string key = word.substr(0, eq), value = word.substr(eq + 1);
            // text= takes the rest of the line, with its spacing as typed. For "text=hello world",
            // word is "text=hello" and getline adds " world", giving "hello world".
            if (key == "text") {
                std::string tail;
                std::getline(opts, tail);
                value += tail;
            }
            options.emplace_back(key, value);
        }

        if (indented) {
            if (!set)
                fail(where, "a file entry must follow a 'files' line");
            imgbuild::FileItem item;
            item.path = name;
            // The verb decides the entry type. "type=N" is recognised by its prefix and allows any
            // 32-bit number; the cast makes type=0xFFFFFFFF the entry type -1.
            if (verb == "write")
                item.type = FILE_ENTRY_WRITE;
            else if (verb == "remove")
                item.type = FILE_ENTRY_REMOVE;
            else if (verb == "nothing")
                item.type = FILE_ENTRY_NOTHING;
            else if (verb.rfind("type=", 0) == 0)
                item.type = static_cast<int32_t>(number(verb.substr(5), where));
            else
                fail(where, "unknown file entry '" + verb + "' (write, remove, nothing, type=N)");
            // At most 127 bytes, so the 128-byte path field always keeps a zero byte after the
            // path.
            if (item.path.size() > 127)
                fail(where, "path longer than 127 characters");
            // Data options overwrite each other, so a second file= or text= on the same line
            // replaces the contents given by the first.
            for (auto &[key, value] : options)
                if (!data_option(key, value, base, where, item.contents))
                    fail(where, "unknown option " + key);
            set->push_back(item);
            continue;
        }

        imgbuild::Block block;
        block.name = name;
        // At most 63 bytes, so the 64-byte name field always keeps a zero byte after the name.
        if (name.size() > 63)
            fail(where, "name longer than 63 characters");
        if (verb == "flash")
            block.type = 2;
        else if (verb == "skip")
            block.type = BLOCK_TYPE_SKIPPED;
        else if (verb == "files")
            block.type = BLOCK_TYPE_FILE_SET;
        else
            fail(where, "unknown block kind '" + verb + "' (flash, skip, files; compatible, version)");
        // Options are applied after the verb, so type= overrides the type the verb chose. Whether
        // the block counts as a file set is decided below from this final type.
        for (auto &[key, value] : options) {
            if (key == "offset")
                block.flash_offset = number(value, where);
            else if (key == "version")
                block.version = number(value, where);
            else if (key == "type")
                block.type = number(value, where);
            else if (!data_option(key, value, base, where, block.data))
                fail(where, "unknown option " + key);
        }
        image.blocks.push_back(block);
        // The matching entry list is added even for blocks that are not file sets. set is taken
        // again right after emplace_back because the vector may have moved its elements, which
        // would leave an older pointer dangling.
        sets.emplace_back();
        set = block_kind_of(block.type) == BLOCK_KIND_FILE_SET ? &sets.back() : nullptr;
    }
    // File-set payloads are built only once all lines are read. Each replaces any data the block's
    // own options gave it, and its entries come from sets[k] in the order they were listed.
    for (size_t k = 0; k < image.blocks.size(); k++)
        if (block_kind_of(image.blocks[k].type) == BLOCK_KIND_FILE_SET)
            image.blocks[k].data = imgbuild::file_set(sets[k]);
    // The manifest needs both lines or neither. With only a version line, the compatible name is
    // empty (true) while !version is false, the two sides differ, and parsing fails.
    if (out.compatible.empty() != !out.version)
        fail(path, "a manifest needs both a compatible line and a version line");
    return out;
}

// The end is computed in 64 bits, so an offset read from the image cannot wrap past the bounds
// check. On false, out is left untouched. memcpy avoids unaligned access to the packed bytes.
template <typename T>
bool read_at(const Bytes &image, uint64_t at, T &out)
{
    if (at + sizeof out > image.size())
        return false;
    std::memcpy(&out, image.data() + at, sizeof out);
    return true;
}

std::string text_field(const char *field, size_t size)
{
    // The search for a zero byte is limited to the field's size. An unterminated name is therefore
    // printed whole, with a note, and nothing past the field is read.
    const void *zero = std::memchr(field, 0, size);
    if (!zero)
        return std::string(field, size) + " (no terminating zero)";
    return std::string(field);
}

std::string hex(const uint8_t *bytes, size_t len)
{
    // Each byte becomes two lowercase digits, high half first: 0xA5 becomes "a5".
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t k = 0; k < len; k++) {
        out += digits[bytes[k] >> 4];
        out += digits[bytes[k] & 15];
    }
    return out;
}

// Prints the signature section the device would use; with a key, whether it
// verifies. False when a key was given and the signature does not verify.
bool inspect_signature(const Bytes &image, const device_keys *keys)
{
    // inspect refuses images longer than 32 bits before calling this, so the cast keeps the exact
    // size.
    const uint32_t len = static_cast<uint32_t>(image.size());
    section_place place;
    std::string problem;
    // Only SECTION_FOUND leaves problem empty. Every other result sets a problem, or, for an
    // absent section, prints its own "none" line as well.
    switch (find_unique_section(image.data(), len, SECTION_TYPE_SIGNATURE, IMAGE_SIGNATURE_LEN, &place)) {
    case SECTION_FOUND:
        std::printf("signature: section %d offset 0x%x len 0x%x\n  %s\n", place.index, place.offset, place.len,
                    hex(image.data() + place.offset, IMAGE_SIGNATURE_LEN).c_str());
        break;
    case SECTION_ABSENT:
        std::printf("signature: none, the image is unsigned\n");
        problem = "the image is unsigned";
        break;
    case SECTION_SEVERAL:
        problem = "sections " + std::to_string(place.index) + " and " + std::to_string(place.other) +
                  " are both signature sections";
        break;
    case SECTION_BAD_LENGTH:
        problem = "section " + std::to_string(place.index) + " has length " + std::to_string(place.len) + ", not " +
                  std::to_string(IMAGE_SIGNATURE_LEN);
        break;
    case SECTION_BAD_POSITION:
        problem = "section " + std::to_string(place.index) + " reaches past the payload area";
        break;
    }
    // The "malformed" line is printed only when the result names a section index. An unsigned
    // image has already been reported by its "none" line.
    if (!problem.empty() && place.index >= 0)
        std::printf("signature: malformed: %s\n", problem.c_str());
    // Without keys, the signature is only shown, so a missing or malformed one does not change the
    // exit status.
    if (!keys)
        return true;
    if (problem.empty()) {
        // The digest covers the image as image_signature_digest defines it, given where the
        // signature lies. problem starts as the failure message and is cleared by the first key
        // whose Ed25519 detached check passes.
        uint8_t digest[IMAGE_DIGEST_LEN];
        image_signature_digest(image.data(), len, place.offset, digest);
        problem = keys->count == 1
                      ? "signed with another key, or changed after signing"
                      : "signed with none of the " + std::to_string(keys->count) + " keys, or changed after signing";
        for (uint32_t k = 0; k < keys->count; k++) {
            if (crypto_sign_ed25519_verify_detached(image.data() + place.offset, digest, sizeof digest, keys->key[k]) ==
                0) {
                problem.clear();
                // The key is numbered from 1, and only when the key file holds several keys.
                if (keys->count > 1)
                    std::printf("signature: key %u of %u\n", k + 1, keys->count);
                break;
            }
        }
    }
    if (!problem.empty()) {
        std::printf("signature: does NOT verify (%s)\n", problem.c_str());
        return false;
    }
    std::printf("signature: verifies\n");
    return true;
}

// Prints the manifest the device would read. False when it is malformed.
bool inspect_manifest(const Bytes &image)
{
    const uint32_t len = static_cast<uint32_t>(image.size());
    section_place place;
    image_manifest manifest;
    const char *why = nullptr;
    int32_t at = -1;
    std::string problem;
    switch (find_unique_section(image.data(), len, SECTION_TYPE_MANIFEST, IMAGE_MANIFEST_LEN, &place)) {
    case SECTION_FOUND:
        // The section's bytes are copied into the struct because the result already confirmed a
        // section of IMAGE_MANIFEST_LEN inside the payload area.
        std::memcpy(&manifest, image.data() + place.offset, sizeof manifest);
        // On failure, why describes the fault, and at gives the offending byte of the compatible
        // name, or -1 when no single byte is at fault.
        if (check_manifest_compatible(&manifest, &why, &at) != 0) {
            problem = std::string("compatible ") + why;
            if (at >= 0)
                problem += " (byte " + std::to_string(at) + ")";
            break;
        }
        std::printf("manifest: section %d offset 0x%x: made for %s, version %llu\n", place.index, place.offset,
                    manifest.compatible, static_cast<unsigned long long>(manifest.version));
        return true;
    case SECTION_ABSENT:
        // A missing manifest is not an error, so this returns true and the exit status is
        // unaffected.
        std::printf("manifest: none (accepted only by devices with neither a compatible file nor a floor)\n");
        return true;
    case SECTION_SEVERAL:
        problem = "sections " + std::to_string(place.index) + " and " + std::to_string(place.other) +
                  " are both manifest sections";
        break;
    case SECTION_BAD_LENGTH:
        problem = "section " + std::to_string(place.index) + " has length " + std::to_string(place.len) + ", not " +
                  std::to_string(IMAGE_MANIFEST_LEN);
        break;
    case SECTION_BAD_POSITION:
        problem = "section " + std::to_string(place.index) + " reaches past the payload area";
        break;
    }
    // Every result other than a good manifest or none at all reaches here through a break.
    std::printf("manifest: malformed: %s\n", problem.c_str());
    return false;
}

// Declared ahead because inspect hands streams over to it, and it is defined further down.
int inspect_stream(const std::string &path, const std::string &key_path);

int inspect(const std::string &path, const std::string &key_path)
{
    device_keys keys;
    // The key file is read before the image, so a malformed key file fails before anything is
    // printed.
    if (!key_path.empty())
        keys = read_device_keys(key_path);
    Bytes image = read_file(path, path);
    // Streams are recognised by their magic bytes at the start. inspect_stream then opens the file
    // again and reads the key file itself.
    if (image.size() >= STREAM_MAGIC_LEN && std::memcmp(image.data(), STREAM_MAGIC, STREAM_MAGIC_LEN) == 0)
        return inspect_stream(path, key_path);
    std::printf("%s: %zu bytes\n", path.c_str(), image.size());
    if (image.size() < IMAGE_TAIL_LEN)
        fail(path, "shorter than the 124-byte trailer");
    if (image.size() > 0xFFFFFFFFu)
        fail(path, "longer than 32-bit offsets reach");
    image_tail tail;
    // This read cannot fail, because the image was just checked to be at least IMAGE_TAIL_LEN
    // bytes long.
    read_at(image, image.size() - IMAGE_TAIL_LEN, tail);
    std::printf("trailer at 0x%zx: %d section(s)\n", image.size() - IMAGE_TAIL_LEN, tail.count);
    // The count is clamped to the directory's size: a count of -3 shows no entries, and a count of
    // 100 shows IMAGE_TAIL_MAX_SECTIONS.
    int entries = tail.count < 0 ? 0 : tail.count > IMAGE_TAIL_MAX_SECTIONS ? IMAGE_TAIL_MAX_SECTIONS : tail.count;
    const section_entry *table = nullptr;
    for (int k = 0; k < entries; k++) {
        const section_entry &s = tail.sections[k];
        std::printf("  section %d: type 0x%x offset 0x%x len 0x%x%s\n", k, s.type, s.offset, s.len,
                    s.type == SECTION_TYPE_BLOCK_TABLE ? " (block table)"
                    : s.type == SECTION_TYPE_SIGNATURE ? " (signature)"
                    : s.type == SECTION_TYPE_MANIFEST  ? " (manifest)"
                                                       : "");
        // The first block-table entry in the directory is the one whose table gets printed.
        if (!table && s.type == SECTION_TYPE_BLOCK_TABLE)
            table = &s;
    }
    bool verified = inspect_signature(image, key_path.empty() ? nullptr : &keys);
    // with a key, a malformed manifest is refused like a bad signature
    if (!inspect_manifest(image) && !key_path.empty())
        verified = false;
    // stdout is flushed so the lines above come out before any error message that fail writes to
    // stderr.
    std::fflush(stdout);
    if (!table)
        fail(path, "no block table section");
    // len / sizeof(block_desc) descriptors are read, and any remainder is ignored. The walk stops
    // early at a descriptor whose size is 0, the end marker. Offsets are added in 64 bits, so a
    // table near the end of the 32-bit range cannot wrap.
    for (uint32_t k = 0; k < table->len / sizeof(block_desc); k++) {
        block_desc d;
        if (!read_at(image, uint64_t(table->offset) + k * sizeof d, d))
            fail(path, "block table reaches past the end");
        if (d.size == 0) {
            std::printf("  block %u: end of table\n", k);
            break;
        }
        const enum block_kind kind_of = block_kind_of(d.type);
        const char *kind = kind_of == BLOCK_KIND_FILE_SET ? "files" : kind_of == BLOCK_KIND_SKIPPED ? "skip" : "flash";
        std::printf("  block %u: %-5s %s type 0x%x version %u size 0x%x usedsize 0x%x image_offset 0x%x "
                    "flash_offset 0x%x\n",
                    k, kind, text_field(d.name, sizeof d.name).c_str(), d.type, d.block_version, d.size, d.usedsize,
                    d.image_offset, d.flash_offset);
        if (kind_of != BLOCK_KIND_FILE_SET)
            continue;
        // A file set begins with a 32-bit entry count, and its entries follow at offset 4. A
        // negative count shows no entries. Each entry is bounds-checked, so an oversized count
        // stops with an error at the first entry that does not fit.
        int32_t count = 0;
        if (!read_at(image, d.image_offset, count))
            fail(path, "file set reaches past the end");
        for (int32_t e = 0; e < count; e++) {
            file_entry f;
            if (!read_at(image, uint64_t(d.image_offset) + 4 + uint64_t(e) * sizeof f, f))
                fail(path, "file entry reaches past the end");
            std::printf("    entry %d: type %d %s", e, f.type, text_field(f.path, sizeof f.path).c_str());
            // Only write entries carry contents, so only they show a length and a data offset.
            if (f.type == FILE_ENTRY_WRITE)
                std::printf(" (%u bytes at 0x%x)", f.len, f.data_offset);
            std::printf("\n");
        }
    }
    // The exit status is 1 only when a key was given and the signature did not verify or the
    // manifest is malformed.
    return verified ? 0 : 1;
}

// Prints the entries of a stream's file set k from the verified data space.
// A stream's file set is read once, from start to end: the entries come
// first, and each write entry's contents after them and after the contents
// of the write entries before it. False when the payload breaks that rule.
bool inspect_stream_file_set(uint32_t k, const block_desc &d, const Bytes &data)
{
    // start and end bound this file set within the data space. Offsets inside the payload are
    // relative to start.
    const uint64_t start = d.image_offset, end = start + d.usedsize;
    int32_t count = 0;
    std::memcpy(&count, data.data() + start, sizeof count);
    std::printf("  files of block %u (%s): %d entr%s\n", k, text_field(d.name, sizeof d.name).c_str(), count,
                count == 1 ? "y" : "ies");
    // A negative count is taken as no entries. With count 3, the entries end at 4 + 3 ×
    // sizeof(file_entry) from the payload's start, and that must not exceed usedsize.
    const uint64_t entries_end = 4 + uint64_t(count > 0 ? count : 0) * sizeof(file_entry);
    if (entries_end > d.usedsize) {
        std::printf("    file set: %d entries reach past its 0x%x bytes\n", count, d.usedsize);
        return false;
    }
    bool ok = true;
    // contents_end moves forward with each accepted write entry. For example, if the entries end
    // at 0x100 and the first write puts 0x10 bytes at 0x100, contents_end becomes 0x110, and a
    // next write at 0x108 is reported as beginning too early.
    uint64_t contents_end = entries_end; // from the payload's start
    for (int32_t e = 0; e < count; e++) {
        file_entry f;
        std::memcpy(&f, data.data() + start + 4 + uint64_t(e) * sizeof f, sizeof f);
        std::printf("    entry %d: type %d %s", e, f.type, text_field(f.path, sizeof f.path).c_str());
        if (f.type == FILE_ENTRY_WRITE) {
            std::printf(" (%u bytes at 0x%x)", f.len, f.data_offset);
            if (f.data_offset < contents_end) {
                std::printf(": contents begin before 0x%llx, where what comes before them ends",
                            static_cast<unsigned long long>(contents_end));
                ok = false;
            } else if (start + f.data_offset + f.len > end) {
                std::printf(": contents reach past the file set's 0x%x bytes", d.usedsize);
                ok = false;
            } else {
                // Only accepted entries move contents_end, so after a rejected entry the next one
                // is still checked against the last good end.
                contents_end = uint64_t(f.data_offset) + f.len;
            }
        }
        std::printf("\n");
    }
    return ok;
}

// Prints a stream's header with the device's view of its signature (with
// --key) and manifest, verifies every chunk with the product's reader, then
// shows the file sets from the verified data. 0 when everything verifies.
int inspect_stream(const std::string &path, const std::string &key_path)
{
    device_keys keys;
    // The key file is read again here because this function is given only its path.
    if (!key_path.empty())
        keys = read_device_keys(key_path);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(path, std::string("cannot open: ") + std::strerror(errno));
    struct stat st;
    // The size is printed only when fstat succeeds; it is for information and plays no part in the
    // check.
    if (fstat(fd, &st) == 0)
        std::printf("%s: %lld bytes, a stream\n", path.c_str(), static_cast<long long>(st.st_size));
    std::fflush(stdout);
    stream_reader r;
    // If the header is refused, the reader and then the descriptor are closed, a single verdict
    // line is printed, and the run exits 1.
    if (stream_read_header(&r, fd) != 0) {
        stream_close(&r);
        close(fd);
        std::printf("stream: does NOT verify\n");
        return 1;
    }
    bool verified = true;
    const stream_head &h = r.head;
    std::string flags;
    // The set flag bits are named as a comma-separated list: manifest and signed together give
    // "manifest, signed". No set bits print "none".
    for (auto [bit, name] : {std::pair<uint32_t, const char *>{STREAM_FLAG_MANIFEST, "manifest"},
                             {STREAM_FLAG_SIGNED, "signed"},
                             {STREAM_FLAG_ZSTD, "zstd"}})
        if (h.flags & bit)
            flags += std::string(flags.empty() ? "" : ", ") + name;
    std::printf("header: 0x%x bytes, format %u, flags 0x%x (%s), chunk size 0x%x, %u chunk(s), 0x%x bytes of data, "
                "%u block(s)\n",
                h.header_len, h.format, h.flags, flags.empty() ? "none" : flags.c_str(), h.chunk_size, h.chunk_count,
                h.data_len, h.block_count);

    // The signature occupies the header's last STREAM_SIGNATURE_LEN bytes, and signed_len is the
    // length of the header in front of it.
    const uint32_t signed_len = h.header_len - STREAM_SIGNATURE_LEN;
    if (h.flags & STREAM_FLAG_SIGNED)
        std::printf("signature: 64 bytes at 0x%x\n  %s\n", signed_len, hex(r.header + signed_len, 64).c_str());
    else
        std::printf("signature: none, the stream is unsigned\n");
    if (!key_path.empty()) {
        // Without the signed flag, problem keeps "the stream is unsigned", so with --key an
        // unsigned stream fails.
        std::string problem = "the stream is unsigned";
        if (h.flags & STREAM_FLAG_SIGNED) {
            uint8_t message[STREAM_SIGNED_MESSAGE_LEN];
            // The signed message is built from the header bytes in front of the signature.
            // signature_key_index gives the index of the first key that verifies it, or a negative
            // value when none does.
            stream_signed_message(r.header, signed_len, message);
            const int key = signature_key_index(r.header + signed_len, message, sizeof message, &keys);
            problem = key >= 0 ? ""
                      : keys.count == 1
                          ? "signed with another key, or changed after signing"
                          : "signed with none of the " + std::to_string(keys.count) + " keys, or changed after signing";
            if (key >= 0 && keys.count > 1)
                std::printf("signature: key %d of %u\n", key + 1, keys.count);
        }
        if (problem.empty()) {
            std::printf("signature: verifies\n");
        } else {
            std::printf("signature: does NOT verify (%s)\n", problem.c_str());
            verified = false;
        }
    }
    if (r.has_manifest) {
        const char *why = nullptr;
        int32_t at = -1;
        if (check_manifest_compatible(&r.manifest, &why, &at) == 0) {
            std::printf("manifest: made for %s, version %llu\n", r.manifest.compatible,
                        static_cast<unsigned long long>(r.manifest.version));
        } else {
            std::printf("manifest: malformed: compatible %s%s\n", why,
                        at >= 0 ? (" (byte " + std::to_string(at) + ")").c_str() : "");
            // with a key, a malformed manifest is refused like a bad signature
            if (!key_path.empty())
                verified = false;
        }
    } else {
        std::printf("manifest: none (accepted only by devices with neither a compatible file nor a floor)\n");
    }
    // The descriptors are copied out so the file sets can still be shown after the reader is
    // closed.
    std::vector<block_desc> table(h.block_count);
    for (uint32_t k = 0; k < h.block_count; k++) {
        block_desc &d = table[k];
        std::memcpy(&d, &r.blocks[k], sizeof d);
        const enum block_kind kind_of = block_kind_of(d.type);
        const char *kind = kind_of == BLOCK_KIND_FILE_SET ? "files" : kind_of == BLOCK_KIND_SKIPPED ? "skip" : "flash";
        std::printf("  block %u: %-5s %s type 0x%x version %u size 0x%x usedsize 0x%x image_offset 0x%x "
                    "flash_offset 0x%x\n",
                    k, kind, text_field(d.name, sizeof d.name).c_str(), d.type, d.block_version, d.size, d.usedsize,
                    d.image_offset, d.flash_offset);
    }
    std::fflush(stdout);
    // Blocks are checked as a whole before any chunk is read. On failure the run stops with one
    // verdict line and exit status 1.
    if (stream_check_blocks(&r) != 0) {
        stream_close(&r);
        close(fd);
        std::printf("stream: does NOT verify\n");
        return 1;
    }

    // every chunk through the device's reader; the data kept to show the file sets
    Bytes data, buffer(h.chunk_size), stored(h.chunk_size);
    stream_chunk chunk;
    int got;
    // stream_next_chunk returns 1 for each verified chunk and 0 at a clean end. Any other value
    // ends the loop, and the stream is then reported below as not verifying.
    while ((got = stream_next_chunk(&r, buffer.data(), stored.data(), &chunk)) == 1) {
        if (chunk.encoding == STREAM_ENCODING_ZSTD)
            std::printf("  chunk %u: zstd, 0x%x bytes for 0x%x at 0x%x: verified\n", chunk.index, chunk.stored_len,
                        chunk.len, chunk.offset);
        else
            std::printf("  chunk %u: raw, 0x%x bytes at 0x%x: verified\n", chunk.index, chunk.len, chunk.offset);
        std::fflush(stdout);
        data.insert(data.end(), chunk.data, chunk.data + chunk.len);
    }
    std::fflush(stdout);
    // The reader's position after the last read is taken as the end of the trailer, so the
    // trailer's start is printed as that position minus IMAGE_TAIL_LEN.
    const uint64_t trailer_at = r.position;
    stream_close(&r);
    close(fd);
    if (got != 0) {
        std::printf("stream: does NOT verify\n");
        return 1;
    }
    std::printf("trailer: at 0x%llx, the one the header gives; the stream ends with it\n",
                static_cast<unsigned long long>(trailer_at - IMAGE_TAIL_LEN));

    // the file sets, read as a device reads them: once, from start to end
    for (uint32_t k = 0; k < table.size(); k++)
        if (block_kind_of(table[k].type) == BLOCK_KIND_FILE_SET && !inspect_stream_file_set(k, table[k], data))
            verified = false;
    return verified ? 0 : 1;
}

// DEVICE_KEY_PATH is joined by the compiler to the literals around it, so the macro has to expand
// to a string literal.
const char kUsage[] =
    "usage: image_pack -o OUT [--sign NAME.key] DESCRIPTION   build an image (signed with --sign)\n"
    "       image_pack -o OUT --stream [--zstd LEVEL] [--chunk SIZE] [--sign NAME.key] DESCRIPTION\n"
    "                                                         build a stream: chunks of SIZE bytes (default 64K,\n"
    "                                                         4K to 1M, a power of two), zstd where it is shorter\n"
    "       image_pack --keygen NAME                          write a key pair: NAME.key (secret), NAME.pub\n"
    "       image_pack --inspect IMAGE|STREAM [--key NAME.pub]\n"
    "                                                         print an image or a stream (verifying its chunks);\n"
    "                                                         with --key, check its signature\n"
    "       image_pack --help\n"
    "Key files hold 64 hexadecimal digits and a line end. The device's key is NAME.pub, installed as\n" DEVICE_KEY_PATH
    ".\n"
    "The description format: docs/images-and-signing.md (\"Image description format\") and the top of\n"
    "tools/image_pack.cpp; the image's bytes: docs/image-format.md.\n";

// Writes the message and the usage text to stderr, then exits with status 2, the "wrong usage"
// status.
[[noreturn]] void usage_error(const std::string &what)
{
    std::cerr << "image_pack: " << what << "\n" << kUsage;
    std::exit(2);
}

int keygen(const std::string &name)
{
    const std::string secret_path = name + ".key", public_path = name + ".pub";
    // Both paths are checked before a seed is drawn, so an existing file leaves both files
    // untouched. O_EXCL in write_new_file still refuses a file that appears in the meantime.
    for (const std::string &path : {secret_path, public_path})
        if (access(path.c_str(), F_OK) == 0)
            fail(path, "exists; not replaced");
    imgbuild::Seed seed;
    // A short result from getrandom counts as failure, like an error does, so a partly filled seed
    // is never used.
    if (getrandom(seed.data(), seed.size(), 0) != static_cast<ssize_t>(seed.size()))
        fail(name, std::string("no random seed: ") + std::strerror(errno));
    // The public key is derived before the seed is wiped below.
    const std::string public_hex = imgbuild::key_hex(imgbuild::public_key(seed));
    std::string why = write_new_file(secret_path, imgbuild::key_hex(seed) + "\n", 0600);
    // The seed is zeroed whether or not the secret file was written.
    seed.fill(0);
    if (!why.empty())
        fail(secret_path, "cannot create: " + why);
    why = write_new_file(public_path, public_hex + "\n", 0644);
    // If the public file cannot be created, the secret file is removed, so a failed run leaves
    // neither file behind.
    if (!why.empty()) {
        unlink(secret_path.c_str());
        fail(public_path, "cannot create: " + why);
    }
    std::printf("%s: secret key (keep it off the device)\n%s: public key %s\n", secret_path.c_str(),
                public_path.c_str(), public_hex.c_str());
    return 0;
}

// Creates or replaces out_path with these bytes.
void write_out(const std::string &out_path, const Bytes &bytes)
{
    // O_TRUNC replaces an existing output. The 0644 mode applies only to a newly created file.
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail(out_path, std::string("cannot create: ") + std::strerror(errno));
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(out_path, std::string("cannot write: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0)
        fail(out_path, std::string("cannot write: ") + std::strerror(errno));
}

int pack(const std::string &out_path, const std::string &description_path, const std::string &key_path)
{
    // The seed is set only when a key path is given, and it is used only in that case.
    imgbuild::Seed seed;
    // The key is read before the description, so a bad key fails before any data file is opened.
    if (!key_path.empty())
        seed = read_key(key_path);
    Description description = parse(description_path);
    // The manifest is added before signing, so it lies ahead of the signature, since each addition
    // goes right before the trailer, and the signature covers it.
    Bytes image = imgbuild::build(description.image);
    if (description.version)
        image = imgbuild::add_manifest(image, description.compatible, *description.version);
    if (!key_path.empty())
        image = imgbuild::sign(image, seed);
    // The size is checked on the finished image, with the manifest and signature included, and
    // before anything is written.
    if (image.size() > IMAGE_MAX_LEN)
        fail(description_path, "image longer than 30 MiB");
    write_out(out_path, image);
    std::printf("%s: %zu bytes, %zu block(s)", out_path.c_str(), image.size(), description.image.blocks.size());
    if (description.version)
        std::printf(", made for %s, version %llu", description.compatible.c_str(),
                    static_cast<unsigned long long>(*description.version));
    if (!key_path.empty())
        std::printf(", signed for public key %s", imgbuild::key_hex(imgbuild::public_key(seed)).c_str());
    std::printf("\n");
    return 0;
}

// --chunk SIZE: decimal or 0x hexadecimal, optionally K or M (KiB, MiB).
uint32_t chunk_size_option(const std::string &text)
{
    // A trailing K or k multiplies by 1024, and M or m by 1048576. "64K" gives 65536, "0x10000"
    // also gives 65536, and "3K" gives 3072, which is not a power of two and is refused.
    std::string digits = text;
    uint64_t unit = 1;
    if (!digits.empty() &&
        (digits.back() == 'K' || digits.back() == 'k' || digits.back() == 'M' || digits.back() == 'm')) {
        unit = digits.back() == 'K' || digits.back() == 'k' ? 1024 : 1048576;
        digits.pop_back();
    }
    char *end = nullptr;
    errno = 0;
    // A leading '-' is refused here, since strtoull would otherwise accept it and return a wrapped
    // value. Every parse failure yields size 0, which then fails the minimum check.
    const unsigned long long v = digits.empty() || digits[0] == '-' ? 0 : std::strtoull(digits.c_str(), &end, 0);
    // v is at most 2^20 before it is multiplied, so even with the MiB unit the product, 2^40, fits
    // in 64 bits.
    const uint64_t size = end && *end == '\0' && !errno && v <= (1u << 20) ? v * unit : 0;
    // size & (size - 1) is zero only for powers of two, and for 0, which the minimum already
    // refuses.
    if (size < STREAM_CHUNK_MIN || size > STREAM_CHUNK_MAX || (size & (size - 1)) != 0)
        usage_error("--chunk " + text + ": not a power of two from 4K (4096) to 1M (1048576)");
    return static_cast<uint32_t>(size);
}

// --zstd LEVEL: 1 to zstd's highest level.
int zstd_level_option(const std::string &text)
{
#ifdef UPDATER_ZSTD
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The highest level is the one the zstd library it was built with reports, so it is checked at
    // run time.
    if (text.empty() || *end != '\0' || errno || v < 1 || v > ZSTD_maxCLevel())
        usage_error("--zstd " + text + ": not a level from 1 to " + std::to_string(ZSTD_maxCLevel()));
    return static_cast<int>(v);
#else
    // Without zstd support, any --zstd fails with exit status 1 rather than 2.
    fail("--zstd " + text, "this image_pack is built without zstd (UPDATER_ZSTD=OFF)");
#endif
}

int pack_stream(const std::string &out_path, const std::string &description_path, const std::string &key_path,
                uint32_t chunk_size, int zstd_level)
{
    imgbuild::Seed seed;
    if (!key_path.empty())
        seed = read_key(key_path);
    Description description = parse(description_path);
    imgbuild::Stream stream;
    stream.blocks = description.image.blocks;
    stream.chunk_size = chunk_size;
    stream.zstd_level = zstd_level;
    if (description.version)
        stream.manifest = imgbuild::manifest_bytes(description.compatible, *description.version);
    if (!key_path.empty())
        stream.seed = seed;
    if (stream.blocks.size() > STREAM_BLOCKS_MAX)
        fail(description_path, "a stream holds at most " + std::to_string(STREAM_BLOCKS_MAX) + " blocks");
    // what the device would allocate for the header, before any chunk is compressed
    const Bytes data = imgbuild::stream_data(stream.blocks, nullptr);
    if (data.size() > 0xFFFFFFFFu)
        fail(description_path, "data longer than 32-bit offsets reach");
    // This is ceiling division: 100000 bytes of data in 65536-byte chunks needs 2 chunks.
    const uint64_t chunks = (data.size() + chunk_size - 1) / chunk_size;
    // The header grows with one digest per chunk. 1 MiB of data at 4 KiB chunks already needs 256
    // digests, which is why a larger --chunk keeps the header under the limit.
    const uint64_t header_len = STREAM_HEAD_LEN + (stream.manifest ? IMAGE_MANIFEST_LEN : 0) +
                                stream.blocks.size() * sizeof(block_desc) + chunks * STREAM_DIGEST_LEN +
                                (stream.seed ? STREAM_SIGNATURE_LEN : 0);
    if (header_len > STREAM_HEADER_MAX)
        fail(description_path, std::to_string(chunks) + " chunks of " + std::to_string(chunk_size) +
                                   " bytes make a header of " + std::to_string(header_len) +
                                   " bytes, more than a device reads (" + std::to_string(STREAM_HEADER_MAX) +
                                   "): choose a larger --chunk");
    imgbuild::StreamLayout layout;
    const Bytes bytes = imgbuild::build_stream(stream, &layout);
    write_out(out_path, bytes);
    size_t packed = 0;
    // Each chunk the builder stored as a zstd frame is counted for the summary line.
    for (uint32_t encoding : layout.encoding)
        packed += encoding == STREAM_ENCODING_ZSTD;
    std::printf("%s: %zu bytes, a stream of %zu chunk(s) of %u bytes (%zu zstd-compressed) for 0x%zx bytes of data, "
                "%zu block(s)",
                out_path.c_str(), bytes.size(), layout.chunk_at.size(), chunk_size, packed, data.size(),
                stream.blocks.size());
    if (description.version)
        std::printf(", made for %s, version %llu", description.compatible.c_str(),
                    static_cast<unsigned long long>(*description.version));
    if (!key_path.empty())
        std::printf(", signed for public key %s", imgbuild::key_hex(imgbuild::public_key(seed)).c_str());
    std::printf("\n");
    return 0;
}

int run(int argc, char **argv)
{
    // options that take a value, and what they were given
    std::vector<std::pair<std::string, std::string>> options = {{"-o", ""},        {"--sign", ""}, {"--keygen", ""},
                                                                {"--inspect", ""}, {"--key", ""},  {"--zstd", ""},
                                                                {"--chunk", ""}};
    bool stream = false;
    // value returns a reference to an option's stored text. A name missing from the table throws
    // std::logic_error, which main reports as a failure.
    auto value = [&](const std::string &name) -> std::string & {
        for (auto &option : options)
            if (option.first == name)
                return option.second;
        throw std::logic_error(name);
    };
    std::vector<std::string> operands;
    for (int k = 1; k < argc; k++) {
        std::string arg = argv[k];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--stream") {
            if (stream)
                usage_error("--stream given twice");
            stream = true;
            continue;
        }
        bool known = false;
        for (auto &option : options) {
            if (arg != option.first)
                continue;
            known = true;
            // Each of these options must be followed by a non-empty value. An empty value means
            // "not given", which is also how a repeated option is detected.
            if (k + 1 >= argc || argv[k + 1][0] == '\0')
                usage_error(arg + " needs a value");
            if (!option.second.empty())
                usage_error(arg + " given twice");
            option.second = argv[++k];
        }
        if (known)
            continue;
        // A lone "-" is taken as an operand, not as an option.
        if (arg.size() > 1 && arg[0] == '-')
            usage_error("unknown option " + arg);
        operands.push_back(arg);
    }
    // The references stay valid because options is not changed after the argument loop.
    const std::string &out = value("-o"), &sign = value("--sign"), &keygen_name = value("--keygen"),
                      &inspect_path = value("--inspect"), &key = value("--key"), &zstd = value("--zstd"),
                      &chunk = value("--chunk");
    if (!stream && (!zstd.empty() || !chunk.empty()))
        usage_error("--zstd and --chunk go with --stream");
    if (stream && out.empty())
        usage_error("--stream needs -o OUT and a description");
    // The modes take precedence in this order: --keygen, then --inspect, then -o. Each refuses the
    // options that belong only to the others.
    if (!keygen_name.empty()) {
        if (!out.empty() || !sign.empty() || !inspect_path.empty() || !key.empty() || !operands.empty())
            usage_error("--keygen takes a name and nothing else");
        return keygen(keygen_name);
    }
    if (!inspect_path.empty()) {
        if (!out.empty() || !sign.empty() || !operands.empty())
            usage_error("--inspect takes an image and, optionally, --key");
        // An empty key path means --key was not given, so inspect only prints the image.
        return inspect(inspect_path, key);
    }
    if (!out.empty()) {
        if (!key.empty())
            usage_error("--key goes with --inspect; an image is signed with --sign NAME.key");
        if (operands.size() != 1)
            usage_error("-o OUT takes one description");
        // Without --chunk, STREAM_CHUNK_DEFAULT is used, and without --zstd the level is 0, so
        // every chunk is stored raw.
        if (stream)
            return pack_stream(out, operands[0], sign, chunk.empty() ? STREAM_CHUNK_DEFAULT : chunk_size_option(chunk),
                               zstd.empty() ? 0 : zstd_level_option(zstd));
        return pack(out, operands[0], sign);
    }
    if (!sign.empty() || !key.empty())
        usage_error("--sign needs -o OUT and a description; --key needs --inspect");
    // No mode was chosen, so this is a usage error with exit status 2.
    usage_error(operands.empty() ? "nothing to do" : "a description needs -o OUT");
}

} // namespace

int main(int argc, char **argv)
{
    // Errors the builder throws, such as std::invalid_argument from add_section or build_stream,
    // end here with a message and exit status 1.
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "image_pack: %s\n", e.what());
        return 1;
    }
}
