// image_pack: builds an update image from a short text description, and
// prints the structure of an existing image.
//
//   image_pack -o OUT DESCRIPTION
//   image_pack --inspect IMAGE
//
// Description: one block per line; the entries of a file set are indented
// below its "files" line. '#' starts a comment.
//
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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using imgbuild::Bytes;

[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    std::cerr << "image_pack: " << where << ": " << what << "\n";
    std::exit(1);
}

bool read_file(const std::string &path, Bytes &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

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
        std::string path = value.size() && value[0] == '/' ? value : base + "/" + value;
        if (!read_file(path, out))
            fail(where, "cannot read " + path);
    } else if (key == "fill" || key == "random") {
        size_t colon = value.find(':');
        if (colon == std::string::npos)
            fail(where, key + "= takes BYTE:LEN or SEED:LEN");
        uint32_t a = number(value.substr(0, colon), where);
        uint32_t len = number(value.substr(colon + 1), where);
        if (len > IMAGE_MAX_LEN)
            fail(where, "data longer than an image may be");
        out = key == "fill" ? Bytes(len, static_cast<uint8_t>(a)) : imgbuild::pattern(len, a);
    } else if (key == "text") {
        out.assign(value.begin(), value.end());
    } else {
        return false;
    }
    return true;
}

imgbuild::Image parse(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        fail(path, "cannot open");
    std::string base = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    imgbuild::Image image;
    std::vector<imgbuild::FileItem> *set = nullptr;
    std::vector<std::vector<imgbuild::FileItem>> sets;
    std::string line;
    for (int number_of_line = 1; std::getline(in, line); number_of_line++) {
        std::string where = path + ":" + std::to_string(number_of_line);
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        std::istringstream words(line);
        std::string verb, name;
        if (!(words >> verb))
            continue;
        if (!(words >> name))
            fail(where, verb + " needs a name or path");
        std::string rest;
        std::getline(words, rest);

        // key=value options; text= takes the rest of the line
        std::vector<std::pair<std::string, std::string>> options;
        std::istringstream opts(rest);
        std::string word;
        while (opts >> word) {
            size_t eq = word.find('=');
            if (eq == std::string::npos)
                fail(where, "expected key=value, got '" + word + "'");
            std::string key = word.substr(0, eq), value = word.substr(eq + 1);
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
            if (item.path.size() > 127)
                fail(where, "path longer than 127 characters");
            for (auto &[key, value] : options)
                if (!data_option(key, value, base, where, item.contents))
                    fail(where, "unknown option " + key);
            set->push_back(item);
            continue;
        }

        imgbuild::Block block;
        block.name = name;
        if (name.size() > 63)
            fail(where, "name longer than 63 characters");
        if (verb == "flash")
            block.type = 2;
        else if (verb == "skip")
            block.type = BLOCK_TYPE_SKIPPED;
        else if (verb == "files")
            block.type = BLOCK_TYPE_FILE_SET;
        else
            fail(where, "unknown block kind '" + verb + "' (flash, skip, files)");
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
        sets.emplace_back();
        set = block.type == BLOCK_TYPE_FILE_SET ? &sets.back() : nullptr;
    }
    for (size_t k = 0; k < image.blocks.size(); k++)
        if (image.blocks[k].type == BLOCK_TYPE_FILE_SET)
            image.blocks[k].data = imgbuild::file_set(sets[k]);
    return image;
}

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
    const void *zero = std::memchr(field, 0, size);
    if (!zero)
        return std::string(field, size) + " (no terminating zero)";
    return std::string(field);
}

int inspect(const std::string &path)
{
    Bytes image;
    if (!read_file(path, image))
        fail(path, "cannot read");
    std::printf("%s: %zu bytes\n", path.c_str(), image.size());
    if (image.size() < IMAGE_TAIL_LEN)
        fail(path, "shorter than the 124-byte trailer");
    image_tail tail;
    read_at(image, image.size() - IMAGE_TAIL_LEN, tail);
    std::printf("trailer at 0x%zx: %d section(s)\n", image.size() - IMAGE_TAIL_LEN, tail.count);
    int entries = tail.count < 0 ? 0 : tail.count > IMAGE_TAIL_MAX_SECTIONS ? IMAGE_TAIL_MAX_SECTIONS : tail.count;
    const section_entry *table = nullptr;
    for (int k = 0; k < entries; k++) {
        const section_entry &s = tail.sections[k];
        std::printf("  section %d: type 0x%x offset 0x%x len 0x%x%s\n", k, s.type, s.offset, s.len,
                    s.type == SECTION_TYPE_BLOCK_TABLE ? " (block table)" : "");
        if (!table && s.type == SECTION_TYPE_BLOCK_TABLE)
            table = &s;
    }
    if (!table)
        fail(path, "no block table section");
    for (uint32_t k = 0; k < table->len / sizeof(block_desc); k++) {
        block_desc d;
        if (!read_at(image, uint64_t(table->offset) + k * sizeof d, d))
            fail(path, "block table reaches past the end");
        if (d.size == 0) {
            std::printf("  block %u: end of table\n", k);
            break;
        }
        const char *kind = d.type == BLOCK_TYPE_FILE_SET ? "files" : d.type == BLOCK_TYPE_SKIPPED ? "skip" : "flash";
        std::printf("  block %u: %-5s %s type 0x%x version %u size 0x%x usedsize 0x%x image_offset 0x%x "
                    "flash_offset 0x%x\n",
                    k, kind, text_field(d.name, sizeof d.name).c_str(), d.type, d.block_version, d.size, d.usedsize,
                    d.image_offset, d.flash_offset);
        if (d.type != BLOCK_TYPE_FILE_SET)
            continue;
        int32_t count = 0;
        if (!read_at(image, d.image_offset, count))
            fail(path, "file set reaches past the end");
        for (int32_t e = 0; e < count; e++) {
            file_entry f;
            if (!read_at(image, uint64_t(d.image_offset) + 4 + uint64_t(e) * sizeof f, f))
                fail(path, "file entry reaches past the end");
            std::printf("    entry %d: type %d %s", e, f.type, text_field(f.path, sizeof f.path).c_str());
            if (f.type == FILE_ENTRY_WRITE)
                std::printf(" (%u bytes at 0x%x)", f.len, f.data_offset);
            std::printf("\n");
        }
    }
    return 0;
}

void usage()
{
    std::cerr << "usage: image_pack -o OUT DESCRIPTION\n"
                 "       image_pack --inspect IMAGE\n"
                 "The description format is documented at the top of tools/image_pack.cpp and in the README.\n";
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--inspect")
        return inspect(args[1]);
    if (args.size() == 3 && args[0] == "-o") {
        imgbuild::Image description = parse(args[2]);
        Bytes image = imgbuild::build(description);
        if (image.size() > IMAGE_MAX_LEN)
            fail(args[2], "image longer than 30 MiB");
        std::ofstream out(args[1], std::ios::binary);
        out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
        if (!out)
            fail(args[1], "cannot write");
        std::printf("%s: %zu bytes, %zu block(s)\n", args[1].c_str(), image.size(), description.blocks.size());
        return 0;
    }
    usage();
    return 2;
}
