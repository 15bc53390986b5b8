// starter: plays the device's starter program.
//
//   starter --fifo PATH [--values FILE] [--no-read] [--close-after N]
//           [--no-fifo] [--plain] -- COMMAND [ARGS...]
//   starter --help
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
// --help          the options on standard output, exit 0
//
// Exit status: 0 outcome -1, 1 outcome -2, 2 no outcome, 2 also for a usage
// error (unknown option, missing or malformed value, no --fifo or command:
// nothing was started, so no outcome either; the reason is on standard
// error), 125 setup error (the FIFO or the values file cannot be made, fork).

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

namespace
{

const char kUsage[] = "usage: starter --fifo PATH [--values FILE] [--no-read] [--close-after N] "
                      "[--no-fifo] [--plain] -- COMMAND [ARGS...]";

const char kHelp[] = "\n"
                     "Plays the device's starter: creates the FIFO, starts COMMAND, reads 4-byte\n"
                     "little-endian values from the FIFO (percentages, then the outcome: -1 success,\n"
                     "-2 failure), draws a progress bar on a terminal (plain lines otherwise), waits\n"
                     "for COMMAND and prints 'starter: command exit N' (or 'command signal N').\n"
                     "  --fifo PATH       the progress channel (required)\n"
                     "  --values FILE     every value read, one decimal per line, then 'eof' if the\n"
                     "                    writer's end of file was seen\n"
                     "  --no-read         never open the FIFO\n"
                     "  --close-after N   close the read end after N values\n"
                     "  --no-fifo         do not create the FIFO (use what is at PATH)\n"
                     "  --plain           plain lines even on a terminal\n"
                     "  --help            this text\n"
                     "Exit status: 0 outcome -1, 1 outcome -2, 2 no outcome or a usage error,\n"
                     "125 setup error.\n";

volatile sig_atomic_t g_forward = 0;

void on_signal(int sig)
{
    g_forward = sig;
}

// A setup error: exit 125.
[[noreturn]] void die(const std::string &msg)
{
    fprintf(stderr, "starter: %s\n", msg.c_str());
    exit(125);
}

// A usage error: exit 2.
[[noreturn]] void usage_error(const std::string &msg)
{
    fprintf(stderr, "starter: %s\n", msg.c_str());
    exit(2);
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

struct Options {
    std::string fifo, values_path;
    bool no_read = false, no_fifo = false, plain = false;
    long close_after = -1;
    int command = 0; // index of COMMAND in argv
};

Options parse_args(int argc, char **argv)
{
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--fifo") {
            o.fifo = need();
        } else if (a == "--values") {
            o.values_path = need();
        } else if (a == "--no-read") {
            o.no_read = true;
        } else if (a == "--no-fifo") {
            o.no_fifo = true;
        } else if (a == "--plain") {
            o.plain = true;
        } else if (a == "--close-after") {
            std::string v = need();
            char *end = nullptr;
            o.close_after = strtol(v.c_str(), &end, 10);
            if (!end || *end || o.close_after < 0)
                usage_error("bad --close-after: " + v);
        } else if (a == "--help" || a == "-h") {
            printf("%s\n%s", kUsage, kHelp);
            exit(0);
        } else {
            usage_error("unknown option " + a + "\n" + kUsage);
        }
    }
    if (o.fifo.empty())
        usage_error("--fifo is required");
    if (i >= argc)
        usage_error("no command given");
    o.command = i;
    return o;
}

void install_signal_handlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

