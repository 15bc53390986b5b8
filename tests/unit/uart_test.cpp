// Termios steps of the serial ports: uart_open, uart_set_param, uart_set_speed
// and panel_uart_set_raw, run on real pseudo-terminals.
#include "pty_pair.h"
#include "test_util.h"
#include "uart.h"
#include "uart_panel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

using testutil::capture_output;
using testutil::CapturedOutput;

// ---------------------------------------------------------------------------
// The pseudo-terminal driver forces CS8 and clears PARENB whenever settings
// are applied, so on a bare pty the character size and parity chosen by the
// code under test would not show. While armed for one terminal, these two
// wrappers make it behave like a UART driver in that respect: they remember
// the CSIZE and PARENB bits last applied and hand them back on reads. They
// also count the records applied to that terminal, keep the last one, and can
// make the next apply fail. Every other descriptor passes straight through.
namespace
{

// State shared by the two wrappers below and by the tests; arm_emulation resets all of it for each
// new terminal.
struct UartEmulation {
    bool armed = false;
    // The terminal is recognised by device number rather than by descriptor. That way a descriptor
    // uart_open gets by reopening the slave path is emulated too.
    dev_t rdev = 0;
    // Starts as CS8 without PARENB, which is what the pty driver itself reports, and changes only
    // when an apply succeeds.
    tcflag_t size_parity = CS8;
    // Counts every apply attempted on the terminal, including applies that were made to fail.
    int applies = 0;
    termios last_applied{};
    // When nonzero, the next apply fails with this errno without reaching the driver; the value is
    // cleared after one use.
    int fail_next_apply_errno = 0;
};
UartEmulation emu;

// Looks up the definition these wrappers hide, normally the C library's. If there is none, nothing
// can be forwarded to, so the process aborts.
template <typename Fn>
Fn next_symbol(const char *name)
{
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr) {
        fprintf(stderr, "uart_test: no next definition of %s\n", name);
        abort();
    }
    return reinterpret_cast<Fn>(sym);
}

// Negative or closed descriptors fail fstat, and pipes are not character devices, so both pass
// straight through.
bool emulated(int fd)
{
    struct stat st;
    return emu.armed && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == emu.rdev;
}

void arm_emulation(int fd)
{
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // Replacing the whole record clears the counters, the remembered bits and any failure left
    // pending by an earlier test.
    emu = UartEmulation{};
    emu.armed = true;
    emu.rdev = st.st_rdev;
}

} // namespace

// Replaces the C library function for the whole test binary; the real function is resolved once,
// on the first call.
extern "C" int tcgetattr(int fd, struct termios *t) noexcept
{
    static auto real = next_symbol<int (*)(int, struct termios *)>("tcgetattr");
    int rc = real(fd, t);
    // Only on a successful read of the armed terminal are the driver's CSIZE and PARENB bits
    // swapped for the ones last applied.
    if (rc == 0 && emulated(fd))
        t->c_cflag = (t->c_cflag & ~(tcflag_t)(CSIZE | PARENB)) | emu.size_parity;
    return rc;
}

extern "C" int tcsetattr(int fd, int action, const struct termios *t) noexcept
{
    static auto real = next_symbol<int (*)(int, int, const struct termios *)>("tcsetattr");
    if (!emulated(fd))
        return real(fd, action, t);
    // Counted and stored before the failure check, so a failed apply still shows in applies and
    // last_applied.
    emu.applies++;
    emu.last_applied = *t;
    if (emu.fail_next_apply_errno != 0) {
        // An injected failure skips the real call, so the device keeps its previous settings.
        errno = emu.fail_next_apply_errno;
        emu.fail_next_apply_errno = 0;
        return -1;
    }
    int rc = real(fd, action, t);
    // Bits are remembered only after the driver accepts the record, so a failed apply does not
    // change what later reads return.
    if (rc == 0)
        emu.size_parity = t->c_cflag & (CSIZE | PARENB);
    return rc;
}

