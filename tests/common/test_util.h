// Small helpers shared by the tests: captured output, scratch folders, files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// Redirects file descriptors 1 and 2 (and the stdio streams on them) while it
// lives. Combined: both go to one stream in the order they were written
// (stdout is unbuffered meanwhile). Separate: stdout and stderr each apart.
class CaptureOutput {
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

// A scratch folder under /tmp, removed with everything in it.
class TempDir {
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
void write_file(const std::string &path, const std::string &contents);
void write_bytes(const std::string &path, const std::vector<uint8_t> &contents);
bool exists(const std::string &path);
unsigned file_mode(const std::string &path);  // permission bits, or ~0u when absent
void remove_tree(const std::string &path);
std::vector<std::string> lines(const std::string &text);
// Number of times needle occurs in haystack.
size_t count_of(const std::string &haystack, const std::string &needle);

}  // namespace testutil
