// Linked into the ARM test programs with -Wl,--wrap=reboot. Under qemu-arm a
// kernel restart request would reach the build machine itself; a test that
// gets there aborts instead.
#include <cstdio>
#include <cstdlib>

extern "C" int __wrap_reboot(int how)
{
    std::fprintf(stderr, "restart request 0x%x refused: tests run under user-mode emulation\n", how);
    std::abort();
}