// ---------------------------------------------------------------------------
namespace
{

// Builds the same text perror writes for this message and errno, for comparison with captured
// stderr.
std::string perror_line(const char *text, int err)
{
    return std::string(text) + ": " + strerror(err) + "\n";
}

// Compares every field a termios step may touch, naming the field that differs.
void expect_same_settings(const termios &got, const termios &want)
{
    // Flags are printed in octal so the differing bit can be read off directly.
    EXPECT_EQ(got.c_iflag, want.c_iflag) << std::oct << "c_iflag 0" << got.c_iflag << " want 0" << want.c_iflag;
    EXPECT_EQ(got.c_oflag, want.c_oflag) << std::oct << "c_oflag 0" << got.c_oflag << " want 0" << want.c_oflag;
    EXPECT_EQ(got.c_cflag, want.c_cflag) << std::oct << "c_cflag 0" << got.c_cflag << " want 0" << want.c_cflag;
    EXPECT_EQ(got.c_lflag, want.c_lflag) << std::oct << "c_lflag 0" << got.c_lflag << " want 0" << want.c_lflag;
    // Every control character is compared, not only VMIN and VTIME, so a step that touches any
    // other one fails.
    for (int i = 0; i < NCCS; i++)
        EXPECT_EQ(got.c_cc[i], want.c_cc[i]) << "c_cc[" << i << "]";
    EXPECT_EQ(cfgetispeed(&got), cfgetispeed(&want)) << "input speed";
    EXPECT_EQ(cfgetospeed(&got), cfgetospeed(&want)) << "output speed";
}

// A pseudo-terminal whose slave plays the serial device.
class TermiosStep : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty_.open()) << pty_.error();
        // Armed on the slave, so every termios call the code under test makes on this terminal
        // goes through the wrappers.
        arm_emulation(pty_.slave());
    }
    // Disarmed so that no descriptor is emulated after this test ends.
    void TearDown() override { emu.armed = false; }

    // Applies `t` to the device, then forgets that apply in the counters.
    void set_device(const termios &t)
    {
        ASSERT_TRUE(pty_.set_slave_settings(t));
        // Zeroed after the setup apply, so applies counts only what the step under test does.
        emu.applies = 0;
    }
    // Puts input into the device's queue, to see whether a step flushed it.
    // The end-of-file character makes it readable in canonical mode too,
    // whatever newline mapping the settings hold.
    void queue_input()
    {
        ASSERT_EQ(write(pty_.master(), "x\x04", 2), 2);
        // Waits up to about 200 ms for the bytes to reach the slave's input queue.
        for (int i = 0; i < 200 && pty_.slave_pending() < 1; i++)
            usleep(1000);
        // Kept so a step that must not flush can be checked to leave exactly this count.
        queued_ = pty_.slave_pending();
        ASSERT_GE(queued_, 1);
    }

    PtyPair pty_;
    int queued_ = 0;
};

// ---------------------------------------------------------------------------
// uart_set_param

struct Line {
    tcflag_t csize;
    bool parenb, parodd, cstopb, inpck, ixon, ixoff;
};

// Clears every bit a Line describes before setting the chosen ones, so the result does not depend
// on the record's earlier bits.
void put_line(termios &t, const Line &l)
{
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB);
    t.c_cflag |= l.csize | (l.parenb ? PARENB : 0) | (l.parodd ? PARODD : 0) | (l.cstopb ? CSTOPB : 0);
    t.c_iflag &= ~(tcflag_t)(INPCK | IXON | IXOFF);
    t.c_iflag |= (l.inpck ? INPCK : 0) | (l.ixon ? IXON : 0) | (l.ixoff ? IXOFF : 0);
}

// Two opposite starting points. A step must both set and clear bits, and a bit it should leave
// alone shows up in one of the two.
constexpr Line kAllOn{CS7, true, true, true, true, true, true};
constexpr Line kAllOff{CS5, false, false, false, false, false, false};

struct ParamCase {
    const char *name;
    int databits, stopbits, parity, flow, vmin;
    Line before;
    Line after;
    // Only the low 8 bits of vmin, since a c_cc entry holds a cc_t.
    cc_t vmin_after;
};

