// The device's root file system, built by the setup process at /newroot:
// system directories and /etc read-only from the host, a tmpfs /mnt with the
// flash file system /mnt/mtd, a private /dev, /proc with drop_caches bound to
// a regular file, and the caller's binds.
#ifndef SANDBOX_ROOT_FS_H
#define SANDBOX_ROOT_FS_H

#include <string>

namespace sandbox
{

// Builds the root from g_cfg at kNewRoot, the host's root staying at
// kOldRoot. False with setup_error_text() set when a step fails.
bool build_root();

// Copies the tree at src into the existing directory dst, keeping modes and
// symbolic links (FIFOs are made anew; sockets and device nodes are left out).
bool copy_tree(const std::string &src, const std::string &dst);

} // namespace sandbox

#endif
