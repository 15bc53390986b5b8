// End-to-end harness: one call runs one update on the simulated device.
//
// run_device() makes a scratch folder, starts the flash and panel
// simulators when the run needs them, runs
//   starter -- updater_sandbox ... -- image_updater IMAGE FIFO
// and collects everything a test asserts: console and output captures, the
// values read from the progress channel, the pause list, partition contents
// and statistics, UBI volumes' contents and state, panel frames and terminal
// settings, the device's /mnt after the run, and what reached drop_caches.
//
// The scratch folder is removed when the last copy of the RunResult goes
// away, unless KEEP_E2E=1 is set in the environment (then its path is
// printed on stderr).
#ifndef E2E_DEVICE_RUN_H
#define E2E_DEVICE_RUN_H

#include "flash_sim_process.h"
#include "test_util.h"

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e
{

// One MTD partition served by flash_sim and bound at /dev/<name>.
using FlashPart = testutil::FlashPartition;
// An MTD device attached as a UBI device, and a UBI volume served by
// flash_sim and bound at /dev/<node> (flash_sim's UBI mode).
using UbiAttach = testutil::UbiAttach;
using UbiVolume = testutil::UbiVolume;

// A file placed under /mnt/mtd before the run.
struct FixtureFile {
    std::string content;
    unsigned mode = 0644;
};

// A file-system entry made inside the device before the run, in order, after
// the /mnt/mtd fixture is copied in and before the root is sealed read-only.
struct Plant {
    std::string path;          // absolute path inside the device, under /mnt, /tmp, /run or /etc
    char kind = 'f';           // 'f' regular file, 'd' directory, 'l' symbolic link, 'p' FIFO
    std::string data;          // 'f': contents; 'l': the link's target text
    unsigned mode = 0644;      // 'f', 'd', 'p' (exact mode, not masked); ignored for 'l'
    unsigned uid = 0, gid = 0; // owner (lchown, so a link itself is owned)
};

// The fields are in the order a reader of a test wants them, not packed.
struct RunOptions { // NOLINT(clang-analyzer-optin.performance.Padding)
    // Written to <scratch>/io/image.bin and passed as argv[1] (when not empty
    // or when no image_arg is given).
    std::vector<uint8_t> image;
    // Pass this argv[1] instead (a missing file, a directory, ...).
    std::optional<std::string> image_arg;
    // The whole argument list after the program (for fewer or more arguments).
    // "{image}" and "{fifo}" are replaced by the image and channel paths.
    std::optional<std::vector<std::string>> argv_override;
    // The program to run; empty: the updater (UPDATER_BIN).
    std::string program;

    std::vector<FlashPart> flash;
    // Lines written, one write each, to the flash simulator's control file
    // before the run (fault injection).
    std::vector<std::string> flash_control;
    // Partition name (or UBI volume node) -> host file with its starting
    // contents (flash_sim --init).
    std::map<std::string, std::string> flash_init;
    // UBI: MTD devices attached as UBI devices ("mtd3" as "ubi0"; a partition
    // of `flash` stays an ordinary partition file), and volumes of attached
    // devices, each bound at /dev/<node>. flash_control takes the UBI lines
    // too ("hold ubi0_0", "upd-marker ubi0_0").
    std::vector<UbiAttach> ubi_attach;
    std::vector<UbiVolume> ubi_volumes;
    // With any UBI device: flash_sim's sysfs view at /sys (/sys/class/ubi,
    // read-only, values following the volumes' state); false: the device has
    // no /sys, as without UBI.
    bool ubi_sysfs = true;
    // Panel ports served by panel_sim and bound at /dev/ttyAMA<n>.
    std::vector<int> panel_ports = {2, 3};

    bool console = true; // false: no /dev/console at all
    // Relative path under /mnt/mtd -> content (mode 0644; directories made).
    std::map<std::string, std::string> mtd_fixture;
    // The same with explicit modes; both maps may be used together.
    std::map<std::string, FixtureFile> mtd_fixture_files;
    bool mtd_readonly = false;
    uint64_t mtd_size = 0; // size limit of the /mnt file system; 0: none
    // Symbolic links under /mnt/mtd before the run: relative path -> target.
    std::map<std::string, std::string> mtd_fixture_links;
    // /mnt/mtd is power_cut_fs (the power-cut model of the flash file system,
    // sim/power_cut_fs.cpp) filled from the fixture; RunResult::power_cut_trace
    // names its trace. mtd_readonly and mtd_size do not apply to it.
    bool power_cut_model = false;
    // With power_cut_model: flushes of files whose path ends so fail with EIO.
    std::string power_cut_fail_fsync;

    // The device key file: these contents at /etc/image_updater/ed25519.pub inside the sandbox; nullopt: no key file.
    std::optional<std::string> device_key;
    // The key path exists but cannot be read (a directory there); device_key is ignored.
    bool device_key_unreadable = false;

    // Entries made inside the device, in this order (updater_sandbox --plant;
    // missing parents are made root:root 0755).
    std::vector<Plant> plants;

    enum class Reader { ReadAll, NeverOpen, CloseAfter };
    Reader reader = Reader::ReadAll;
    int close_after = 0;               // with Reader::CloseAfter
    bool channel_missing = false;      // no FIFO at the channel path
    bool channel_regular_file = false; // the channel path is a writable regular file

    int timeout_s = 60;                    // the sandbox's time-out
    int pause_scale = 1000;                // PAUSE_SCALE
    std::vector<std::string> env;          // extra NAME=VALUE for the program
    std::vector<std::string> sandbox_args; // extra updater_sandbox options
};

struct PortReport {
    int frames = 0;
    int bad = 0;
    int bytes = 0;
    std::map<std::string, long> termios;       // "termios" line, key=value
    std::map<std::string, std::string> fields; // every other key=value of the port
};

// One entry of the device's /mnt after the run.
struct MntEntry {
    char type = 'f'; // 'f' file, 'd' directory, 'l' symbolic link, '?' other (a FIFO)
    unsigned mode = 0;
    std::string data;          // file contents, or the link's target
    unsigned uid = 0, gid = 0; // the entry's own owner (lstat)
};

// A UBI volume after the run.
struct UbiVolumeResult {
    std::vector<uint8_t> contents; // what reading /dev/<node> gives afterwards (empty when refused)
    int read_errno = 0;            // that read's errno: EBADF while the update marker is set
    std::vector<uint8_t> lebs;     // its LEBs whatever its state, 0xff where unmapped
    // Its "vol" line of the control file: upd_marker, updating, data_bytes,
    // updates_started/completed/interrupted, upd_received, opens, busy, ec
    // (numbers("ec")), events, ...
    testutil::FlashStats stats;
};

struct RunResult {
    std::string console; // /dev/console capture
    std::string output;  // the program's stdout and stderr, in order

    std::vector<int32_t> values; // read from the progress channel, in order
    bool eof = false;            // the reader saw the writer's end of file
    int starter_exit = -1;       // 0 outcome -1, 1 outcome -2, 2 no outcome
    std::string starter_output;  // the starter's plain lines
    std::string sandbox_stderr;  // the launcher's own lines (status, errors)

    std::vector<std::pair<std::string, long long>> pauses; // (function, microseconds)

    bool restarted = false;     // the program ended through the kernel restart
    std::string sandbox_status; // "restarted", "exited 0", "timed out after 60 s", ...
    int sandbox_exit = -1;      // the launcher's exit status

    std::map<std::string, std::vector<uint8_t>> flash; // partition -> contents after the run
    std::string flash_stats;                           // control file text after the run
    std::map<std::string, UbiVolumeResult> ubi;        // UBI volume node -> after the run

    std::map<int, PortReport> panel;
    std::string panel_report; // panel_sim's report, as written

    std::string mnt_dir;                 // host copy of the device's /mnt
    std::map<std::string, MntEntry> mnt; // the same, relative path -> entry
    std::string drop_caches;             // what reached /proc/sys/vm/drop_caches
    std::string power_cut_trace;         // with power_cut_model: the model's trace file
    std::string channel_file;            // contents of a regular-file channel

    std::string dir;            // the scratch folder
    std::shared_ptr<void> keep; // holds the scratch folder

    // Contents of a file under /mnt ("mtd/image_version.ini"), if present.
    std::optional<std::string> mnt_file(const std::string &rel) const;
    // A digest for failure messages.
    std::string describe() const;
};

RunResult run_device(const RunOptions &opts);

// ---- helpers ----
using testutil::lines; // a last line without "\n" is kept
using testutil::read_bytes;
using testutil::read_file;
using testutil::write_file;
inline bool file_exists(const std::string &path)
{
    return testutil::exists(path);
}
using testutil::contains;
int count_of(const std::string &text, const std::string &needle);
// The pause list in seconds (function names dropped).
std::vector<double> pause_seconds(const RunResult &r);
// The pause list as "function microseconds" strings.
std::vector<std::string> pause_lines(const RunResult &r);
std::vector<uint8_t> to_bytes(const std::string &s);

} // namespace e2e

#endif
