#include "test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace testutil {

namespace {

std::string temp_file()
{
    char name[] = "/tmp/capture.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    close(fd);
    return name;
}

void redirect(int target, const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    dup2(fd, target);
    close(fd);
}

}  // namespace

CaptureOutput::CaptureOutput(Mode mode) : mode_(mode)
{
    fflush(stdout);
    fflush(stderr);
    out_path_ = temp_file();
    err_path_ = mode_ == Mode::Separate ? temp_file() : out_path_;
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    redirect(1, out_path_);
    redirect(2, err_path_);
    setvbuf(stdout, nullptr, _IONBF, 0);
    active_ = true;
}

CaptureOutput::~CaptureOutput()
{
    stop();
}

void CaptureOutput::stop()
{
    if (!active_)
        return;
    active_ = false;
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    out_ = read_file(out_path_);
    unlink(out_path_.c_str());
    if (mode_ == Mode::Separate) {
        err_ = read_file(err_path_);
        unlink(err_path_.c_str());
    }
}

TempDir::TempDir()
{
    char name[] = "/tmp/updater-test.XXXXXX";
    if (!mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

TempDir::~TempDir()
{
    remove_tree(path_);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void write_file(const std::string &path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &contents)
{
    write_file(path, std::string(contents.begin(), contents.end()));
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

unsigned file_mode(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return ~0u;
    return st.st_mode & 07777;
}

void remove_tree(const std::string &path)
{
    if (path.empty() || path == "/")
        return;
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) {
            chmod(p, 0700);  // read-only test folders too
            return remove(p) == 0 ? 0 : 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); !needle.empty() && at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        n++;
    return n;
}

}  // namespace testutil
