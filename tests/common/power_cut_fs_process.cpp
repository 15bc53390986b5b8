/*
 * Starts the power-cut model program as a FUSE mount under the test's folder and stops it again.
 * The constructor builds the program's command line from the trace, fixture and fail-fsync
 * options, and the destructor and stop() both go through stop_fuse_program with the same pid and
 * mount point.
 */
#include "power_cut_fs_process.h"

#include "fuse_process.h"
#include "test_util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace testutil
{

PowerCutFsProcess::PowerCutFsProcess(const std::string &folder, const std::string &fixture, const std::string &trace,
                                     const std::string &fail_fsync)
    : mount_(folder + "/model"), trace_(trace)
{
    // An existing model folder is reused; any other mkdir failure stops the start.
    if (mkdir(mount_.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + mount_ + " failed");
    std::vector<std::string> args = {POWER_CUT_FS_BIN, mount_, "--trace", trace};
    if (!fixture.empty()) {
        args.push_back("--fixture");
        args.push_back(fixture);
    }
    if (!fail_fsync.empty()) {
        args.push_back("--fail-fsync");
        args.push_back(fail_fsync);
    }
    const std::string log = folder + "/power_cut_fs.log";
    // The lambda reports whether mount_ has become a mount point yet.
    pid_ = start_fuse_program(args, log, [this] { return is_mount_point(mount_); });
}

PowerCutFsProcess::~PowerCutFsProcess()
{
    stop();
}

bool PowerCutFsProcess::stop()
{
    return stop_fuse_program(pid_, mount_);
}

} // namespace testutil
