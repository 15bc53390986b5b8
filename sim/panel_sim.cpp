// panel_sim: the front-panel microcontroller on pseudo-terminals.
//
// For every --port it creates a pseudo-terminal pair and holds the master and
// one slave descriptor for its whole life, so the updater's open/close cycles
// on the slave never hang up the master and the line settings persist. It
// reads the masters without delay (the updater flushes the port each time it
// opens it, so bytes left unread would be lost; it runs at a higher CPU
// priority, so that a loaded machine does not hold it back past a flush),
// decodes the 4-byte command frames, logs each one on standard output, and
// counts them. On SIGTERM or SIGINT it drains the masters once more, writes
// DIR/report with the counts and the slave's terminal settings, and exits 0.
//
// Files in DIR:
//   ports   "<port> <slave path>" per port, written before ready
//   ready   the simulator's process id; the ports are open and read
//   report  written at the end, one counts line and one termios line per port
#include "uart_panel.h"

#include <ctype.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace
{

const char kUsage[] = "usage: panel_sim --dir DIR --port N [--port M ...]\n"
                      "\n"
                      "Plays the front-panel microcontroller on pseudo-terminals, one per --port.\n"
                      "  --dir DIR         folder for the files 'ports', 'ready' and 'report'\n"
                      "  --port N          serial port number to simulate (repeatable)\n"

                      "  --help            this text\n"
                      "\n"
                      "DIR/ports holds '<port> <slave path>' per port; DIR/ready appears when the\n"
                      "ports are served. Every command frame received is logged on standard output:\n"
                      "  port 2 frame 66 01 00 67 reboot\n"
                      "  port 2 bad 66 01 00 68        (wrong check byte; one byte is dropped)\n"
                      "  port 2 skip 01                (byte dropped while looking for a head)\n"

                      "SIGTERM or SIGINT ends the run and writes DIR/report:\n"
                      "  port 2 frames=10 bad=0 skipped=0 bytes=40 reboot=10 [cmd_XX=n ...]\n"
                      "  port 2 termios ispeed=57600 ospeed=57600 csize=8 parenb=0 ... vmin=7 vtime=0\n";

struct Port {
    int number = 0;
    int master = -1;
    int slave = -1;
    std::string slave_path;
    std::vector<uint8_t> input; // received bytes not yet decoded
    uint64_t frames = 0, bad = 0, skipped = 0, bytes = 0;
    std::map<int, uint64_t> per_command;
};

std::string hex_bytes(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string command_name(int cmd)
{
    if (cmd == PANEL_CMD_REBOOT)
        return "reboot";
    char b[8];
    snprintf(b, sizeof b, "cmd_%02x", cmd);
    return b;
}

[[noreturn]] void usage_error(const std::string &why)
{
    fprintf(stderr, "panel_sim: %s\n%s", why.c_str(), kUsage);
    exit(2);
}

[[noreturn]] void fail(const std::string &what)
{
    fprintf(stderr, "panel_sim: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

bool parse_int(const std::string &s, int &out)
{
    if (s.empty() || s.size() > 6)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    out = atoi(s.c_str());
    return true;
}

// Writes a file whole under a temporary name, then renames it into place, so
// a reader never sees half of it.
void write_file(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr)
        fail("cannot create " + tmp);
    if (fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
        fail("cannot write " + tmp);
    if (rename(tmp.c_str(), path.c_str()) != 0)
        fail("cannot rename " + tmp);
}

void open_port(Port &p)
{
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0)
        fail("posix_openpt");
    if (grantpt(p.master) != 0 || unlockpt(p.master) != 0)
        fail("grantpt/unlockpt");
    const char *name = ptsname(p.master);
    if (name == nullptr)
        fail("ptsname");
    p.slave_path = name;
    p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.slave < 0)
        fail("open " + p.slave_path);
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
}

void decode(Port &p)
{
    std::vector<uint8_t> &in = p.input;
    size_t at = 0;
    while (at < in.size()) {
        const uint8_t *f = in.data() + at;
        if (f[0] != PANEL_CMD_HEAD) {
            p.skipped++;
            printf("port %d skip %02x\n", p.number, f[0]);
            at++;
            continue;
        }
        if (in.size() - at < PANEL_CMD_LEN)
            break;
        if ((uint8_t)(f[0] ^ f[1] ^ f[2]) == f[3]) {
            p.frames++;
            p.per_command[f[1]]++;
            printf("port %d frame %s %s\n", p.number, hex_bytes(f, PANEL_CMD_LEN).c_str(), command_name(f[1]).c_str());
            at += PANEL_CMD_LEN;
        } else {
            p.bad++;
            printf("port %d bad %s\n", p.number, hex_bytes(f, PANEL_CMD_LEN).c_str());
            at++;
        }
    }
    in.erase(in.begin(), in.begin() + (long)at);
}

// Reads everything the master holds right now.
void drain(Port &p)
{
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = read(p.master, buf, sizeof buf);
        if (n > 0) {
            p.bytes += (uint64_t)n;
            p.input.insert(p.input.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // EAGAIN: nothing more for now
    }
    decode(p);
}

long baud_of(speed_t s)
{
    static const struct {
        speed_t code;
        long baud;
    } table[] = {
        {B0, 0},
        {B50, 50},
        {B75, 75},
        {B110, 110},
        {B134, 134},
        {B150, 150},
        {B200, 200},
        {B300, 300},
        {B600, 600},
        {B1200, 1200},
        {B1800, 1800},
        {B2400, 2400},
        {B4800, 4800},
        {B9600, 9600},
        {B19200, 19200},
        {B38400, 38400},
        {B57600, 57600},
        {B115200, 115200},
        {B230400, 230400},
        {B460800, 460800},
        {B500000, 500000},
        {B576000, 576000},
        {B921600, 921600},
        {B1000000, 1000000},
        {B1152000, 1152000},
        {B1500000, 1500000},
        {B2000000, 2000000},
        {B2500000, 2500000},
        {B3000000, 3000000},
        {B3500000, 3500000},
        {B4000000, 4000000},
    };
    for (const auto &row : table)
        if (row.code == s)
            return row.baud;
    return -(long)s; // no such rate: the raw code, negated
}

std::string termios_line(const Port &p)
{
    termios t;
    if (tcgetattr(p.slave, &t) != 0)
        return "port " + std::to_string(p.number) + " termios error=" + std::to_string(errno) + "\n";
    int csize = 8;
    switch (t.c_cflag & CSIZE) {
    case CS5:
        csize = 5;
        break;
    case CS6:
        csize = 6;
        break;
    case CS7:
        csize = 7;
        break;
    default:
        csize = 8;
        break;
    }
    auto bit = [](tcflag_t flags, tcflag_t b) { return (flags & b) ? 1 : 0; };
    char line[512];
    snprintf(line, sizeof line,
             "port %d termios ispeed=%ld ospeed=%ld csize=%d parenb=%d parodd=%d cstopb=%d inpck=%d "
             "istrip=%d ixon=%d ixoff=%d ixany=%d ignbrk=%d brkint=%d icrnl=%d inlcr=%d igncr=%d "
             "parmrk=%d iuclc=%d opost=%d icanon=%d echo=%d echonl=%d isig=%d iexten=%d vmin=%d vtime=%d\n",
             p.number, baud_of(cfgetispeed(&t)), baud_of(cfgetospeed(&t)), csize, bit(t.c_cflag, PARENB),
             bit(t.c_cflag, PARODD), bit(t.c_cflag, CSTOPB), bit(t.c_iflag, INPCK), bit(t.c_iflag, ISTRIP),
             bit(t.c_iflag, IXON), bit(t.c_iflag, IXOFF), bit(t.c_iflag, IXANY), bit(t.c_iflag, IGNBRK),
             bit(t.c_iflag, BRKINT), bit(t.c_iflag, ICRNL), bit(t.c_iflag, INLCR), bit(t.c_iflag, IGNCR),
             bit(t.c_iflag, PARMRK), bit(t.c_iflag, IUCLC), bit(t.c_oflag, OPOST), bit(t.c_lflag, ICANON),
             bit(t.c_lflag, ECHO), bit(t.c_lflag, ECHONL), bit(t.c_lflag, ISIG), bit(t.c_lflag, IEXTEN), t.c_cc[VMIN],
             t.c_cc[VTIME]);
    return line;
}

std::string counts_line(const Port &p)
{
    std::string s = "port " + std::to_string(p.number) + " frames=" + std::to_string(p.frames) +
                    " bad=" + std::to_string(p.bad) + " skipped=" + std::to_string(p.skipped) +
                    " bytes=" + std::to_string(p.bytes);
    auto reboot = p.per_command.find(PANEL_CMD_REBOOT);
    s += " reboot=" + std::to_string(reboot == p.per_command.end() ? 0 : reboot->second);
    for (const auto &kv : p.per_command)
        if (kv.first != PANEL_CMD_REBOOT)
            s += " " + command_name(kv.first) + "=" + std::to_string(kv.second);
    return s + "\n";
}

struct Options {
    std::string dir;
    std::vector<Port> ports;
};

void add_port(Options &o, const std::string &value)
{
    Port p;
    if (!parse_int(value, p.number))
        usage_error("bad port number: " + value);
    for (const Port &q : o.ports)
        if (q.number == p.number)
            usage_error("port given twice: " + value);
    o.ports.push_back(p);
}

Options parse_args(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help") {
            fputs(kUsage, stdout);
            exit(0);
        }
        if (arg != "--dir" && arg != "--port")
            usage_error("unknown argument: " + arg);
        if (i + 1 >= argc)
            usage_error("missing value after " + arg);
        std::string value = argv[++i];
        if (arg == "--dir")
            o.dir = value;
        else
            add_port(o, value);
    }
    if (o.dir.empty())
        usage_error("--dir is required");
    if (o.ports.empty())
        usage_error("at least one --port is required");
    return o;
}

// SIGTERM and SIGINT, blocked and read from a signalfd.
int stop_signal_fd()
{
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0)
        fail("sigprocmask");
    int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (sig_fd < 0)
        fail("signalfd");
    return sig_fd;
}

