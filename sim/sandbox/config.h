// The sandbox's settings, shared by its parts: what the command line asked
// for (options.cpp) and the descriptors the launcher opens before the setup
// process starts (main.cpp, capture.cpp).
#ifndef SANDBOX_CONFIG_H
#define SANDBOX_CONFIG_H

#include <string>
#include <vector>

namespace sandbox
{

// The launcher's exit statuses (the table is at the top of main.cpp).
constexpr int kExitRestarted = 0;
constexpr int kExitUsage = 2;
constexpr int kExitExited = 3;
constexpr int kExitSignal = 4;
constexpr int kExitTimeout = 124;
constexpr int kExitSetup = 125;

// Where the setup process builds the device's root, inside its own tmpfs root.
constexpr const char *kNewRoot = "/newroot";
// Where the host's root stays reachable for the setup process.
constexpr const char *kOldRoot = "/oldroot";

struct BindSpec {
    std::string src; // resolved host path
    std::string dst; // absolute path inside the sandbox
    bool ro = false;
};

// A file-system entry the setup makes inside the device (--plant).
struct PlantSpec {
    char kind = 'f';   // 'f' regular file, 'd' directory, 'l' symbolic link, 'p' FIFO
    unsigned mode = 0; // exact, not masked; ignored for 'l'
    unsigned uid = 0, gid = 0;
    std::string path; // absolute, normalised, below /mnt, /tmp, /run, /etc or /var/lock
    std::string data; // 'f': the contents; 'l': the link's target
};

// A pseudo-terminal whose master the launcher copies into a capture file.
struct Pty {
    int master = -1;
    int slave = -1;
    int file = -1;
    std::string slave_path;
    bool done = true;
};

enum class ConsoleMode { Null, Capture, None };

struct Config {
    std::vector<BindSpec> binds; // user binds, in command-line order
    std::vector<BindSpec> devs;  // --dev: dst is the path under /dev
    ConsoleMode console = ConsoleMode::Null;
    std::string console_file, output_file, stderr_file;
    std::string drop_caches; // resolved host file, empty: scratch file
    std::string fixture;     // resolved host dir
    std::string device_key;  // resolved host file or dir; empty: no /etc/image_updater
    std::string sysfs;       // resolved host dir bound read-only at /sys; empty: no /sys
    std::string mnt_out;     // resolved host dir
    bool mtd_readonly = false;
    unsigned long long mtd_size = 0;
    unsigned long long tmp_size = 0; // size limit of /tmp; 0: none
    bool run_dir = true;             // a tmpfs /run (--no-run: none)
    int var_lock_mode = -1;          // --var-lock MODE: a tmpfs /var/lock of that mode; -1: no /var
    std::vector<PlantSpec> plants;   // in command-line order
    std::string pause_log, pause_lib, pause_scale;
    bool preload = false;
    std::string extra_preload; // --preload: a host library loaded before the pause library
    std::vector<int> blocked;  // --block-signal: blocked when the program starts
    std::string cwd = "/";
    long timeout = 120;
    std::vector<std::string> env;
    std::vector<std::string> argv;
    std::string asan_options;               // the caller's ASAN_OPTIONS
    std::vector<std::string> sanitizer_env; // the caller's other *SAN_OPTIONS

    // Filled by the launcher before the setup process starts.
    Pty console_pty, output_pty, stderr_pty;
    int sync_rd = -1, sync_wr = -1;     // launcher -> setup: id maps written
    int status_rd = -1, status_wr = -1; // setup/program -> launcher: messages
    int ctl_rd = -1, ctl_wr = -1;       // launcher -> setup: stop the program
};

// The one configuration of this run (defined in main.cpp). Every process of
// the sandbox starts as a copy of the launcher and reads its own copy.
extern Config g_cfg;

} // namespace sandbox

#endif
