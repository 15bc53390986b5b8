// Capture and supervision on the launcher's side.
#include "capture.h"

#include "util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace sandbox
{

namespace
{

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Moves whatever the master holds into the capture file; marks the pty done
// at its end (EIO once every slave is closed).
void pump(Pty &p)
{
    if (p.done)
        return;
    char buf[65536];
    for (;;) {
        ssize_t n = read(p.master, buf, sizeof buf);
        if (n > 0) {
            write_all(p.file, buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        p.done = true; // EIO or 0: every slave is gone
        return;
    }
}

// The state of the event loop while the setup process runs.
struct Supervisor {
    pid_t setup_pid = -1;
    int sfd = -1;
    RunEnd end;
    bool status_open = true;
    bool setup_done = false;
    double deadline = 0; // when the time-out strikes; 0: never
    double kill_at = 0;  // when a stop request turns into SIGKILL
    Pty *ptys[3] = {&g_cfg.console_pty, &g_cfg.output_pty, &g_cfg.stderr_pty};

    void request_stop()
    {
        if (kill_at != 0)
            return;
        if (write(g_cfg.ctl_wr, "k", 1) < 0) {
        }
        kill_at = now_s() + 5;
    }

    int poll_timeout_ms() const
    {
        int wait_ms = -1;
        double now = now_s();
        if (deadline != 0 && kill_at == 0)
            wait_ms = static_cast<int>((deadline - now) * 1000) + 1;
        if (kill_at != 0)
            wait_ms = static_cast<int>((kill_at - now) * 1000) + 1;
        if (setup_done)
            wait_ms = 2000; // only the status pipe is left: it closes at once
        return wait_ms < 0 ? 0 : wait_ms;
    }

    // One wait for anything to happen; poll()'s result.
    int wait_for_events() const
    {
        std::vector<struct pollfd> pf;
        pf.push_back({sfd, POLLIN, 0});
        if (status_open)
            pf.push_back({g_cfg.status_rd, POLLIN, 0});
        for (Pty *t : ptys)
            if (!t->done)
                pf.push_back({t->master, POLLIN, 0});
        return poll(pf.data(), pf.size(), poll_timeout_ms());
    }

    void read_status()
    {
        if (!status_open)
            return;
        char buf[4096];
        ssize_t r;
        while ((r = read(g_cfg.status_rd, buf, sizeof buf)) > 0)
            end.status_text.append(buf, static_cast<size_t>(r));
        if (r == 0)
            status_open = false;
    }

    // The first stop signal to the launcher, unless the time-out came first.
    void read_signals()
    {
        struct signalfd_siginfo si;
        while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            if (si.ssi_signo != SIGCHLD && !end.stop_signal && !end.timed_out) {
                end.stop_signal = static_cast<int>(si.ssi_signo);
                request_stop();
            }
        }
    }

    void reap_setup()
    {
        if (setup_done)
            return;
        int st;
        if (waitpid(setup_pid, &st, WNOHANG) == setup_pid) {
            setup_done = true;
            end.setup_status = st;
        }
    }

    void check_clock()
    {
        double now = now_s();
        if (!setup_done && deadline != 0 && now >= deadline && !end.timed_out && !end.stop_signal) {
            end.timed_out = true;
            request_stop();
        }
        if (!setup_done && kill_at != 0 && now >= kill_at) {
            kill(setup_pid, SIGKILL);
            kill_at = now + 3600;
        }
    }

    void run()
    {
        while (!setup_done || status_open) {
            int n = wait_for_events();
            if (n < 0 && errno != EINTR)
                break;
            for (Pty *t : ptys)
                pump(*t);
            read_status();
            read_signals();
            reap_setup();
            check_clock();
            if (setup_done && n == 0)
                break; // status pipe held open by nobody we know: give up
        }
    }
};

// Every process of the sandbox is gone: drop our slave ends, then read the
// masters until they report the end (EIO), for 5 s at most; close them.
void drain_captures()
{
    Pty *ptys[] = {&g_cfg.console_pty, &g_cfg.output_pty, &g_cfg.stderr_pty};
    for (Pty *t : ptys)
        if (t->slave >= 0) {
            close(t->slave);
            t->slave = -1;
        }
    double drain_until = now_s() + 5;
    for (;;) {
        std::vector<struct pollfd> pf;
        for (Pty *t : ptys) {
            pump(*t);
            if (!t->done)
                pf.push_back({t->master, POLLIN, 0});
        }
        if (pf.empty() || now_s() > drain_until)
            break;
        poll(pf.data(), pf.size(), 100);
    }
    for (Pty *t : ptys) {
        if (t->file >= 0) {
            fsync(t->file);
            close(t->file);
        }
        if (t->master >= 0)
            close(t->master);
    }
}

// The status pipe's lines: errors ("E text") and the last end ("S kind value").
struct StatusLines {
    std::vector<std::string> errors;
    std::string kind;
    int value = 0;
};

StatusLines parse_status(const std::string &text)
{
    StatusLines s;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        if (e == std::string::npos)
            e = text.size();
        std::string line = text.substr(pos, e - pos);
        pos = e + 1;
        if (line.compare(0, 2, "E ") == 0) {
            s.errors.push_back(line.substr(2));
        } else if (line.compare(0, 2, "S ") == 0) {
            char k[32] = {0};
            if (sscanf(line.c_str() + 2, "%31s %d", k, &s.value) == 2)
                s.kind = k;
        }
    }
    return s;
}

} // namespace

void make_pty(Pty &p, const std::string &file, const char *what)
{
    p.file = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (p.file < 0)
        setup_error("%s file %s: %s", what, file.c_str(), strerror(errno));
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0)
        setup_error("pseudo-terminal for %s: %s", what, strerror(errno));
    char name[128];
    if (ptsname_r(p.master, name, sizeof name) != 0)
        setup_error("ptsname: %s", strerror(errno));
    p.slave_path = resolve_host(name, "pseudo-terminal");
    p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.slave < 0)
        setup_error("open %s: %s", name, strerror(errno));
    // Raw: bytes arrive exactly as written (no CR added, no echo).
    struct termios t;
    if (tcgetattr(p.slave, &t) != 0)
        setup_error("tcgetattr %s: %s", name, strerror(errno));
    cfmakeraw(&t);
    if (tcsetattr(p.slave, TCSANOW, &t) != 0)
        setup_error("tcsetattr %s: %s", name, strerror(errno));
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
    p.done = false;
}

