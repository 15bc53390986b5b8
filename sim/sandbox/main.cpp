// updater_sandbox: runs one program on a throw-away simulated device.
//
//   updater_sandbox [options] -- PROGRAM [ARGS...]
//
// Process layout:
//   launcher (host)
//     -> setup process: PID 1 of a new user, mount, PID, IPC, UTS and network
//        namespace. It builds the device's root file system and outlives the
//        program, so that it can copy /mnt out after the run.
//          -> device init: PID 1 of a nested user, mount and PID namespace.
//               -> the program (PID 2 there), an ordinary process as on the
//                  device. Its reboot(RB_AUTOBOOT) kills the nested
//                  namespace's init, which the setup sees as death by SIGHUP:
//                  "restarted". The host is never reached.
//
// The nested user namespace locks every mount the setup made (read-only
// flags, mounts hiding what is beneath them), so the program cannot undo the
// sandbox even though it runs as root.
//
// The device's /etc shows every entry of the host's /etc read-only except
// image_updater, the updater's own configuration: `--device-key PATH` puts
// PATH at /etc/image_updater/ed25519.pub (the public key images must be
// signed for), and without it there is no /etc/image_updater, so a key on
// the host never reaches the program.
//
// The device has no /sys unless `--sysfs DIR` binds DIR there read-only: the
// simulators' view of the kernel's sysfs (flash_sim serves class/ubi), never
// the host's.
//
// The device has root's tmpfs /run unless --no-run. `--plant` makes files,
// directories, links and FIFOs with given owners and modes inside the device
// (below /mnt, /tmp, /run or /etc) before the root is sealed, so a test can
// start from what another user left there.
//
// The parts, one job each:
//   options.cpp      the command line
//   root_fs.cpp      the device's root file system (mounts, /etc, /dev, /mnt, binds)
//   setup.cpp        the setup process (builds the root, starts the device's init)
//   device_init.cpp  the nested init and the program's own process
//   capture.cpp      pseudo-terminal capture, supervision (time-out, signals), status
//
// Run `updater_sandbox --help` for the options.
//
// Status (one line on the launcher's stderr) and exit status:
//   "sandbox: restarted"              0
//   "sandbox: exited N"               3
//   "sandbox: killed by signal N"     4
//   "sandbox: timed out after N s"    124
//   "sandbox: error: ..."             2 (usage errors: unknown option, missing
//                                     or malformed value, no program)
//   "sandbox: error: ..."             125 (setup errors: a host path that cannot
//                                     be used, namespaces, mounts, the program
//                                     cannot be started)
//   "sandbox: stopped by signal N"    128+N (SIGTERM/SIGINT/SIGHUP to the launcher)
// --help prints the options on stdout and exits 0.

#include "capture.h"
#include "config.h"
#include "options.h"
#include "setup.h"
#include "util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sandbox
{

Config g_cfg;

namespace
{

// Make sure 0, 1 and 2 are taken, so no descriptor we open lands there.
void hold_standard_descriptors()
{
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd > 2)
            close(fd);
        if (fd < 0 || fd > 2)
            break;
    }
}

void open_pipe(int &rd, int &wr)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        setup_error("pipe: %s", strerror(errno));
    rd = p[0];
    wr = p[1];
}

// The launcher's stop signals and SIGCHLD, blocked and read from a signalfd.
int block_signals()
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0)
        setup_error("signalfd: %s", strerror(errno));
    return sfd;
}

int run(int argc, char **argv)
{
    hold_standard_descriptors();
    Config &c = g_cfg;
    parse_args(argc, argv);
    signal(SIGPIPE, SIG_IGN);

    if (c.console == ConsoleMode::Capture)
        make_pty(c.console_pty, c.console_file, "--console");
    if (!c.output_file.empty())
        make_pty(c.output_pty, c.output_file, "--output");
    if (!c.stderr_file.empty())
        make_pty(c.stderr_pty, c.stderr_file, "--stderr");
    open_pipe(c.sync_rd, c.sync_wr);
    open_pipe(c.status_rd, c.status_wr);
    fcntl(c.status_rd, F_SETFL, O_NONBLOCK);
    open_pipe(c.ctl_rd, c.ctl_wr);
    int sfd = block_signals();

    pid_t setup_pid = start_sandbox();
    return judge(supervise(setup_pid, sfd));
}

} // namespace

} // namespace sandbox

int main(int argc, char **argv)
{
    return sandbox::run(argc, argv);
}
