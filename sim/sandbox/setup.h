// The setup process: PID 1 of the sandbox's user, mount, PID, IPC, UTS and
// network namespaces. It builds the device's root (root_fs), starts the
// device's init in nested namespaces (device_init), waits for the program or
// for the launcher's word to stop it, copies /mnt out and reports the end.
#ifndef SANDBOX_SETUP_H
#define SANDBOX_SETUP_H

#include <sys/types.h>

namespace sandbox
{

// Launcher side: creates the setup process, maps root to root for it and
// lets it go. Returns its process id; a setup error (exit 125) when it cannot.
pid_t start_sandbox();

} // namespace sandbox

#endif