// Parity N clears PARENB and INPCK but leaves PARODD as it was. S also clears PARENB, yet sets
// INPCK. E and O set PARENB and INPCK, with PARODD off or on, and lowercase letters act like
// uppercase. Two stop bits set CSTOPB. Flow 0 clears IXON and IXOFF, while 1 and 2 leave them as
// they were. A vmin of 263 keeps only its low byte, 7.
const ParamCase kParamCases[] = {
    // The front panel's line: 8N1, no software flow control, VMIN 7.
    {"front_panel_8N1", 8, 1, 'N', 0, 7, kAllOn, {CS8, false, true, false, false, false, false}, 7},
    {"lower_n_as_N", 8, 1, 'n', 0, 7, kAllOn, {CS8, false, true, false, false, false, false}, 7},
    {"space_2_stop", 8, 2, 'S', 0, 7, kAllOff, {CS8, false, false, true, true, false, false}, 7},
    {"space_keeps_parodd", 8, 1, 's', 0, 7, kAllOn, {CS8, false, true, false, true, false, false}, 7},
    {"even_7", 7, 1, 'E', 0, 1, kAllOn, {CS7, true, false, false, true, false, false}, 1},
    {"even_lower_6", 6, 2, 'e', 0, 1, kAllOn, {CS6, true, false, true, true, false, false}, 1},
    {"odd_5", 5, 1, 'O', 0, 1, kAllOn, {CS5, true, true, false, true, false, false}, 1},
    {"odd_lower_8", 8, 2, 'o', 0, 1, kAllOff, {CS8, true, true, true, true, false, false}, 1},
    {"vmin_low_8_bits", 8, 1, 'N', 0, 263, kAllOff, {CS8, false, false, false, false, false, false}, 7},
    {"vmin_255", 8, 1, 'N', 0, 255, kAllOff, {CS8, false, false, false, false, false, false}, 255},
    {"flow_1_keeps_xon_xoff", 8, 1, 'N', 1, 7, kAllOn, {CS8, false, true, false, false, true, true}, 7},
    {"flow_2_keeps_mixed",
     8,
     1,
     'N',
     2,
     7,
     {CS8, false, false, false, false, true, false},
     {CS8, false, false, false, false, true, false},
     7},
};

class LineFormat : public TermiosStep
{
protected:
    // Pseudo-terminal defaults plus flags that no line format step names,
    // so that a step touching them shows.
    termios baseline(const Line &line)
    {
        termios t = pty_.slave_settings();
        t.c_iflag |= IXANY | IGNPAR | ISTRIP;
        t.c_cflag |= CLOCAL | HUPCL | CRTSCTS | CMSPAR;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        // VTIME 5 differs from the 0 every successful line step writes, so that write is visible.
        t.c_cc[VTIME] = 5;
        t.c_cc[VMIN] = 1;
        put_line(t, line);
        return t;
    }
};

class SetParamLine : public LineFormat, public ::testing::WithParamInterface<ParamCase>
{
};

TEST_P(SetParamLine, AppliesTheLineAndKeepsEverythingElse)
{
    const ParamCase &c = GetParam();
    termios before = baseline(c.before);
    set_device(before);
    // Input is queued before the call so the flush the step performs can be seen.
    queue_input();

    int result = -1;
    CapturedOutput io = capture_output(
        [&] { result = uart_set_param(pty_.slave(), c.databits, c.stopbits, c.parity, c.flow, c.vmin); });

    // Success returns 1, while rejection and failure return 0.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(io.out, "");
    EXPECT_EQ(io.err, "");
    // Exactly one apply per successful call, and the record applied is the one the comparison
    // below checks.
    EXPECT_EQ(emu.applies, 1);
    EXPECT_EQ(pty_.slave_pending(), 0) << "queues not flushed";

    termios want = before;
    put_line(want, c.after);
    want.c_cc[VTIME] = 0;
    want.c_cc[VMIN] = c.vmin_after;
    expect_same_settings(pty_.slave_settings(), want);
}

