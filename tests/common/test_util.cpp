/*
 * Test helpers: capturing stdout and stderr into temporary files, scratch folders removed with
 * their contents, whole-file reading and writing, small string searches, parsing of "tag name
 * key=value" statistics lines, starting a child program with redirected streams, and telling
 * whether a path is a mount point. A CaptureOutput must be stopped, directly or by its destructor,
 * before its output is read; capture_output wraps that sequence around one call.
 */
#include "test_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace testutil
{

namespace
{

std::string temp_file()
{
    // mkstemp fills in the X characters in place, so the array must be writable; only the name is
    // kept, for redirect to reopen.
    char name[] = "/tmp/capture.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    close(fd);
    return name;
}

void redirect(int target, const std::string &path)
{
    // Without O_CREAT the file must already exist, as temp_file makes it; O_APPEND keeps stdout
    // and stderr from overwriting each other when both open the same file.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    dup2(fd, target);
    close(fd);
}

} // namespace

CaptureOutput::CaptureOutput(Mode mode) : mode_(mode)
{
    // Output buffered before the capture goes to the real streams, not into the capture files.
    fflush(stdout);
    fflush(stderr);
    out_path_ = temp_file();
    err_path_ = mode_ == Mode::Separate ? temp_file() : out_path_;
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    redirect(1, out_path_);
    redirect(2, err_path_);
    // Unbuffered while captured, so output reaches the file in the order written; stop() sets line
    // buffering back.
    setvbuf(stdout, nullptr, _IONBF, 0);
    active_ = true;
}

CaptureOutput::~CaptureOutput()
{
    stop();
}

void CaptureOutput::stop()
{
    // Later calls, such as the destructor's after an explicit stop, do nothing.
    if (!active_)
        return;
    active_ = false;
    // Pending stdio output is flushed into the capture files before descriptors 1 and 2 are
    // restored.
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

CapturedOutput capture_output(const std::function<void()> &call)
{
    CaptureOutput capture(CaptureOutput::Mode::Separate);
    call();
    capture.stop();
    return CapturedOutput{capture.out(), capture.err()};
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

void write_file(const std::string &path, const std::string &contents, std::optional<unsigned> mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    size_t off = 0;
    while (off < contents.size()) {
        ssize_t n = write(fd, contents.data() + off, contents.size() - off);
        // A write interrupted by a signal is retried; a write of zero bytes is reported as EIO,
        // since errno says nothing then.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            close(fd);
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(e));
        }
        off += static_cast<size_t>(n);
    }
    // fchmod sets the given mode exactly, whereas the 0666 passed to open is narrowed by the
    // umask.
    if (mode && fchmod(fd, static_cast<mode_t>(*mode)) != 0) {
        int e = errno;
        close(fd);
        throw std::runtime_error("cannot change the mode of " + path + ": " + std::strerror(e));
    }
    if (close(fd) != 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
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
    // ~0u when lstat fails; otherwise only permission, setuid, setgid and sticky bits, of the link
    // itself for a link.
    return st.st_mode & 07777;
}

void remove_tree(const std::string &path)
{
    if (path.empty() || path == "/")
        return;
    // FTW_DEPTH visits a folder's contents before the folder, so it is empty when removed;
    // FTW_PHYS does not follow links.
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int type, struct FTW *) {
            // read-only test folders too; only folders, as chmod follows a
            // link (one to /dev/null would change the host's)
            if (type == FTW_DP)
                chmod(p, 0700);
            remove(p); // what cannot be removed is left; the walk goes on
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // A trailing newline adds no empty last line: "a\nb\n" gives {"a","b"}, "a\n\nb" gives
    // {"a","","b"}, and empty text gives nothing.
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

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    // Matches do not overlap, as the search resumes after each one: "aaaa" holds "aa" twice. An
    // empty needle counts 0.
    for (size_t at = haystack.find(needle); !needle.empty() && at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        n++;
    return n;
}

long FlashStats::number(const std::string &key) const
{
    auto it = fields.find(key);
    // Base 0 reads decimal, 0x hex or leading-0 octal; a missing key gives -1.
    return it == fields.end() ? -1 : std::stol(it->second, nullptr, 0);
}

std::vector<std::string> FlashStats::events() const
{
    std::vector<std::string> out;
    auto it = fields.find("events");
    if (it == fields.end())
        return out;
    std::istringstream in(it->second);
    std::string event;
    while (std::getline(in, event, ','))
        if (!event.empty())
            out.push_back(event);
    return out;
}

std::vector<uint64_t> FlashStats::numbers(const std::string &key) const
{
    std::vector<uint64_t> out;
    auto it = fields.find(key);
    if (it == fields.end())
        return out;
    std::istringstream in(it->second);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(std::stoull(item, nullptr, 0));
    return out;
}

std::map<std::string, FlashStats> parse_flash_stats(const std::string &text)
{
    return parse_stats_lines(text, "part");
}

std::map<std::string, FlashStats> parse_stats_lines(const std::string &text, const std::string &tag)
{
    std::map<std::string, FlashStats> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word, name;
        // Lines not starting with the tag and a name are skipped; "part kernel size=0x1000
        // events=erase,write" gives out["kernel"] the fields size and events. Repeated names
        // merge, later keys overwriting earlier ones; words without '=' are dropped.
        if (!(words >> word) || word != tag || !(words >> name))
            continue;
        FlashStats &s = out[name];
        while (words >> word) {
            size_t eq = word.find('=');
            if (eq != std::string::npos)
                s.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return out;
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
            const SpawnOptions &options)
{
    std::vector<char *> av;
    av.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    // Flushing before fork keeps the child from writing the parent's buffered output a second
    // time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid > 0)
        return pid;
    // In the child stdin reads /dev/null; an empty out or err leaves that stream inherited, and
    // err equal to out makes both streams share one descriptor and file offset.
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0)
        dup2(in, 0);
    if (!out.empty()) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
            dup2(fd, 1);
    }
    if (err == out && !out.empty()) {
        dup2(1, 2);
    } else if (!err.empty()) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
            dup2(fd, 2);
    }
    // The child keeps none of the test's other descriptors below 1024.
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) {
        fprintf(stderr, "cannot enter %s: %s\n", options.dir.c_str(), std::strerror(errno));
        _exit(127);
    }
    if (options.umask)
        umask(static_cast<mode_t>(*options.umask));
    // The alarm timer survives execv, so SIGALRM ends a program running longer than alarm_seconds
    // unless it handles the signal.
    if (options.alarm_seconds > 0)
        alarm(options.alarm_seconds);
    // execv does no PATH search: argv[0] must be the program's path.
    execv(av[0], av.data());
    fprintf(stderr, "cannot run %s: %s\n", av[0], std::strerror(errno));
    _exit(127);
}

bool is_mount_point(const std::string &path)
{
    // The fifth field of each mountinfo line is the mount point.
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mount_point;
        fields >> id >> parent >> dev >> root >> mount_point;
        if (mount_point == path)
            return true;
    }
    // Otherwise a device differing from the parent folder's counts as mounted: "/tmp/x/model" is
    // compared with "/tmp/x".
    std::string parent_dir = path.substr(0, path.rfind('/'));
    if (parent_dir.empty())
        parent_dir = "/";
    struct stat a, b;
    return stat(path.c_str(), &a) == 0 && stat(parent_dir.c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

} // namespace testutil
