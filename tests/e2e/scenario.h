// What the end-to-end scenarios share: partitions of the simulated flash, and
// what every run shows around the image (console lines, pauses).
#pragma once

#include "device_run.h"

#include <regex>
#include <string>
#include <vector>

namespace e2e
{

// The erase block of the scenarios' partitions, 64 KiB, unless a partition
// says otherwise (the power-cut tests use 4 KiB blocks of their own).
constexpr uint32_t kEraseBlock = 0x10000;

// A partition of the simulated flash (kEraseBlock erase blocks unless told).
inline FlashPart partition(const std::string &name, uint32_t size, uint8_t fill = 0xFF,
                           uint32_t erasesize = kEraseBlock)
{
    FlashPart p;
    p.name = name;
    p.size = size;
    p.erasesize = erasesize;
    p.fill = fill;
    return p;
}

// The progress values, then the outcome (-1 success, -2 failure).
inline std::vector<int32_t> with_outcome(std::vector<int32_t> values, int32_t outcome)
{
    values.push_back(outcome);
    return values;
}

// The console with the memory figures replaced by N.
inline std::string console_without_figures(const std::string &console)
{
    static const std::regex figure("(total|free|used|shared|buffer) [0-9]+");
    return std::regex_replace(console, figure, "$1 N");
}

inline std::string memory_lines()
{
    return "v0.1:Before free: total N,free N ,used N ,shared N ,buffer N \n"
           "v0.1:After  free: total N,free N ,used N ,shared N ,buffer N \n";
}

// The restart phase as the console shows it; failing ports add their lines.
inline std::string restart_console(bool port2_fails = false, bool port3_fails = false)
{
    std::string text = "do uart reboot after 15s ......\n";
    for (int pass = 0; pass < 10; pass++) {
        text += "do uart reboot \n";
        if (port2_fails)
            text += "do uart 2 reboot error \n";
        if (port3_fails)
            text += "do uart 3 reboot error \n";
    }
    return text;
}

// Pauses in seconds: the start (5, 1), then those of the blocks and of the
// outcome, then the restart phase (15, ten passes, 5).
inline std::vector<double> expected_pauses(const std::vector<double> &middle, int working_ports = 2)
{
    std::vector<double> p = {5, 1};
    p.insert(p.end(), middle.begin(), middle.end());
    p.push_back(15);
    for (int pass = 0; pass < 10; pass++) {
        p.push_back(1);
        for (int k = 0; k < 10 * working_ports; k++)
            p.push_back(0.05);
    }
    p.push_back(5);
    return p;
}

} // namespace e2e
