/*
 * Builds the table of malformed images. Each row has a case name, a function that spoils an
 * otherwise valid imgbuild::Image in one place, and the text the refusal line must contain. The
 * spoilers push offsets or lengths past the image end or into 32-bit wrap-around, leave a name or
 * a path without its terminating zero byte, give a relative path, or make the section count too
 * large or negative. The same rows feed the unit tests, the end-to-end tests and the fuzz seeds.
 */
#include "malformed_images.h"

namespace corpus
{

using imgbuild::Bytes;
using imgbuild::FileItem;

std::vector<Malformed> malformed_images()
{
    // kHuge (0xFFFFFFF0) puts the table 16 bytes below 2^32, which is why the expected message
    // quotes 0xfffffff0.
    return {Malformed{"TablePastEnd", [](imgbuild::Image &i) { i.table_offset = kHuge; },
                      "error of image: block table 0xfffffff0+0x"},
            Malformed{"TableLongerThanFile", [](imgbuild::Image &i) { i.table_len = 88 * 1000; },
                      "error of image: block table"},
            Malformed{"FlashDataPastEnd",
                      [](imgbuild::Image &i) {
                          i.blocks.push_back(imgbuild::flash("/dev/mtd0", Bytes(64, 1)));
                          // Claims 1 MiB of used data while the block carries only 64 bytes, so
                          // the data runs past the end of the image.
                          i.blocks.back().usedsize = 0x100000;
                      },
                      " (flash /dev/mtd0): data 0x"},
            Malformed{"FlashOffsetWraps",
                      [](imgbuild::Image &i) {
                          i.blocks.push_back(imgbuild::flash("/dev/mtd0", Bytes(64, 1)));
                          i.blocks.back().image_offset = kHuge;
                          // 0xFFFFFFF0 + 0x20 = 0x1_00000010, which is 0x10 in 32 bits. The
                          // message expects "reaches past the end", so the check must catch the
                          // overflow and not accept the small wrapped end.
                          i.blocks.back().usedsize = 0x20; // offset + len wraps in 32 bits
                      },
                      " (flash /dev/mtd0): data 0xfffffff0+0x20 reaches past the end"},
            Malformed{"NameUnterminated",
                      [](imgbuild::Image &i) {
                          i.blocks.push_back(imgbuild::skipped("x"));
                          i.blocks.back().unterminated_name = true;
                      },
                      ": name has no terminating zero byte within 64 bytes"},
            Malformed{"FileCountFieldPastEnd",
                      [](imgbuild::Image &i) {
                          i.blocks.push_back(imgbuild::files("late", {}));
                          // The file-set block starts at kHuge, so even its file_cnt field lies
                          // outside the image.
                          i.blocks.back().image_offset = kHuge;
                      },
                      " (file set) at 0xfffffff0: file_cnt reaches past the end"},
            Malformed{"HugeFileCount",
                      [](imgbuild::Image &i) {
                          i.blocks.push_back(imgbuild::Block{});
                          i.blocks.back().name = "many";
                          i.blocks.back().type = BLOCK_TYPE_FILE_SET;
                          // The set declares 0x7FFFFFFF entries but holds none; the message quotes
                          // that count in decimal, 2147483647.
                          i.blocks.back().data = imgbuild::file_set({}, 0x7FFFFFFF);
                      },
                      "2147483647 entries reach past the end"},
            Malformed{"EntriesPastEnd",
                      [](imgbuild::Image &i) {
                          i.blocks.push_back(imgbuild::Block{});
                          i.blocks.back().name = "few";
                          i.blocks.back().type = BLOCK_TYPE_FILE_SET;
                          // One real entry, but the count field says 40.
                          i.blocks.back().data = imgbuild::file_set({FileItem{"/tmp/a", 2, {}}}, 40);
                      },
                      "40 entries reach past the end"},
            Malformed{"PathUnterminated",
                      [](imgbuild::Image &i) {
                          FileItem item{"/tmp/a", 2, {}};
                          item.unterminated_path = true;
                          i.blocks.push_back(imgbuild::files("set", {item}));
                      },
                      " (file set) entry 0: path has no terminating zero byte"},
            Malformed{"RelativePath",
                      [](imgbuild::Image &i) {
                          // The first entry is well formed and the second lacks the leading '/',
                          // so the refusal must name entry 1. This shows the check goes past the
                          // first entry.
                          i.blocks.push_back(
                              imgbuild::files("set", {FileItem{"/tmp/updater-never/a", FILE_ENTRY_NOTHING, {}},
                                                      FileItem{"tmp/updater-never/b", FILE_ENTRY_REMOVE, {}}}));
                      },
                      "entry 1 at 0x"},
            Malformed{"ContentsPastEnd",
                      [](imgbuild::Image &i) {
                          FileItem item{"/tmp/updater-never/a", FILE_ENTRY_WRITE, {1, 2, 3}};
                          // The entry claims 0x10000000 bytes of contents (256 MiB) but carries
                          // only three.
                          item.len = 0x10000000;
                          i.blocks.push_back(imgbuild::files("set", {item}));
                      },
                      "entry 0 (/tmp/updater-never/a): contents 0x"},
            Malformed{"ContentsOffsetWraps",
                      [](imgbuild::Image &i) {
                          FileItem item{"/tmp/updater-never/a", FILE_ENTRY_WRITE, {1, 2, 3}};
                          // A data offset near 2^32 makes offset plus length wrap in 32 bits.
                          item.data_offset = kHuge;
                          i.blocks.push_back(imgbuild::files("set", {item}));
                      },
                      "reach past the end of the image"},
            Malformed{"SectionCountBeyondTheTrailer",
                      [](imgbuild::Image &i) {
                          // With no table section, six unrelated section entries and a section
                          // count of 1000 that reaches beyond the trailer, no block head can be
                          // found.
                          i.omit_table_section = true;
                          i.sections_before.assign(6, section_entry{0x42, 0, 0});
                          i.section_count = 1000;
                      },
                      "error of find block head"},
            Malformed{"NegativeSectionCount", [](imgbuild::Image &i) { i.section_count = -1; },
                      "error of find block head"}};
}

} // namespace corpus
