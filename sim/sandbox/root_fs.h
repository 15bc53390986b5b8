// The device's root file system, built by the setup process at /newroot:
// system directories and /etc read-only from the host, a tmpfs /tmp, /run
// and /mnt with the flash file system /mnt/mtd, a private /dev, /proc with
// drop_caches bound to a regular file, the caller's binds, then the planted
// entries (--plant) before the root is sealed read-only.
#ifndef SANDBOX_ROOT_FS_H
#define SANDBOX_ROOT_FS_H

#include <string>

namespace sandbox
{

// Builds the root from g_cfg at kNewRoot, the host's root staying at
// kOldRoot. False with setup_error_text() set when a step fails.
bool build_root();

// Copies the tree at src into the existing directory dst, keeping modes and
// symbolic links (FIFOs are made anew, never opened; sockets and device nodes
// are left out). keep_owners: every copy, links included, gets its source's
// owner and group; otherwise the copies are the caller's.
bool copy_tree(const std::string &src, const std::string &dst, bool keep_owners);

} // namespace sandbox

#endif
