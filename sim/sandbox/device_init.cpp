// The device's init and the program's own process.
#include "device_init.h"

#include "config.h"
#include "util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace sandbox
{

namespace
{

[[noreturn]] void child_fail(const std::string &msg)
{
    send_status("E " + msg);
    _exit(127);
}

// Standard input from /dev/null, standard output and error on the capture
// pseudo-terminals; every other descriptor but the status pipe closed.
void redirect_stdio()
{
    const Config &c = g_cfg;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        child_fail(strprintf("open /dev/null: %s", strerror(errno)));
    int out = c.output_pty.slave >= 0 ? c.output_pty.slave : -1;
    int err = c.stderr_pty.slave >= 0 ? c.stderr_pty.slave : out;
    if (dup2(null_fd, 0) < 0 || (out >= 0 && dup2(out, 1) < 0) || (err >= 0 && dup2(err, 2) < 0))
        child_fail(strprintf("dup2: %s", strerror(errno)));
    // Everything else goes, except the status pipe (close-on-exec).
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != c.status_wr)
            close(fd);
}

// The program's environment: a fixed PATH, the caller's sanitizer settings,
// the pause library's variables, then the --env values.
std::vector<std::string> program_environment()
{
    const Config &c = g_cfg;
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // Sanitizer settings of the caller reach a sanitized program. A preload
    // library comes before the ASan runtime in the load order, which ASan
    // refuses unless told not to check.
    std::string asan = c.asan_options;
    if (c.preload || !c.extra_preload.empty())
        asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The device's /proc is the sandbox's outer PID namespace, so a program
    // here cannot find itself under /proc/PID: LeakSanitizer would read
    // another process's threads, or fail when that PID is gone.
    asan += std::string(asan.empty() ? "" : ":") + "detect_leaks=0";
#endif
#endif
    if (!asan.empty())
        env.push_back("ASAN_OPTIONS=" + asan);
    for (const std::string &e : c.sanitizer_env)
        env.push_back(e);
    if (c.preload || !c.extra_preload.empty()) {
        std::string libs = c.extra_preload;
        if (c.preload)
            libs += (libs.empty() ? "" : ":") + c.pause_lib;
        env.push_back("LD_PRELOAD=" + libs);
    }
    if (c.preload) {
        if (!c.pause_log.empty())
            env.push_back("PAUSE_LOG=" + c.pause_log);
        if (!c.pause_scale.empty())
            env.push_back("PAUSE_SCALE=" + c.pause_scale);
    }
    for (const std::string &e : c.env)
        env.push_back(e);
    return env;
}

// The program's own process, PID 2 of the nested namespaces. It is an
// ordinary process: default signal actions apply (a write to a pipe without
// reader ends it unless it ignores SIGPIPE), which would not be so for a
// namespace's first process.
[[noreturn]] void exec_program()
{
    const Config &c = g_cfg;
    // Guard: our parent is the first process of a new PID namespace.
    if (getppid() != 1)
        child_fail("refusing to start: the program's parent is not the namespace's init");
    setsid();
    redirect_stdio();
    if (chdir(c.cwd.c_str()) != 0)
        child_fail(strprintf("chdir %s: %s", c.cwd.c_str(), strerror(errno)));

    sigset_t mask;
    sigemptyset(&mask);
    for (int s = 1; s < NSIG; ++s)
        signal(s, SIG_DFL);
    for (int s : c.blocked)
        sigaddset(&mask, s);
    sigprocmask(SIG_SETMASK, &mask, nullptr);

    const std::vector<std::string> env = program_environment();
    std::vector<char *> envp, argv;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    for (const std::string &a : c.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // PATH lookup uses the program's PATH, not ours.
    environ = envp.data();
    execvp(argv[0], argv.data());
    child_fail(strprintf("cannot run %s: %s", c.argv[0].c_str(), strerror(errno)));
}

// Enter the device's root and drop every trace of the host's. The setup's
// mounts are locked in this namespace; a recursive bind of the root onto
// itself gives an unlocked top that pivot_root accepts.
void enter_device_root()
{
    if (mount(kNewRoot, kNewRoot, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        child_fail(strprintf("bind %s: %s", kNewRoot, strerror(errno)));
    if (chdir(kNewRoot) != 0)
        child_fail(strprintf("chdir %s: %s", kNewRoot, strerror(errno)));
    if (syscall(SYS_pivot_root, ".", ".") != 0)
        child_fail(strprintf("pivot_root into the device root: %s", strerror(errno)));
    if (umount2(".", MNT_DETACH) != 0)
        child_fail(strprintf("detach the old root: %s", strerror(errno)));
    if (chdir("/") != 0)
        child_fail(strprintf("chdir /: %s", strerror(errno)));
}

// Guards: a restart must only ever end this namespace, and the page-cache
// drop must land in a file.
void check_guards()
{
    if (getpid() != 1)
        child_fail(strprintf("refusing to start: the device's init is pid %d, not 1 of a new "
                             "namespace",
                             static_cast<int>(getpid())));
    struct statfs sf;
    if (statfs("/proc/sys/vm/drop_caches", &sf) != 0 || sf.f_type == PROC_SUPER_MAGIC)
        child_fail("refusing to start: /proc/sys/vm/drop_caches is not covered");
}

// Reaps every process of the namespace until the program ends, then reports
// how it ended.
[[noreturn]] void reap_until(pid_t prog)
{
    for (;;) {
        int st;
        pid_t w = waitpid(-1, &st, 0);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0) {
            send_status("E the program vanished");
            _exit(127);
        }
        if (w != prog)
            continue; // an orphan of the program
        if (WIFSIGNALED(st))
            send_status(strprintf("S signal %d", WTERMSIG(st)));
        else
            send_status(strprintf("S exited %d", WEXITSTATUS(st)));
        _exit(0);
    }
}

} // namespace

int device_init(int sync_rd)
{
    char b;
    if (read(sync_rd, &b, 1) != 1)
        _exit(127);
    close(sync_rd);
    enter_device_root();
    check_guards();

    pid_t prog = fork();
    if (prog < 0)
        child_fail(strprintf("fork: %s", strerror(errno)));
    if (prog == 0)
        exec_program();
    for (int fd = 0; fd < 1024; ++fd)
        if (fd != g_cfg.status_wr)
            close(fd);
    reap_until(prog);
}

} // namespace sandbox
