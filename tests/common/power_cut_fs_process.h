// Runs power_cut_fs, the power-cut model of the flash file system, for a
// test: mounted under a scratch folder, filled from a fixture folder,
// recording its trace; stopped and unmounted when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace testutil
{

class PowerCutFsProcess
{
public:
    // Mounts the model on folder/model; fixture empty: an empty file system.
    // fail_fsync: flushes of paths ending so fail (power_cut_fs --fail-fsync).
    // Throws std::runtime_error when it does not come up.
    PowerCutFsProcess(const std::string &folder, const std::string &fixture, const std::string &trace,
                      const std::string &fail_fsync = "");
    ~PowerCutFsProcess();
    PowerCutFsProcess(const PowerCutFsProcess &) = delete;
    PowerCutFsProcess &operator=(const PowerCutFsProcess &) = delete;

    const std::string &mount() const { return mount_; }
    const std::string &trace() const { return trace_; }
    // Unmounts; the trace is complete afterwards. False when the simulator
    // could not be waited for (errno says why).
    bool stop();

private:
    std::string mount_;
    std::string trace_;
    pid_t pid_ = -1;
};

} // namespace testutil
