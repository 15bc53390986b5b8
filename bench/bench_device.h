// What the benchmark drivers (flash_bench, stream_bench) share: a program run
// inside updater_sandbox on the simulated device, each 4-byte value it writes
// to its FIFO stamped with CLOCK_MONOTONIC as the driver reads it, its private
// memory sampled from the host, and the small helpers of their tables.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace benchdev
{

constexpr uint32_t kMiB = 1024 * 1024;

[[noreturn]] void fail(const std::string &msg);

double now_s();
std::string dir_of(const std::string &path);
uint32_t le32(const uint8_t *p);
double median(std::vector<double> v);
// v with the given number of decimals
std::string fmt(double v, int decimals);
std::string with_commas(long long n);
// "(min .. max)" of v, with the given number of decimals
std::string spread(const std::vector<double> &v, int decimals);
// The first three fields of /proc/loadavg.
std::string load_average();

// Runs a host command to its end; its standard output and error.
std::string run_capture(const std::vector<std::string> &argv, const std::string &scratch, int *status);

// The largest private memory of one process over a run: the descendant of
// the sandbox's launcher whose command is comm, found and sampled from
// /proc (smaps_rollup's "Anonymous:", status's "RssAnon:").
struct MemorySampler {
    std::string comm;
    pid_t launcher = -1;
    pid_t pid = -1;
    bool gone = false;
    long anon_kb = -1, rss_anon_kb = -1;
    int samples = 0;

    void sample();
};

struct DeviceRun {
    std::vector<std::pair<double, int32_t>> values; // (arrival time, value)
    std::string status;                             // the sandbox's status line
    std::string output;                             // the program's output
    MemorySampler memory;
};

// The sandbox every run of a driver shares: io (bound read-write, where the
// images and FIFOs lie), out (the captures), the devices and binds.
struct Sandbox {
    std::string io, out;
    std::vector<std::string> args; // --dev, --ro-bind, ... for every run
    int run_number = 0;

    // Runs program in the sandbox with extra options, reading fifo (made
    // here; none when empty) as it goes; with sample_comm, the program's
    // memory sampled about every 0.2 ms. The pause library is preloaded
    // (pauses divided by 1000), the output on a pseudo-terminal.
    DeviceRun run(const std::vector<std::string> &program, const std::string &fifo, const std::string &sample_comm,
                  const std::vector<std::string> &extra = {});
};

} // namespace benchdev
