// fuzz_report_frame: the input is one 7-byte report frame from the front
// panel (other lengths are ignored). The frame sits in a buffer of exactly
// seven bytes; panel_data_check and the three decoders must agree with the
// frame layout (head 0x88, kind, four data bytes, XOR check byte), write only
// their own outputs, never change the frame, and keep panel_com_mouse_len at
// 3 or 4.
#include "uart_panel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// a copy of the original standard error, which -close_fd_mask may close
int g_report_fd = 2;

[[noreturn]] void fail(const char *what)
{
    // libFuzzer records the input of an aborted run
    char line[160];
    int len = snprintf(line, sizeof line, "fuzz_report_frame: %s\n", what);
    if (len > 0 && write(g_report_fd, line, static_cast<size_t>(len)) < 0)
        perror("fuzz_report_frame");
    abort();
}

// A valid frame is one whose seven bytes, check byte included, XOR to zero.
int expected_check(const uint8_t *f)
{
    if (f[0] != PANEL_REPORT_HEAD)
        return -1;
    uint8_t all = 0;
    for (int i = 0; i < PANEL_REPORT_LEN; i++)
        all ^= f[i];
    return all == 0 ? 0 : -2;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int fd = fcntl(2, F_DUPFD_CLOEXEC, 10);
    if (fd >= 0)
        g_report_fd = fd;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size != PANEL_REPORT_LEN)
        return 0;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[PANEL_REPORT_LEN]);
    memcpy(frame.get(), data, PANEL_REPORT_LEN);
    const uint8_t kind = data[1];

    if (panel_data_check(frame.get()) != expected_check(data))
        fail("panel_data_check disagrees with the frame layout");

    const int len_before = panel_com_mouse_len;
    uint8_t *mouse = panel_get_mouse_data(frame.get());
    if (panel_com_mouse_len != 3 && panel_com_mouse_len != 4)
        fail("panel_com_mouse_len is neither 3 nor 4");
    if (kind == PANEL_KIND_MOUSE3 || kind == PANEL_KIND_MOUSE4) {
        if (mouse != frame.get() + 2 || panel_com_mouse_len != (kind == PANEL_KIND_MOUSE3 ? 3 : 4))
            fail("mouse report decoded wrongly");
        // the caller may read panel_com_mouse_len bytes there: all inside the frame
        volatile uint8_t sum = 0;
        for (int i = 0; i < panel_com_mouse_len; i++)
            sum = static_cast<uint8_t>(sum + mouse[i]);
        (void)sum;
    } else if (mouse != nullptr || panel_com_mouse_len != len_before) {
        fail("a report that is no mouse report was decoded as one");
    }

    std::unique_ptr<panel_key> key(new panel_key);
    memset(key.get(), 0xEE, sizeof *key);
    int key_result = panel_get_key_data(frame.get(), key.get());
    if (kind == PANEL_KIND_KEY1 || kind == PANEL_KIND_KEY2) {
        if (key_result != 0 || key->key_type != (kind == PANEL_KIND_KEY1 ? 1 : 2) || key->key_data[0] != data[2] ||
            key->key_data[1] != data[3])
            fail("key report decoded wrongly");
    } else if (key_result != 1 || key->key_type != 0xEE || key->key_data[0] != 0xEE || key->key_data[1] != 0xEE) {
        fail("a report that is no key report was decoded as one");
    }

    std::unique_ptr<uint8_t[]> out(new uint8_t[2]);
    out[0] = out[1] = 0xEE;
    int data_result = panel_get_data(frame.get(), out.get());
    if (kind == PANEL_KIND_DATA) {
        if (data_result != 0 || out[0] != data[2] || out[1] != data[3])
            fail("data report decoded wrongly");
    } else if (data_result != 1 || out[0] != 0xEE || out[1] != 0xEE) {
        fail("a report that is no data report was decoded as one");
    }

    if (memcmp(frame.get(), data, PANEL_REPORT_LEN) != 0)
        fail("a decoder changed the frame");
    return 0;
}