RunEnd supervise(pid_t setup_pid, int sfd)
{
    Supervisor s;
    s.setup_pid = setup_pid;
    s.sfd = sfd;
    s.deadline = g_cfg.timeout > 0 ? now_s() + static_cast<double>(g_cfg.timeout) : 0;
    s.run();
    drain_captures();
    return s.end;
}

int judge(const RunEnd &end)
{
    const StatusLines s = parse_status(end.status_text);
    for (const std::string &e : s.errors)
        fprintf(stderr, "sandbox: error: %s\n", e.c_str());
    if (end.timed_out) {
        fprintf(stderr, "sandbox: timed out after %ld s\n", g_cfg.timeout);
        return kExitTimeout;
    }
    if (end.stop_signal) {
        fprintf(stderr, "sandbox: stopped by signal %d\n", end.stop_signal);
        return 128 + end.stop_signal;
    }
    if (!s.errors.empty())
        return kExitSetup;
    if (s.kind.empty()) {
        fprintf(stderr, "sandbox: error: the sandbox ended without a result (wait status 0x%x)\n",
                static_cast<unsigned>(end.setup_status));
        return kExitSetup;
    }
    if (s.kind == "restarted") {
        fprintf(stderr, "sandbox: restarted\n");
        return kExitRestarted;
    }
    if (s.kind == "exited") {
        fprintf(stderr, "sandbox: exited %d\n", s.value);
        return kExitExited;
    }
    fprintf(stderr, "sandbox: killed by signal %d\n", s.value);
    return kExitSignal;
}

} // namespace sandbox
