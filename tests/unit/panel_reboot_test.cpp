// The reboot request to the front panel: send_reboot on a pseudo-terminal and
// do_uart_reboot on a port that cannot be opened.
#include "panel_reboot_.h"
#include "pty_pair.h"
#include "test_util.h"
#include "uart_panel.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using testutil::capture_output;
using testutil::CapturedOutput;

namespace
{

double seconds_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

class SendReboot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty_.open()) << pty_.error();
        // A configured panel port: raw, so no byte is translated on its way.
        termios t = pty_.slave_settings();
        cfmakeraw(&t);
        ASSERT_TRUE(pty_.set_slave_settings(t));
    }
    PtyPair pty_;
};

TEST_F(SendReboot, WritesTenRebootFramesWithAPauseEach)
{
    // Under CTest the pause library is preloaded: it shortens the pauses and
    // lists them in PAUSE_LOG. Without it the pauses take their real time.
    const char *preload = getenv("LD_PRELOAD");
    const bool pauses_logged = preload != nullptr && strstr(preload, "pause_log") != nullptr;
    char log_path[] = "/tmp/panel_reboot_pauses_XXXXXX";
    int log_fd = mkstemp(log_path);
    ASSERT_GE(log_fd, 0);
    close(log_fd);
    setenv("PAUSE_LOG", log_path, 1);

    double start = seconds_now();
    CapturedOutput io = capture_output([&] { send_reboot(pty_.slave()); });
    double elapsed = seconds_now() - start;
    unsetenv("PAUSE_LOG");

    EXPECT_EQ(io.out, "");
    EXPECT_EQ(io.err, "");
    std::vector<uint8_t> want;
    for (int i = 0; i < PANEL_REBOOT_FRAMES; i++)
        want.insert(want.end(), {0x66, 0x01, 0x00, 0x67});
    // Ask for more than ten frames: a surplus byte would show up too.
    EXPECT_EQ(pty_.read_master(want.size() + 1, 300), want);

    if (pauses_logged) {
        std::string pauses;
        for (int i = 0; i < PANEL_REBOOT_FRAMES; i++)
            pauses += "usleep " + std::to_string(PANEL_REBOOT_PAUSE_US) + "\n";
        std::ifstream log(log_path);
        std::stringstream got;
        got << log.rdbuf();
        EXPECT_EQ(got.str(), pauses);
    } else {
        EXPECT_GE(elapsed, PANEL_REBOOT_FRAMES * PANEL_REBOOT_PAUSE_US / 1e6);
    }
    unlink(log_path);
}

TEST_F(SendReboot, NegativeDescriptorIsReportedAndNothingIsWritten)
{
    for (int fd : {-1, -100}) {
        CapturedOutput io = capture_output([&] { send_reboot(fd); });
        EXPECT_EQ(io.out, "error of panel module not init \n") << "fd " << fd;
        EXPECT_EQ(io.err, "");
    }
    EXPECT_TRUE(pty_.read_master(1, 50).empty());
}

// A failed write is reported and the remaining frames are still tried.
TEST_F(SendReboot, EveryFailedWriteIsReported)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    CapturedOutput io = capture_output([&] { send_reboot(pipe_fds[0]); }); // read end: writes fail

    std::string want;
    for (int i = 0; i < PANEL_REBOOT_FRAMES; i++)
        want += std::string("panel send error: ") + strerror(EBADF) + "\n";
    EXPECT_EQ(io.out, "");
    EXPECT_EQ(io.err, want);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST(DoUartReboot, MissingPortPrintsErrorDevAndFails)
{
    const int port = 97;
    const std::string path = "/dev/ttyAMA" + std::to_string(port);
    if (access(path.c_str(), F_OK) == 0)
        GTEST_SKIP() << path << " exists on this machine";

    int result = 0;
    CapturedOutput io = capture_output([&] { result = do_uart_reboot(port); });

    EXPECT_EQ(result, -1);
    EXPECT_EQ(io.out, "entering open " + path + "\nerror dev\n");
    EXPECT_EQ(io.err, std::string("Can't Open Serial Port: ") + strerror(ENOENT) + "\n");
}

} // namespace
