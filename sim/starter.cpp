// starter: plays the device's starter program.
//
//   starter --fifo PATH [--values FILE] [--no-read] [--close-after N]
//           [--no-fifo] [--plain] -- COMMAND [ARGS...]
//
// Creates the FIFO (unless --no-fifo), starts COMMAND, opens the FIFO for
// reading and reads 4-byte little-endian signed values until end of file:
// percentages, then the outcome (-1 success, -2 failure). On a terminal it
// draws a progress bar; otherwise (or with --plain) it prints plain lines
// "progress N", "outcome -1 (success)", "outcome -2 (failure)" or
// "no outcome". It then waits for COMMAND and prints
// "starter: command exit N" (or "starter: command signal N").
//
// --values FILE   every value read, one decimal per line, then "eof" if the
//                 writer's end of file was seen
// --no-read       never open the FIFO
// --close-after N close the read end after N values
//
// Exit status: 0 outcome -1, 1 outcome -2, 2 no outcome, 125 usage or setup
// error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_forward = 0;

void on_signal(int sig)
{
    g_forward = sig;
}

[[noreturn]] void die(const std::string &msg)
{
    fprintf(stderr, "starter: %s\n", msg.c_str());
    exit(125);
}

struct Display {
    bool bar = false;
    int last = -1;

    void progress(int32_t v)
    {
        if (!bar) {
            printf("progress %d\n", static_cast<int>(v));
            fflush(stdout);
            return;
        }
        int pct = v < 0 ? 0 : (v > 100 ? 100 : static_cast<int>(v));
        const int width = 40;
        int fill = pct * width / 100;
        std::string line = "\r[" + std::string(static_cast<size_t>(fill), '#') +
                           std::string(static_cast<size_t>(width - fill), '.') + "] ";
        printf("%s%3d%%", line.c_str(), pct);
        fflush(stdout);
        last = pct;
    }

    void end_bar()
    {
        if (bar && last >= 0) {
            printf("\n");
            last = -1;
        }
    }

    void line(const char *text)
    {
        end_bar();
        printf("%s\n", text);
        fflush(stdout);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    std::string fifo, values_path;
    bool no_read = false, no_fifo = false, plain = false;
    long close_after = -1;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&]() -> std::string {
            if (i + 1 >= argc)
                die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--fifo") {
            fifo = need();
        } else if (a == "--values") {
            values_path = need();
        } else if (a == "--no-read") {
            no_read = true;
        } else if (a == "--no-fifo") {
            no_fifo = true;
        } else if (a == "--plain") {
            plain = true;
        } else if (a == "--close-after") {
            std::string v = need();
            char *end = nullptr;
            close_after = strtol(v.c_str(), &end, 10);
            if (!end || *end || close_after < 0)
                die("bad --close-after: " + v);
        } else {
            die("unknown option " + a +
                "\nusage: starter --fifo PATH [--values FILE] [--no-read] [--close-after N] "
                "[--no-fifo] [--plain] -- COMMAND [ARGS...]");
        }
    }
    if (fifo.empty())
        die("--fifo is required");
    if (i >= argc)
        die("no command given");

    FILE *values = nullptr;
    if (!values_path.empty()) {
        values = fopen(values_path.c_str(), "we");
        if (!values)
            die("open " + values_path + ": " + strerror(errno));
    }
    bool made_fifo = false;
    if (!no_fifo) {
        if (mkfifo(fifo.c_str(), 0600) != 0)
            die("mkfifo " + fifo + ": " + strerror(errno));
        made_fifo = true;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    fflush(stdout);
    pid_t child = fork();
    if (child < 0)
        die(std::string("fork: ") + strerror(errno));
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        execvp(argv[i], argv + i);
        fprintf(stderr, "starter: cannot run %s: %s\n", argv[i], strerror(errno));
        _exit(127);
    }

    Display disp;
    disp.bar = !plain && isatty(1);

    // The read end is opened without blocking, so that our open never waits
    // for the writer and the writer's blocking open is released at once.
    // A FIFO does not report a hang-up before its first writer arrived, so
    // poll() only wakes us for data or for the writer's end of file.
    int fd = -1;
    if (!no_read) {
        fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "starter: open %s: %s\n", fifo.c_str(), strerror(errno));
        }
    }
    if (fd >= 0 && close_after == 0) {
        close(fd);
        fd = -1;
    }

    std::vector<int32_t> got;
    bool eof = false;
    bool child_done = false;
    int child_status = 0;
    std::string partial;
    int forwarded = 0;

    auto handle_value = [&](int32_t v) {
        got.push_back(v);
        if (values) {
            fprintf(values, "%d\n", static_cast<int>(v));
            fflush(values);
        }
        if (v >= 0) {
            disp.progress(v);
        } else if (v == -1) {
            disp.line("outcome -1 (success)");
        } else if (v == -2) {
            disp.line("outcome -2 (failure)");
        } else {
            disp.line(("value " + std::to_string(v)).c_str());
        }
    };

    while (fd >= 0) {
        if (g_forward && forwarded != g_forward) {
            forwarded = g_forward;
            kill(child, forwarded);
        }
        struct pollfd pf = {fd, POLLIN, 0};
        int n = poll(&pf, 1, 100);
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0 && (pf.revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) {
                partial.append(buf, static_cast<size_t>(r));
                while (partial.size() >= 4 && fd >= 0) {
                    const unsigned char *b = reinterpret_cast<const unsigned char *>(partial.data());
                    uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                 static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
                    partial.erase(0, 4);
                    handle_value(static_cast<int32_t>(u));
                    if (close_after >= 0 && static_cast<long>(got.size()) >= close_after) {
                        close(fd);
                        fd = -1;
                    }
                }
                continue;
            }
            if (r == 0) {
                eof = true;
                break;
            }
            if (errno != EAGAIN && errno != EINTR) {
                fprintf(stderr, "starter: read %s: %s\n", fifo.c_str(), strerror(errno));
                break;
            }
        }
        // The command may end without ever opening the FIFO.
        if (!child_done) {
            pid_t w = waitpid(child, &child_status, WNOHANG);
            if (w == child) {
                child_done = true;
                // Whatever is still in the pipe was written by now.
                continue;
            }
        } else {
            // No writer can come any more; nothing is readable.
            break;
        }
    }
    if (fd >= 0)
        close(fd);
    disp.end_bar();
    if (!partial.empty())
        fprintf(stderr, "starter: %zu trailing bytes ignored\n", partial.size());

    while (!child_done) {
        if (g_forward && forwarded != g_forward) {
            forwarded = g_forward;
            kill(child, forwarded);
        }
        pid_t w = waitpid(child, &child_status, 0);
        if (w == child)
            child_done = true;
        else if (w < 0 && errno != EINTR)
            break;
    }

    int outcome = 0;
    for (int32_t v : got)
        if (v == -1 || v == -2) {
            outcome = v;
            break;
        }
    if (outcome == 0)
        disp.line("no outcome");
    if (values) {
        if (eof)
            fprintf(values, "eof\n");
        fclose(values);
    }
    if (WIFSIGNALED(child_status))
        printf("starter: command signal %d\n", WTERMSIG(child_status));
    else
        printf("starter: command exit %d\n", WEXITSTATUS(child_status));
    fflush(stdout);
    if (made_fifo)
        unlink(fifo.c_str());
    return outcome == -1 ? 0 : (outcome == -2 ? 1 : 2);
}