INSTANTIATE_TEST_SUITE_P(Lines, SetParamLine, ::testing::ValuesIn(kParamCases),
                         [](const auto &tp) { return std::string(tp.param.name); });

struct RejectCase {
    const char *name;
    int databits, stopbits, parity;
    const char *report;
};

// The first bad parameter is the one reported; nothing is applied or flushed.
const RejectCase kRejectCases[] = {
    {"size_9_and_parity_X", 9, 1, 'X', "Unsupported data size\n"},
    {"size_4", 4, 1, 'N', "Unsupported data size\n"},
    {"parity_X", 8, 1, 'X', "Unsupported parity\n"},
    {"parity_nul", 8, 1, 0, "Unsupported parity\n"},
    {"parity_high_bits", 8, 1, 'N' + 0x100, "Unsupported parity\n"},
    {"parity_X_and_stop_3", 8, 3, 'X', "Unsupported parity\n"},
    {"stop_3", 8, 3, 'N', "Unsupported stop bits\n"},
    {"stop_0", 8, 0, 'E', "Unsupported stop bits\n"},
};

class RejectParam : public LineFormat, public ::testing::WithParamInterface<RejectCase>
{
};

// size_9_and_parity_X and parity_X_and_stop_3 fix the order of checks: size, then parity, then
// stop bits. parity_high_bits shows the parity is not reduced to a byte before it is judged.
TEST_P(RejectParam, LeavesTheDeviceUntouched)
{
    const RejectCase &c = GetParam();
    // All flags start on, so any bit the rejected call touched would show.
    termios before = baseline(kAllOn);
    set_device(before);
    queue_input();

    int result = -1;
    CapturedOutput io =
        capture_output([&] { result = uart_set_param(pty_.slave(), c.databits, c.stopbits, c.parity, 0, 7); });

    EXPECT_EQ(result, 0);
    EXPECT_EQ(io.out, "");
    EXPECT_EQ(io.err, c.report);
    EXPECT_EQ(emu.applies, 0);
    EXPECT_EQ(pty_.slave_pending(), queued_) << "queues flushed on a rejected format";
    expect_same_settings(pty_.slave_settings(), before);
}

