// Front-panel port openers and the frames spoken on the port: command
// framing, report validation and the report decoders.
#include "panel_reboot_.h"
#include "pty_pair.h"
#include "test_util.h"
#include "uart_panel.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

using testutil::capture_output;
using testutil::CapturedOutput;

namespace
{

using Report = std::array<uint8_t, PANEL_REPORT_LEN>;

// ---------------------------------------------------------------------------
// Command framing: uart_panel's framer and panel_reboot_'s copy share one table.

struct Framer {
    // Becomes part of each parameterised test's name, so a failure says which framer produced the
    // wrong frame.
    const char *name;
    // Writes one command frame into frame and, in every case below, is expected to return 0; both
    // table entries must share this exact signature.
    int (*fn)(int cmd, int value, uint8_t *frame);
};

// Every command case runs once per entry, so the two framers are held to byte-identical output.
const Framer kFramers[] = {
    {"panel_format_send_cmd", panel_format_send_cmd},
    {"format_send_cmd", format_send_cmd},
};

struct CommandCase {
    const char *name;
    int cmd, value;
    std::array<uint8_t, PANEL_CMD_LEN> frame;
};

// Each expected frame is the head 0x66, the low 8 bits of cmd and of value, then the XOR of those
// three bytes. For example, 0x66 ^ 0xFF ^ 0x80 gives 0x19 for -1 and -128, and when cmd and value
// both equal the head the check byte is 0x66 too.
const CommandCase kCommandCases[] = {
    {"reboot", PANEL_CMD_REBOOT, 0, {0x66, 0x01, 0x00, 0x67}},
    {"low_8_bits_only", 0x1FF, 0x100, {0x66, 0xFF, 0x00, 0x99}},
    {"negative_arguments", -1, -128, {0x66, 0xFF, 0x80, 0x19}},
    {"check_equal_to_head", 0x66, 0x66, {0x66, 0x66, 0x66, 0x66}},
};

class CommandFrame : public ::testing::TestWithParam<std::tuple<Framer, CommandCase>>
{
};

TEST_P(CommandFrame, FillsFourBytes)
{
    const Framer &f = std::get<0>(GetParam());
    const CommandCase &c = std::get<1>(GetParam());
    // Two guard bytes past the frame, pre-filled with 0xEE, reveal any write beyond the four frame
    // bytes.
    uint8_t buf[PANEL_CMD_LEN + 2];
    memset(buf, 0xEE, sizeof buf);

    EXPECT_EQ(f.fn(c.cmd, c.value, buf), 0);
    std::array<uint8_t, PANEL_CMD_LEN> got;
    memcpy(got.data(), buf, PANEL_CMD_LEN);
    EXPECT_EQ(got, c.frame);
    EXPECT_EQ(buf[PANEL_CMD_LEN], 0xEE) << "wrote past the frame";
    EXPECT_EQ(buf[PANEL_CMD_LEN + 1], 0xEE) << "wrote past the frame";
}

// Combine crosses both framers with all four cases, giving eight tests named framer_case.
INSTANTIATE_TEST_SUITE_P(BothFramers, CommandFrame,
                         ::testing::Combine(::testing::ValuesIn(kFramers), ::testing::ValuesIn(kCommandCases)),
                         [](const auto &tp) {
                             return std::string(std::get<0>(tp.param).name) + "_" + std::get<1>(tp.param).name;
                         });

// ---------------------------------------------------------------------------
// Report validation

struct CheckCase {
    const char *name;
    Report frame;
    int result;
};

// A valid report starts with 0x88 and ends with the XOR of bytes 0 to 5; for key2_valid, 0x88 ^
// 0x09 ^ 0x12 ^ 0x34 gives 0xA7. The head is judged first: both wrong_head rows give -1, including
// the one whose check byte matches its own bytes. Only a good head with a bad check gives -2.
const CheckCase kCheckCases[] = {
    {"mouse3_valid", {0x88, 0x80, 0x01, 0x02, 0x03, 0x00, 0x08}, 0},
    {"key2_valid", {0x88, 0x09, 0x12, 0x34, 0x00, 0x00, 0xA7}, 0},
    {"check_byte_high_bit", {0x88, 0x77, 0x00, 0x00, 0x00, 0x00, 0xFF}, 0},
    {"wrong_check", {0x88, 0x80, 0x01, 0x02, 0x03, 0x00, 0x09}, -2},
    {"last_data_byte_changed", {0x88, 0x80, 0x01, 0x02, 0x03, 0x01, 0x08}, -2},
    {"wrong_head", {0x89, 0x80, 0x01, 0x02, 0x03, 0x00, 0x08}, -1},
    {"wrong_head_check_matching_it", {0x89, 0x80, 0x01, 0x02, 0x03, 0x00, 0x09}, -1},
    {"command_head", {0x66, 0x01, 0x00, 0x67, 0x00, 0x00, 0x00}, -1},
};

class ReportCheck : public ::testing::TestWithParam<CheckCase>
{
};

TEST_P(ReportCheck, ValidatesHeadThenCheckByte)
{
    EXPECT_EQ(panel_data_check(GetParam().frame.data()), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Frames, ReportCheck, ::testing::ValuesIn(kCheckCases),
                         [](const auto &tp) { return std::string(tp.param.name); });

// ---------------------------------------------------------------------------
// Decoders. panel_com_mouse_len is process-wide, so each test sets it first.

class ReportDecoder : public ::testing::Test
{
protected:
    // The length is reset to 3 on both sides of each test, so a value left by one test cannot leak
    // into the next.
    void SetUp() override { panel_com_mouse_len = 3; }
    void TearDown() override { panel_com_mouse_len = 3; }
};

TEST_F(ReportDecoder, MouseReportsPointIntoTheFrameAndSetTheLength)
{
    struct {
        const char *name;
        uint8_t kind;
        int len_before;
        bool decoded;
        int len_after;
    } cases[] = {
        {"mouse3", PANEL_KIND_MOUSE3, 4, true, 3}, {"mouse4", PANEL_KIND_MOUSE4, 3, true, 4},
        {"key1", PANEL_KIND_KEY1, 3, false, 3},    {"key2_after_mouse4", PANEL_KIND_KEY2, 4, false, 4},
        {"data", PANEL_KIND_DATA, 4, false, 4},    {"unknown", 0x81, 3, false, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The check byte is left 0, which does not match these bytes, so decoding is shown to
        // proceed without validation.
        Report frame{0x88, c.kind, 0x01, 0x02, 0x03, 0x04, 0x00};
        const Report copy = frame;
        // For the mouse rows the starting length differs from the expected one, so a decoder that
        // set nothing would be caught.
        panel_com_mouse_len = c.len_before;

        uint8_t *data = panel_get_mouse_data(frame.data());

        // Mouse kinds return a pointer to byte 2 of the caller's own frame. Every other kind
        // returns null and leaves the length as it was.
        EXPECT_EQ(data, c.decoded ? frame.data() + 2 : nullptr);
        EXPECT_EQ(panel_com_mouse_len, c.len_after);
        EXPECT_EQ(frame, copy) << "the frame was changed";
    }
}

TEST_F(ReportDecoder, KeyReportsFillTheRecordAndPrintIt)
{
    // Key kinds set key_type to 1 or 2 and copy bytes 2 and 3; bytes 4 and 5 are ignored. The
    // printed line uses lowercase hex without leading zeros, so 0x0C prints as c. key1_zero_data
    // shows the head byte is not checked here. Other kinds return 1 and leave the record
    // untouched.
    struct {
        const char *name;
        Report frame;
        int result;
        uint8_t record[3];
        const char *printed;
    } cases[] = {
        {"key2", {0x88, 0x09, 0x12, 0x34, 0x00, 0x00, 0xA7}, 0, {0x02, 0x12, 0x34}, "key: 2, 12, 34\n"},
        {"key1_hex_digits", {0x88, 0x08, 0xAB, 0x0C, 0x99, 0x99, 0x00}, 0, {0x01, 0xAB, 0x0C}, "key: 1, ab, c\n"},
        {"key1_zero_data", {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, {0x01, 0x00, 0x00}, "key: 1, 0, 0\n"},
        {"mouse3", {0x88, 0x80, 0x01, 0x02, 0x03, 0x00, 0x08}, 1, {0xEE, 0xEE, 0xEE}, ""},
        {"data", {0x88, 0x10, 0xAB, 0xCD, 0x00, 0x00, 0x00}, 1, {0xEE, 0xEE, 0xEE}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct panel_key key;
        // Filled with 0xEE so any field the decoder leaves alone keeps a recognisable value.
        memset(&key, 0xEE, sizeof key);
        int result = -1;

        CapturedOutput io = capture_output([&] { result = panel_get_key_data(c.frame.data(), &key); });

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(key.key_type, c.record[0]);
        EXPECT_EQ(key.key_data[0], c.record[1]);
        EXPECT_EQ(key.key_data[1], c.record[2]);
        EXPECT_EQ(io.out, c.printed);
        EXPECT_EQ(io.err, "");
    }
}

TEST_F(ReportDecoder, DataReportsCopyTwoBytes)
{
    struct {
        const char *name;
        uint8_t kind;
        int result;
        uint8_t out[2];
    } cases[] = {
        {"data", PANEL_KIND_DATA, 0, {0xAB, 0xCD}},
        {"mouse3", PANEL_KIND_MOUSE3, 1, {0xEE, 0xEE}},
        {"key1", PANEL_KIND_KEY1, 1, {0xEE, 0xEE}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A data report copies bytes 2 and 3 and returns 0. Other kinds return 1 and write
        // nothing, which shows as out keeping 0xEE.
        Report frame{0x88, c.kind, 0xAB, 0xCD, 0xEF, 0x01, 0x00};
        uint8_t out[3] = {0xEE, 0xEE, 0xEE};

        EXPECT_EQ(panel_get_data(frame.data(), out), c.result);
        EXPECT_EQ(out[0], c.out[0]);
        EXPECT_EQ(out[1], c.out[1]);
        EXPECT_EQ(out[2], 0xEE) << "wrote past the two bytes";
    }
}

// ---------------------------------------------------------------------------
// Port openers: uart_panel's and panel_reboot_'s copy. The host has no
// /dev/ttyAMA<n>, so only the failure path runs here; the configured port is
// exercised end to end with the panel simulator.

struct Opener {
    const char *name;
    // Takes a port number, open flags and a VMIN value, and returns a descriptor; when the device
    // is missing it returns -1.
    int (*fn)(int port, int flags, int vmin);
};

const Opener kOpeners[] = {
    {"panel_uart_init", panel_uart_init},
    {"panel_uart_init_0", panel_uart_init_0},
};

class PortOpener : public ::testing::TestWithParam<std::tuple<Opener, int>>
{
};

TEST_P(PortOpener, MissingDeviceGivesMinusOne)
{
    const Opener &o = std::get<0>(GetParam());
    const int port = std::get<1>(GetParam());
    const std::string path = "/dev/ttyAMA" + std::to_string(port);
    // If the device exists, the open could succeed and the failure expectations would not hold, so
    // the test is skipped.
    if (access(path.c_str(), F_OK) == 0)
        GTEST_SKIP() << path << " exists on this machine";

    int fd = 0;
    CapturedOutput io = capture_output([&] { fd = o.fn(port, O_RDWR | O_NOCTTY, 7); });

    EXPECT_EQ(fd, -1);
    // The opener prints the path on stdout before trying it, then reports the open error on stderr
    // in perror form.
    EXPECT_EQ(io.out, "entering open " + path + "\n");
    EXPECT_EQ(io.err, std::string("Can't Open Serial Port: ") + strerror(ENOENT) + "\n");
}

// Ports 3 and 97 combined with both openers give four tests.
INSTANTIATE_TEST_SUITE_P(BothOpeners, PortOpener,
                         ::testing::Combine(::testing::ValuesIn(kOpeners), ::testing::Values(3, 97)),
                         [](const auto &tp) {
                             return std::string(std::get<0>(tp.param).name) + "_port" +
                                    std::to_string(std::get<1>(tp.param));
                         });

} // namespace