pid_t start_command(char **argv)
{
    fflush(stdout);
    pid_t child = fork();
    if (child < 0)
        die(std::string("fork: ") + strerror(errno));
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        execvp(argv[0], argv);
        fprintf(stderr, "starter: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    return child;
}

// The read end is opened without blocking, so that our open never waits
// for the writer and the writer's blocking open is released at once.
// A FIFO does not report a hang-up before its first writer arrived, so
// poll() only wakes us for data or for the writer's end of file.
int open_channel(const Options &o)
{
    int fd = -1;
    if (!o.no_read) {
        fd = open(o.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "starter: open %s: %s\n", o.fifo.c_str(), strerror(errno));
        }
    }
    if (fd >= 0 && o.close_after == 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// One run: the command, the channel and what came through it.
struct Session {
    std::string fifo;
    long close_after = -1;
    FILE *values = nullptr;
    Display disp;
    pid_t child = -1;
    bool child_done = false;
    int child_status = 0;
    int forwarded = 0;
    int fd = -1;
    std::vector<int32_t> got;
    bool eof = false;
    std::string partial;
};

// Passes a SIGTERM, SIGINT or SIGHUP we received on to the command, once.
void forward_signal(Session &s)
{
    if (g_forward && s.forwarded != g_forward) {
        s.forwarded = g_forward;
        kill(s.child, s.forwarded);
    }
}

void handle_value(Session &s, int32_t v)
{
    s.got.push_back(v);
    if (s.values) {
        fprintf(s.values, "%d\n", static_cast<int>(v));
        fflush(s.values);
    }
    if (v >= 0) {
        s.disp.progress(v);
    } else if (v == -1) {
        s.disp.line("outcome -1 (success)");
    } else if (v == -2) {
        s.disp.line("outcome -2 (failure)");
    } else {
        s.disp.line(("value " + std::to_string(v)).c_str());
    }
}

// Whole 4-byte values out of what was read; the read end closes after
// --close-after values.
void take_bytes(Session &s, const char *buf, size_t n)
{
    s.partial.append(buf, n);
    while (s.partial.size() >= 4 && s.fd >= 0) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(s.partial.data());
        uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
        s.partial.erase(0, 4);
        handle_value(s, static_cast<int32_t>(u));
        if (s.close_after >= 0 && static_cast<long>(s.got.size()) >= s.close_after) {
            close(s.fd);
            s.fd = -1;
        }
    }
}

enum class ReadStep { Again, Stop, Idle };

// One read of the channel once poll() says it is ready.
ReadStep read_ready(Session &s)
{
    char buf[4096];
    ssize_t r = read(s.fd, buf, sizeof buf);
    if (r > 0) {
        take_bytes(s, buf, static_cast<size_t>(r));
        return ReadStep::Again;
    }
    if (r == 0) {
        s.eof = true;
        return ReadStep::Stop;
    }
    if (errno != EAGAIN && errno != EINTR) {
        fprintf(stderr, "starter: read %s: %s\n", s.fifo.c_str(), strerror(errno));
        return ReadStep::Stop;
    }
    return ReadStep::Idle;
}

// Reads values until the writer's end of file, the read end's closing, or
// the command's end with nothing left to read.
void read_channel(Session &s)
{
    while (s.fd >= 0) {
        forward_signal(s);
        struct pollfd pf = {s.fd, POLLIN, 0};
        int n = poll(&pf, 1, 100);
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0 && (pf.revents & (POLLIN | POLLHUP | POLLERR))) {
            ReadStep step = read_ready(s);
            if (step == ReadStep::Again)
                continue;
            if (step == ReadStep::Stop)
                break;
        }
        // The command may end without ever opening the FIFO.
        if (s.child_done)
            break; // No writer can come any more; nothing is readable.
        // Once it has ended, whatever is still in the pipe was written by now.
        if (waitpid(s.child, &s.child_status, WNOHANG) == s.child)
            s.child_done = true;
    }
    if (s.fd >= 0)
        close(s.fd);
    s.disp.end_bar();
    if (!s.partial.empty())
        fprintf(stderr, "starter: %zu trailing bytes ignored\n", s.partial.size());
}

void wait_command(Session &s)
{
    while (!s.child_done) {
        forward_signal(s);
        pid_t w = waitpid(s.child, &s.child_status, 0);
        if (w == s.child)
            s.child_done = true;
        else if (w < 0 && errno != EINTR)
            break;
    }
}

// The outcome line, the values file's end and the command's end; the exit
// status.
int finish(Session &s)
{
    int outcome = 0;
    for (int32_t v : s.got)
        if (v == -1 || v == -2) {
            outcome = v;
            break;
        }
    if (outcome == 0)
        s.disp.line("no outcome");
    if (s.values) {
        if (s.eof)
            fprintf(s.values, "eof\n");
        fclose(s.values);
    }
    if (WIFSIGNALED(s.child_status))
        printf("starter: command signal %d\n", WTERMSIG(s.child_status));
    else
        printf("starter: command exit %d\n", WEXITSTATUS(s.child_status));
    fflush(stdout);
    return outcome == -1 ? 0 : (outcome == -2 ? 1 : 2);
}

} // namespace

int main(int argc, char **argv)
{
    const Options opt = parse_args(argc, argv);
    Session s;
    s.fifo = opt.fifo;
    s.close_after = opt.close_after;
    if (!opt.values_path.empty()) {
        s.values = fopen(opt.values_path.c_str(), "we");
        if (!s.values)
            die("open " + opt.values_path + ": " + strerror(errno));
    }
    bool made_fifo = false;
    if (!opt.no_fifo) {
        if (mkfifo(opt.fifo.c_str(), 0600) != 0)
            die("mkfifo " + opt.fifo + ": " + strerror(errno));
        made_fifo = true;
    }
    install_signal_handlers();
    s.child = start_command(argv + opt.command);
    s.disp.bar = !opt.plain && isatty(1);
    s.fd = open_channel(opt);
    read_channel(s);
    wait_command(s);
    const int status = finish(s);
    if (made_fifo)
        unlink(opt.fifo.c_str());
    return status;
}