INSTANTIATE_TEST_SUITE_P(BadFormats, RejectParam, ::testing::ValuesIn(kRejectCases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(TermiosStep, SetParamReportsAFailedRead)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    struct {
        int fd;
        int err;
    } cases[] = {{-1, EBADF}, {pipe_fds[0], ENOTTY}};
    for (const auto &c : cases) {
        int result = -1;
        CapturedOutput io = capture_output([&] { result = uart_set_param(c.fd, 8, 1, 'N', 0, 7); });
        EXPECT_EQ(result, 0) << "fd " << c.fd;
        EXPECT_EQ(io.out, "");
        EXPECT_EQ(io.err, perror_line("SetupSerial 1", c.err));
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST_F(TermiosStep, SetParamReportsAFailedApply)
{
    queue_input();
    // Makes the only apply fail. It is reported as SetupSerial 3, and the queued input is still
    // there afterwards, so no flush follows a failed apply.
    emu.fail_next_apply_errno = EIO;
    int result = -1;
    CapturedOutput io = capture_output([&] { result = uart_set_param(pty_.slave(), 8, 1, 'N', 0, 7); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(io.out, "");
    EXPECT_EQ(io.err, perror_line("SetupSerial 3", EIO));
    EXPECT_EQ(pty_.slave_pending(), queued_) << "queues flushed after a failed apply";
}

// ---------------------------------------------------------------------------
// uart_set_speed

struct SpeedCase {
    const char *name;
    int rate;
    speed_t want; // B0 for "no row holds it: the speed stays"
};

// Rates held by no row, including 0 and negative values, leave the speed unchanged and apply
// nothing.
const SpeedCase kSpeedCases[] = {
    {"row0_500000", 500000, B500000}, {"row3_115200", 115200, B115200},
    {"row4_57600", 57600, B57600},    {"row7_9600", 9600, B9600},
    {"row11_300", 300, B300},         {"unknown_12345", 12345, B0},
    {"unknown_110", 110, B0},         {"unknown_0", 0, B0},
    {"unknown_negative", -57600, B0},
};

class SetSpeed : public TermiosStep, public ::testing::WithParamInterface<SpeedCase>
{
};

TEST_P(SetSpeed, SelectsTheFirstMatchingRow)
{
    const SpeedCase &c = GetParam();
    termios before = pty_.slave_settings();
    // 1200 baud matches none of the expected rows, so any speed change shows; VMIN 7 confirms that
    // only the speed moves.
    cfsetispeed(&before, B1200);
    cfsetospeed(&before, B1200);
    before.c_cc[VMIN] = 7;
    set_device(before);
    queue_input();

    CapturedOutput io = capture_output([&] { uart_set_speed(pty_.slave(), c.rate); });

    EXPECT_EQ(io.out, "");
    EXPECT_EQ(io.err, "");
    // Expected for every row, including unknown rates: the queues are flushed even when no speed
    // is applied.
    EXPECT_EQ(pty_.slave_pending(), 0) << "queues not flushed";
    termios want = before;
    if (c.want != B0) {
        EXPECT_EQ(emu.applies, 1);
        cfsetispeed(&want, c.want);
        cfsetospeed(&want, c.want);
    } else {
        EXPECT_EQ(emu.applies, 0) << "a rate no row holds applied settings";
    }
    expect_same_settings(pty_.slave_settings(), want);
}

INSTANTIATE_TEST_SUITE_P(Rates, SetSpeed, ::testing::ValuesIn(kSpeedCases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(TermiosStep, SetSpeedReportsAFailedApply)
{
    emu.fail_next_apply_errno = EIO;
    CapturedOutput io = capture_output([&] { uart_set_speed(pty_.slave(), 57600); });
    EXPECT_EQ(io.out, "");
    // A failed speed apply is reported in perror form with the text tcsetattr fd1.
    EXPECT_EQ(io.err, perror_line("tcsetattr fd1", EIO));
}

// Without settings read from the device there is nothing to apply, and a
// failed read is not reported.
TEST_F(TermiosStep, SetSpeedOnNoTerminalReportsNothing)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Both -1 and the write end of a pipe fail the settings read.
    for (int fd : {-1, pipe_fds[1]}) {
        CapturedOutput io = capture_output([&] { uart_set_speed(fd, 57600); });
        EXPECT_EQ(io.out, "") << "fd " << fd;
        EXPECT_EQ(io.err, "") << "fd " << fd;
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// ---------------------------------------------------------------------------
// uart_open

TEST_F(TermiosStep, OpenTurnsOffLineEditingEchoSignalsAndOutputProcessing)
{
    termios before = pty_.slave_settings();
    // Editing, mapping and output flags are set so the ones uart_open clears can be told apart
    // from the ones it keeps.
    before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN | ECHONL | ECHOE;
    before.c_iflag |= BRKINT | ICRNL | IXON | INLCR | IGNCR | INPCK;
    before.c_oflag |= OPOST | ONLCR;
    before.c_cc[VMIN] = 3;
    set_device(before);
    queue_input();

    int fd = -1;
    CapturedOutput io =
        capture_output([&] { fd = uart_open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); });
    ASSERT_GE(fd, 0);
    EXPECT_EQ(io.out, "open successful\n");
    EXPECT_EQ(io.err, "");
    // The access mode and O_NONBLOCK must reach the opened descriptor as given.
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK) << "flags not passed on";
    EXPECT_EQ(pty_.slave_pending(), 0) << "queues not flushed";

    // ECHONL, ECHOE, IXON, INLCR, IGNCR, INPCK, ONLCR and VMIN 3 are expected to stay.
    termios want = before;
    want.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG | IEXTEN);
    want.c_iflag &= ~(tcflag_t)(BRKINT | ICRNL);
    want.c_oflag &= ~(tcflag_t)OPOST;
    expect_same_settings(pty_.slave_settings(), want);
    close(fd);
}

TEST_F(TermiosStep, OpenOfAMissingDeviceReportsAndFails)
{
    int fd = 0;
    // The directory does not exist, so the open fails with ENOENT and nothing is printed on
    // stdout.
    CapturedOutput io = capture_output([&] { fd = uart_open("/nonexistent-dir/ttyX0", O_RDWR | O_NOCTTY); });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(io.out, "");
    EXPECT_EQ(io.err, perror_line("Can't Open Serial Port", ENOENT));
}

// A file that opens but is no terminal: the descriptor comes back and nothing
// is applied or reported.
TEST_F(TermiosStep, OpenOfANonTerminalReturnsTheDescriptor)
{
    char path[] = "/tmp/uart_test_XXXXXX";
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    close(tmp);

    int fd = -1;
    CapturedOutput io = capture_output([&] { fd = uart_open(path, O_RDWR); });
    EXPECT_GE(fd, 0);
    // The success line is printed even though no terminal settings could be read from this file.
    EXPECT_EQ(io.out, "open successful\n");
    EXPECT_EQ(io.err, "");
    if (fd >= 0)
        close(fd);
    unlink(path);
}

// ---------------------------------------------------------------------------
// panel_uart_set_raw

TEST_F(TermiosStep, RawClearsItsFlagsAndKeepsTheRest)
{
    termios before = pty_.slave_settings();
    // Every flag the raw step might clear is set first, together with others it must keep.
    before.c_iflag |= IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IGNPAR |
                      IXOFF | IXANY | IMAXBEL;
    before.c_oflag |= OPOST | ONLCR | OCRNL;
    before.c_lflag |= ISIG | ICANON | ECHO | ECHONL | IEXTEN | ECHOE | ECHOK | NOFLSH;
    before.c_cflag &= ~(tcflag_t)CSIZE;
    // CS7 with parity makes the switch to CS8 without PARENB visible; the emulation keeps these
    // bits readable even though the pty forces CS8.
    before.c_cflag |= CS7 | PARENB | PARODD | CSTOPB | CLOCAL | CRTSCTS;
    cfsetispeed(&before, B57600);
    cfsetospeed(&before, B57600);
    before.c_cc[VMIN] = 7;
    before.c_cc[VTIME] = 3;
    set_device(before);
    queue_input();

    int result = -1;
    CapturedOutput io = capture_output([&] { result = panel_uart_set_raw(pty_.slave()); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(io.out, "");
    EXPECT_EQ(io.err, "");
    EXPECT_EQ(emu.applies, 1);
    EXPECT_EQ(pty_.slave_pending(), 0) << "queues not flushed";

    termios want = before;
    want.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON);
    want.c_oflag &= ~(tcflag_t)OPOST;
    want.c_lflag &= ~(tcflag_t)(ISIG | ICANON | ECHO | ECHONL | IEXTEN);
    // PARODD, CLOCAL, CRTSCTS, IMAXBEL, ONLCR, OCRNL, ECHOE, ECHOK, NOFLSH and the 57600 speed are
    // also kept.
    want.c_cflag &= ~(tcflag_t)(CSIZE | PARENB);
    want.c_cflag |= CS8;
    // VMIN and VTIME, IGNPAR, IXOFF, IXANY and CSTOPB stay.
    expect_same_settings(pty_.slave_settings(), want);
}

TEST_F(TermiosStep, RawOnNoTerminalAppliesNothingAndReturnsZero)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Neither -1 nor a pipe is a terminal. The step still returns 0, the same as on success, and
    // prints nothing, so its result does not reveal this case.
    for (int fd : {-1, pipe_fds[0]}) {
        int result = -1;
        CapturedOutput io = capture_output([&] { result = panel_uart_set_raw(fd); });
        EXPECT_EQ(result, 0) << "fd " << fd;
        EXPECT_EQ(io.out, "");
        EXPECT_EQ(io.err, "");
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

} // namespace
