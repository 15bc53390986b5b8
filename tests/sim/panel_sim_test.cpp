// The panel simulator as the other end-to-end tests use it: started as a
// process, spoken to through its pseudo-terminal slaves, stopped by a signal,
// judged by its log and its report.
#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Fields = std::map<std::string, std::string>;

using testutil::read_file;

int count_lines(const std::string &text, const std::string &line)
{
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        n += l == line;
    return n;
}

std::vector<uint8_t> hex(const std::string &s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    return out;
}

// Raw line at 57600 baud with VMIN 7, as the updater leaves its panel port.
void configure_raw(int fd, tcflag_t extra_iflag = 0, tcflag_t extra_cflag = 0)
{
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    t.c_iflag |= extra_iflag;
    t.c_cflag |= extra_cflag;
    cfsetispeed(&t, B57600);
    cfsetospeed(&t, B57600);
    t.c_cc[VMIN] = 7;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

class PanelSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/panel_sim_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const char *name : {"ports", "ready", "report", "log", "err"})
            unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }

    // Starts the simulator with --dir and `args`; its standard output goes to
    // DIR/log, its standard error to DIR/err. Waits for DIR/ready; returns false when the process ended first.
    bool start(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv_s = {PANEL_SIM_BIN, "--dir", dir_};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        pid_ = run(argv_s, dir_ + "/log", dir_ + "/err");
        for (int i = 0; i < 1000; i++) {
            if (access((dir_ + "/ready").c_str(), F_OK) == 0)
                return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static pid_t run(const std::vector<std::string> &argv, const std::string &out_path, const std::string &err_path)
    {
        return testutil::spawn(argv, out_path, err_path);
    }

    // Sends `sig` and returns the exit status (-1 when it did not exit normally).
    int stop(int sig)
    {
        kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string slave_path(int port)
    {
        std::istringstream in(read_file(dir_ + "/ports"));
        int number;
        std::string path;
        while (in >> number >> path)
            if (number == port)
                return path;
        return "";
    }

    // Waits until the log holds `line` `times` times.
    bool wait_for_log(const std::string &line, int times)
    {
        for (int i = 0; i < 500; i++) {
            if (count_lines(read_file(dir_ + "/log"), line) >= times)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The report's lines, keyed "port N" (counts) and "port N termios".
    std::map<std::string, Fields> report()
    {
        std::map<std::string, Fields> lines;
        std::istringstream in(read_file(dir_ + "/report"));
        for (std::string l; std::getline(in, l);) {
            std::istringstream words(l);
            std::string port, number, word, key;
            words >> port >> number;
            key = port + " " + number;
            Fields fields;
            while (words >> word) {
                size_t eq = word.find('=');
                if (eq == std::string::npos)
                    key += " " + word;
                else
                    fields[word.substr(0, eq)] = word.substr(eq + 1);
            }
            lines[key] = fields;
        }
        return lines;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int exit_status_ = -1; // of a run that ended before it was ready
};

void expect_fields(const Fields &got, const Fields &want, const std::string &line)
{
    for (const auto &kv : want) {
        auto it = got.find(kv.first);
        ASSERT_NE(it, got.end()) << line << ": no " << kv.first;
        EXPECT_EQ(it->second, kv.second) << line << ": " << kv.first;
    }
}

TEST_F(PanelSim, CountsFramesAndReportsTheSettingsLeftOnThePort)
{
    ASSERT_TRUE(start({"--port", "2", "--port", "3"}));
    const std::string path = slave_path(2);
    ASSERT_FALSE(path.empty());
    ASSERT_FALSE(slave_path(3).empty());

    // Two open/close cycles, as the updater does once per reboot request.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    configure_raw(fd, IXANY, CSTOPB);
    std::vector<uint8_t> first = hex("66010067660100676601006766010068" // three good, one bad check
                                     "0102"                             // stray bytes
                                     "66050764"                         // command 5, value 7
                                     "6601");                           // half a frame ...
    ASSERT_EQ(write(fd, first.data(), first.size()), (ssize_t)first.size());
    close(fd);

    fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> second = hex("0067"); // ... and its end in the next write
    ASSERT_EQ(write(fd, second.data(), second.size()), (ssize_t)second.size());
    close(fd);

    ASSERT_TRUE(wait_for_log("port 2 frame 66 01 00 67 reboot", 4)) << read_file(dir_ + "/log");
    ASSERT_EQ(stop(SIGTERM), 0);

    const std::string log = read_file(dir_ + "/log");
    EXPECT_EQ(count_lines(log, "port 2 bad 66 01 00 68"), 1) << log;
    EXPECT_EQ(count_lines(log, "port 2 frame 66 05 07 64 cmd_05"), 1) << log;
    for (const char *skipped : {"port 2 skip 01", "port 2 skip 00", "port 2 skip 68", "port 2 skip 02"})
        EXPECT_GE(count_lines(log, skipped), 1) << skipped;

    auto lines = report();
    ASSERT_EQ(lines.size(), 4u) << read_file(dir_ + "/report");
    // After the bad check byte one byte is dropped: 01 00 68, then 01 02, are skipped.
    expect_fields(lines["port 2"],
                  {{"frames", "5"}, {"bad", "1"}, {"skipped", "5"}, {"bytes", "26"}, {"reboot", "4"}, {"cmd_05", "1"}},
                  "port 2");
    // The settings outlive the slave descriptors the test closed.
    expect_fields(lines["port 2 termios"],
                  {{"ispeed", "57600"},
                   {"ospeed", "57600"},
                   {"csize", "8"},
                   {"parenb", "0"},
                   {"cstopb", "1"},
                   {"ixon", "0"},
                   {"ixany", "1"},
                   {"icrnl", "0"},
                   {"opost", "0"},
                   {"icanon", "0"},
                   {"echo", "0"},
                   {"isig", "0"},
                   {"vmin", "7"},
                   {"vtime", "0"}},
                  "port 2 termios");
    // Port 3 was never touched: counts zero, pseudo-terminal defaults.
    expect_fields(lines["port 3"], {{"frames", "0"}, {"bad", "0"}, {"skipped", "0"}, {"bytes", "0"}, {"reboot", "0"}},
                  "port 3");
    expect_fields(lines["port 3 termios"],
                  {{"ispeed", "38400"},
                   {"icanon", "1"},
                   {"echo", "1"},
                   {"opost", "1"},
                   {"icrnl", "1"},
                   {"ixon", "1"},
                   {"vmin", "1"}},
                  "port 3 termios");
}

TEST_F(PanelSim, RejectsBadArguments)
{
    const std::vector<std::vector<std::string>> cases = {
        {},                                 // no port
        {"--port", "x2"},                   // port not a number
        {"--port", "2", "--port", "2"},     // same port twice
        {"--port", "2", "--speed", "9600"}, // unknown option
        {"--port"},                         // missing value
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args)
            shown += a + " ";
        exit_status_ = -1;
        EXPECT_FALSE(start(args)) << shown;
        EXPECT_EQ(exit_status_, 2) << shown;
        EXPECT_NE(read_file(dir_ + "/err").find("usage: panel_sim"), std::string::npos) << shown;
        EXPECT_NE(access((dir_ + "/ports").c_str(), F_OK), 0) << shown;
    }
}

} // namespace