// Opens every port, then writes DIR/ports and DIR/ready.
void open_ports(std::vector<Port> &ports, const std::string &dir)
{
    std::string ports_text;
    for (Port &p : ports) {
        open_port(p);
        ports_text += std::to_string(p.number) + " " + p.slave_path + "\n";
    }
    write_file(dir + "/ports", ports_text);
    write_file(dir + "/ready", std::to_string(getpid()) + "\n");
}

// Reads the ports until a stop signal arrives.
// fds holds one entry per port, then the signalfd.
void serve(std::vector<Port> &ports, std::vector<pollfd> &fds)
{
    for (;;) {
        // Block until bytes or a signal arrive.
        int n = poll(fds.data(), fds.size(), -1);
        if (n < 0 && errno != EINTR)
            fail("poll");
        for (size_t i = 0; i < ports.size(); i++) {
            if (fds[i].revents & POLLIN)
                drain(ports[i]);
            else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))
                fds[i].fd = -1; // cannot happen while the slave is held; never spin on it
        }
        if (fds.back().revents & POLLIN)
            return;
    }
}

// Drain once more: read until the masters have been quiet for 20 ms, so
// bytes still on their way through the terminal layer are counted too.
// fds holds one entry per port.
void final_drain(std::vector<Port> &ports, std::vector<pollfd> &fds)
{
    for (bool more = true; more && poll(fds.data(), fds.size(), 20) > 0;) {
        more = false;
        for (size_t i = 0; i < ports.size(); i++)
            if (fds[i].revents & POLLIN) {
                drain(ports[i]);
                more = true;
            }
    }
}

void write_report(std::vector<Port> &ports, const std::string &dir)
{
    std::string report;
    for (Port &p : ports) {
        drain(p);
        report += counts_line(p);
        report += termios_line(p);
    }
    write_file(dir + "/report", report);
}

} // namespace

int main(int argc, char **argv)
{
    Options opt = parse_args(argc, argv);
    std::vector<Port> &ports = opt.ports;

    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A frame the updater sent is lost when its next open of the port flushes
    // it before this process read it: under load, be scheduled first. Without
    // the right to (not root), it runs at the normal priority.
    (void)setpriority(PRIO_PROCESS, 0, -10);
    int sig_fd = stop_signal_fd();
    open_ports(ports, opt.dir);

    std::vector<pollfd> fds;
    fds.reserve(ports.size() + 1);
    for (const Port &p : ports)
        fds.push_back({p.master, POLLIN, 0});
    fds.push_back({sig_fd, POLLIN, 0});
    serve(ports, fds);
    fds.pop_back();
    final_drain(ports, fds);
    write_report(ports, opt.dir);
    fflush(stdout);
    return 0;
}
