// The device's init: PID 1 of the nested user, mount and PID namespaces that
// the setup process creates. It enters the device's root, starts the program
// as an ordinary process (PID 2) and reports how it ended.
#ifndef SANDBOX_DEVICE_INIT_H
#define SANDBOX_DEVICE_INIT_H

namespace sandbox
{

// Waits for one byte on sync_rd (the setup has written the id maps), then
// runs. Reports "S exited N" or "S signal N" on the status pipe and returns 0
// when the program ended; the program's reboot(RB_AUTOBOOT) kills this
// process instead, which the setup sees as death by SIGHUP. Never returns on
// an error: it reports "E ..." and exits 127.
int device_init(int sync_rd);

} // namespace sandbox

#endif
