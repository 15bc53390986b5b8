// The setup process, and how the launcher starts it.
#include "setup.h"

#include "config.h"
#include "device_init.h"
#include "root_fs.h"
#include "util.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sandbox
{

namespace
{

constexpr char kIdMap[] = "0 0 4294967295\n";

[[noreturn]] void setup_exit(const std::string &error)
{
    send_status("E " + error);
    _exit(kExitSetup);
}

bool write_id_maps(const std::string &proc, pid_t pid)
{
    for (const char *f : {"uid_map", "gid_map"}) {
        std::string path = strprintf("%s/%d/%s", proc.c_str(), static_cast<int>(pid), f);
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return fail("open %s: %s", path.c_str(), strerror(errno));
        bool ok = write(fd, kIdMap, sizeof kIdMap - 1) == static_cast<ssize_t>(sizeof kIdMap - 1);
        int e = errno;
        close(fd);
        if (!ok)
            return fail("write %s: %s", path.c_str(), strerror(e));
    }
    return true;
}

// The launcher's ends of the pipes and the capture masters are not ours; nor
// is the console's slave, which the root binds by path.
void close_launcher_ends()
{
    Config &c = g_cfg;
    close(c.sync_wr);
    close(c.status_rd);
    close(c.ctl_wr);
    for (Pty *p : {&c.console_pty, &c.output_pty, &c.stderr_pty}) {
        if (p->master >= 0)
            close(p->master);
        if (p->file >= 0)
            close(p->file);
    }
    if (c.console_pty.slave >= 0)
        close(c.console_pty.slave);
    c.console_pty.slave = -1;
}

// Starts the device's init in nested user, mount and PID namespaces, maps
// its ids and lets it go. Exits on failure.
pid_t start_device_init()
{
    Config &c = g_cfg;
    int sp[2];
    if (pipe2(sp, O_CLOEXEC) != 0)
        setup_exit(strprintf("pipe: %s", strerror(errno)));
    pid_t child = fork_into(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID);
    if (child == 0)
        _exit(device_init(sp[0]));
    if (child < 0)
        setup_exit(strprintf("clone of the program: %s", strerror(errno)));
    close(sp[0]);
    for (Pty *p : {&c.output_pty, &c.stderr_pty})
        if (p->slave >= 0) {
            close(p->slave);
            p->slave = -1;
        }
    if (!write_id_maps(std::string(kNewRoot) + "/proc", child)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        setup_exit(setup_error_text());
    }
    if (write(sp[1], "g", 1) != 1) {
        int e = errno;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        setup_exit(strprintf("starting the program: %s", strerror(e)));
    }
    close(sp[1]);
    return child;
}

// Waits for the device's init to end, or for the launcher's word to stop it
// (a byte on the control pipe, or its end): then it is killed. Returns its
// wait status.
int wait_device_init(pid_t child)
{
    Config &c = g_cfg;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child)
            return status;
        struct pollfd pf[2];
        nfds_t nf = 0;
        bool ctl = c.ctl_rd >= 0;
        if (ctl)
            pf[nf++] = {c.ctl_rd, POLLIN, 0};
        if (pidfd >= 0)
            pf[nf++] = {pidfd, POLLIN, 0};
        if (poll(pf, nf, pidfd >= 0 ? -1 : 50) > 0 && ctl && pf[0].revents) {
            kill(child, SIGKILL);
            close(c.ctl_rd);
            c.ctl_rd = -1;
        }
    }
}

// The setup process's life: PID 1 of the sandbox. Its exit status only
// matters when it reported nothing.
int setup_main()
{
    Config &c = g_cfg;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close_launcher_ends();
    char b;
    if (read(c.sync_rd, &b, 1) != 1)
        _exit(kExitSetup);
    close(c.sync_rd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (getpid() != 1)
        setup_exit("the setup process is not the first process of a new PID namespace");
    if (!build_root())
        setup_exit(setup_error_text());
    const int status = wait_device_init(start_device_init());

    bool ok = true;
    if (!c.mnt_out.empty() && !copy_tree(std::string(kNewRoot) + "/mnt", kOldRoot + c.mnt_out, true)) {
        send_status("E copying /mnt out: " + setup_error_text());
        ok = false;
    }
    // The device's init has reported a normal end itself; a restart or a
    // kill ends the init.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP)
        send_status("S restarted 0");
    else if (WIFSIGNALED(status))
        send_status(strprintf("S signal %d", WTERMSIG(status)));
    _exit(ok ? 0 : kExitSetup);
}

} // namespace

pid_t start_sandbox()
{
    Config &c = g_cfg;
    pid_t pid = fork_into(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET);
    if (pid == 0)
        _exit(setup_main());
    if (pid < 0)
        setup_error("cannot create the sandbox namespaces: %s", strerror(errno));
    close(c.sync_rd);
    close(c.status_wr);
    close(c.ctl_rd);

    std::string map_error;
    for (const char *f : {"uid_map", "gid_map"}) {
        std::string path = strprintf("/proc/%d/%s", static_cast<int>(pid), f);
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, kIdMap, sizeof kIdMap - 1) != static_cast<ssize_t>(sizeof kIdMap - 1))
            map_error = strprintf("write %s: %s", path.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
    }
    if (!map_error.empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        setup_error("%s", map_error.c_str());
    }
    if (write(c.sync_wr, "g", 1) != 1) {
        kill(pid, SIGKILL);
        setup_error("starting the sandbox: %s", strerror(errno));
    }
    close(c.sync_wr);
    return pid;
}

} // namespace sandbox
