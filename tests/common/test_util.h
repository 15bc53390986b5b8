// Small helpers shared by the tests: captured output, scratch folders, files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sys/types.h>

#include <string>
#include <vector>

namespace testutil
{

// Redirects file descriptors 1 and 2 (and the stdio streams on them) while it
// lives. Combined: both go to one stream in the order they were written
// (stdout is unbuffered meanwhile). Separate: stdout and stderr each apart.
class CaptureOutput
{
public:
    enum class Mode { Combined, Separate };
    explicit CaptureOutput(Mode mode = Mode::Combined);
    ~CaptureOutput();
    CaptureOutput(const CaptureOutput &) = delete;
    CaptureOutput &operator=(const CaptureOutput &) = delete;
    // Ends the capture; afterwards all() / out() / err() hold what was written.
    void stop();
    const std::string &all() const { return out_; }
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

private:
    Mode mode_;
    bool active_ = false;
    int saved_out_ = -1, saved_err_ = -1;
    std::string out_path_, err_path_;
    std::string out_, err_;
};

// What a call wrote to standard output and standard error, each apart
// (CaptureOutput in Separate mode around the call).
struct CapturedOutput {
    std::string out;
    std::string err;
};
CapturedOutput capture_output(const std::function<void()> &call);

// A scratch folder under /tmp, removed with everything in it.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
std::vector<uint8_t> read_bytes(const std::string &path);
// Writes the whole file, replacing what it held; throws naming the file and
// the system's reason. With a mode: the file's permission bits afterwards,
// whatever the umask and its earlier mode.
void write_file(const std::string &path, const std::string &contents, std::optional<unsigned> mode = std::nullopt);
void write_bytes(const std::string &path, const std::vector<uint8_t> &contents);
bool exists(const std::string &path);
unsigned file_mode(const std::string &path); // permission bits, or ~0u when absent
void remove_tree(const std::string &path);
std::vector<std::string> lines(const std::string &text);
// Whether text holds part anywhere.
bool contains(const std::string &text, const std::string &part);
// Number of times needle occurs in haystack.
size_t count_of(const std::string &haystack, const std::string &needle);

// One partition's statistics as the flash simulator's control file reports
// them: a line "part <name> key=value ..." (or a UBI volume's, "vol <node>
// ...", or device's, "ubi <name> ...").
struct FlashStats {
    std::map<std::string, std::string> fields;                   // key=value pairs of the line
    long number(const std::string &key) const;                   // -1 when absent
    std::vector<std::string> events() const;                     // E<start>, W<offset>+<len>, F, ...
    std::vector<uint64_t> numbers(const std::string &key) const; // a list "N,N,..." (a volume's "ec")
};

// Every partition's statistics in the control file's text, by name.
std::map<std::string, FlashStats> parse_flash_stats(const std::string &text);
// The lines that start with tag ("part", "ubi", "vol"), by their second word.
std::map<std::string, FlashStats> parse_stats_lines(const std::string &text, const std::string &tag);

// What the child of spawn() sets up besides its streams.
struct SpawnOptions {
    std::string dir;               // working folder (empty: the caller's)
    std::optional<unsigned> umask; // file-creation mask (none: the caller's)
    unsigned alarm_seconds = 0;    // SIGALRM after this long (0: none)
};

// Starts argv[0] with standard input from /dev/null and standard output and
// error in the files out and err (empty: inherited; the same file: shared,
// so the two streams do not overwrite each other). Descriptors above 2 are
// closed in the child. Throws std::runtime_error when fork fails. A child
// that cannot be set up or started exits 127 with a line on its standard
// error.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
            const SpawnOptions &options = {});

// Whether path is the root of a mount: listed in /proc/self/mountinfo (a
// FUSE mount whose server died is still one), or on another device than its
// parent folder.
bool is_mount_point(const std::string &path);

} // namespace testutil
