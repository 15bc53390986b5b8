// Capture and supervision on the launcher's side: the pseudo-terminals whose
// masters are copied into capture files, the event loop that watches the
// setup process (status messages, the launcher's signals, the time-out), and
// the verdict that becomes the launcher's status line and exit status.
#ifndef SANDBOX_CAPTURE_H
#define SANDBOX_CAPTURE_H

#include "config.h"

#include <sys/types.h>

#include <string>

namespace sandbox
{

// A raw pseudo-terminal whose master is copied into `file` (created or
// truncated). A setup error (exit 125) names `what` when it cannot be made.
void make_pty(Pty &p, const std::string &file, const char *what);

// What the supervision saw.
struct RunEnd {
    std::string status_text; // the status pipe's lines ("E ...", "S ...")
    bool timed_out = false;
    int stop_signal = 0;  // the launcher's SIGTERM, SIGINT, SIGHUP or SIGQUIT
    int setup_status = 0; // the setup process's wait status
};

// Watches the setup process until it is gone and its status pipe closed:
// copies the captures, collects the status lines, turns a stop signal (read
// from sfd, a signalfd) or the time-out into a stop request and, 5 s later,
// into SIGKILL. Then drains the captures and closes them.
RunEnd supervise(pid_t setup_pid, int sfd);

// Prints the status line(s) and returns the launcher's exit status.
int judge(const RunEnd &end);

} // namespace sandbox

#endif
