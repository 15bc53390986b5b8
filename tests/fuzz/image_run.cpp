// One image through the engine: see image_run.h.
#include "image_run.h"

#include "image_extra.h"
#include "scratch_fs.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

// The engine pauses a second or two after every block; here pauses take no
// time. These definitions take the place of the C library's.
extern "C" unsigned int sleep(unsigned int)
{
    return 0;
}

extern "C" int usleep(useconds_t)
{
    return 0;
}

namespace fuzzimage {
namespace {

const char kImageName[] = "/image.bin";  // inside the scratch folder

int g_last_progress;

int check_progress(int progress)
{
    if (progress < 10 || progress > 100)
        fuzzfs::fail("progress value outside 10..100");
    if (progress < g_last_progress)
        fuzzfs::fail("progress value went back");
    g_last_progress = progress;
    return 0;
}

void write_image(const uint8_t *data, size_t size)
{
    std::string path = fuzzfs::root() + kImageName;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fuzzfs::fail("cannot create the image file");
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            fuzzfs::fail("cannot write the image file");
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// Whether the engine must refuse the image before it applies any block: the
// container rules the dispatcher checks itself (a block-table section among
// the trailer's entries, a length that is a multiple of 88 and lies inside
// the file), then check_image over the counted blocks.
bool refused_before_apply(const image_head &head)
{
    image_tail tail;
    memcpy(&tail, head.tail, sizeof tail);
    int32_t sections = tail.count < IMAGE_TAIL_MAX_SECTIONS ? tail.count : IMAGE_TAIL_MAX_SECTIONS;
    const section_entry *table_section = nullptr;
    for (int32_t k = 0; k < sections; k++) {
        if (tail.sections[k].type == SECTION_TYPE_BLOCK_TABLE) {
            table_section = &tail.sections[k];
            break;
        }
    }
    if (!table_section)
        return true;
    if (table_section->len % sizeof(block_desc) != 0)
        return true;
    if (static_cast<uint64_t>(table_section->offset) + table_section->len > static_cast<uint32_t>(head.len))
        return true;
    const auto *table = reinterpret_cast<const block_desc *>(head.data + table_section->offset);
    int blocks = 0;
    for (uint32_t k = 0; k < table_section->len / sizeof(block_desc); k++) {
        uint32_t size;
        memcpy(&size, head.data + table_section->offset + k * sizeof(block_desc) + offsetof(block_desc, size),
               sizeof size);
        if (size == 0)
            break;
        blocks++;
    }
    return check_image(&head, table, blocks) != 0;
}

}  // namespace

void run(const uint8_t *data, size_t size)
{
    fuzzfs::reset();
    write_image(data, size);

    image_head head;
    memset(&head, 0, sizeof head);
    fuzzfs::Redirect redirect;
    int mapped = get_image_head(kImageName, &head);
    if (size < IMAGE_TAIL_LEN || size > IMAGE_MAX_LEN) {
        if (mapped != -1 || head.data)
            fuzzfs::fail("get_image_head accepted an image of impossible length");
        return;
    }
    if (mapped != 0 || !head.data)
        fuzzfs::fail("get_image_head refused an image of possible length");
    if (head.len != static_cast<int32_t>(size) ||
        reinterpret_cast<const uint8_t *>(head.tail) != head.data + size - IMAGE_TAIL_LEN ||
        memcmp(head.data, data, size) != 0)
        fuzzfs::fail("get_image_head mapped something else than the image file");

    {
        fuzzfs::GuardedImage guarded(data, size);
        image_head view = head;
        view.data = guarded.data();
        view.tail = reinterpret_cast<const image_tail *>(view.data + size - IMAGE_TAIL_LEN);

        bool refuse = refused_before_apply(view);
        bool with_callback = (view.data[size - IMAGE_TAIL_LEN] & 1) == 0;
        unsigned long before = fuzzfs::touched();
        g_last_progress = 0;
        int result = pf_image_update(&view, with_callback ? check_progress : nullptr);
        if (result != 0 && result != -1)
            fuzzfs::fail("pf_image_update returned neither 0 nor -1");
        if (refuse && result != -1)
            fuzzfs::fail("a refused image was applied");
        if (refuse && fuzzfs::touched() != before)
            fuzzfs::fail("a refused image touched a device or a file");
    }

    relesse_image_head(&head);
    if (head.data)
        fuzzfs::fail("relesse_image_head kept the mapping");
    relesse_image_head(&head);
}

}  // namespace fuzzimage
