// End-to-end checks of flash_sim: the simulator runs as a real FUSE server on
// a temporary directory and every check goes through real system calls.
// Needs root and /dev/fuse.

#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Partition "p" as most tests create it: 65536 bytes, which with kErase gives 16 erase blocks.
// Offsets such as kSize and kSize + kErase therefore lie at or past its end.
constexpr uint32_t kSize = 64 * 1024; // partition "p" in most tests
// Erase size of "p:64K:4K". The erase, fault and layout offsets below are written as multiples of
// it, e.g. 2 * kErase = 0x2000 is erase block 2.
constexpr uint32_t kErase = 4096;

// Owns one descriptor and closes it on scope exit. Copying is deleted so no two owners close the
// same number. A negative value, such as -1 from a failed open or a slot a case does not use, is
// held but never closed. fd is public, so a test can close early and set it to -1 itself.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// 0 or the errno of a failed MEMERASE.
int Erase(int fd, uint32_t start, uint32_t length)
{
    // erase_info_user is filled in field order, start then length. errno is read straight after
    // the ioctl so nothing can overwrite it, and success maps to 0 so results compare directly
    // against an expected errno.
    erase_info_user req{start, length};
    return ioctl(fd, MEMERASE, &req) == 0 ? 0 : errno;
}

// Bytes written, or minus the errno.
long WriteAt(int fd, off_t off, const void *buf, size_t len)
{
    // Folding the errno into a negative value lets one long hold both outcomes, e.g. 16 for a full
    // write or -ENOSPC for a refused one, so a single EXPECT_EQ covers either.
    const ssize_t n = pwrite(fd, buf, len, off);
    return n < 0 ? -errno : static_cast<long>(n);
}

// Reads from offset 0 with pread, so a file position a test set with lseek is left alone. It loops
// because one pread may return fewer bytes than asked. The vector is shrunk to what was read, so a
// short file or an error shows up as a size mismatch in the comparison. Asking for more than the
// file holds, as with size + 100 below, returns just the file.
std::vector<uint8_t> ReadAll(int fd, size_t size)
{
    std::vector<uint8_t> out(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
        // 0 means end of file and negative an error; neither is reported, the loop just stops with
        // what it has.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

// 0 when the open worked (the descriptor is closed again), -1 otherwise.
int OpenAndClose(const std::string &path, int flags)
{
    // The mode only matters together with O_CREAT; the refusal test uses it for the create case.
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

// getline splits on sep and drops only a final empty piece: "E0x0,F" gives {"E0x0", "F"} and "a,"
// gives {"a"}. The empty check makes "" give no items, so an empty value such as "write_sizes="
// counts as zero entries.
std::vector<std::string> Split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    if (s.empty())
        return out;
    std::istringstream in(s);
    std::string item;
    while (std::getline(in, item, sep))
        out.push_back(item);
    return out;
}

// Result of polling a child. status holds the raw waitpid status and means something only when
// exited is true.
struct ExitResult {
    bool exited = false; // false: still running at the deadline
    int status = 0;
};

// Polls waitpid with WNOHANG every 5 ms until the child is reaped or the limit passes. Once reaped
// here, the pid must not be waited for or signalled again. A waitpid error, for instance on a pid
// already reaped, returns the not-exited result at once. With a limit of 0 the deadline is past
// after the first check, so it acts as one non-blocking probe, which is how Start uses it.
ExitResult WaitFor(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return {true, status};
        if (r < 0 || Clock::now() > deadline)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Starts flash_sim with its output in files; returns the child's pid.
pid_t Spawn(const std::vector<std::string> &args, const std::string &out_file, const std::string &err_file)
{
    // argv starts with the FLASH_SIM_BIN path, then the given arguments. stdout and stderr go to
    // the named files so a failing check can print them.
    std::vector<std::string> all{FLASH_SIM_BIN};
    all.insert(all.end(), args.begin(), args.end());
    return testutil::spawn(all, out_file, err_file);
}

// Per-partition statistics: name -> key -> value (or a UBI volume's, by
// its node, from the "vol" lines).
using PartStats = std::map<std::string, std::string>;

// Each line is read as a tag, a name and then key=value words. Lines whose tag is not kind are
// skipped, so the same text yields partitions ("part"), volumes ("vol") or UBI devices ("ubi").
// For "part p size=65536 events=" the result is out["p"] = {size: "65536", events: ""}. A second
// line with the same name merges into the first, later values winning.
std::map<std::string, PartStats> ParseStats(const std::string &text, const std::string &kind = "part")
{
    std::map<std::string, PartStats> out;
    for (const std::string &line : Split(text, '\n')) {
        std::istringstream words(line);
        std::string tag, name, kv;
        words >> tag >> name;
        if (tag != kind)
            continue;
        PartStats &ps = out[name];
        while (words >> kv) {
            const size_t eq = kv.find('=');
            // With no '=' in the word, substr(0, npos) is the whole word and it becomes a key with
            // an empty value.
            ps[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        }
    }
    return out;
}

class FlashSimTest : public ::testing::Test
{
protected:
    // Skips, rather than fails, when /dev/fuse cannot be opened read-write. mkdtemp gives each
    // test its own directory. canonical makes tmp_ absolute with symlinks resolved, so every path
    // built from it, mnt_ included, is the resolved one.
    void SetUp() override
    {
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse and root";
        char tmpl[] = "/tmp/flash_sim_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr) << std::strerror(errno);
        tmp_ = fs::canonical(tmpl).string();
        // Two levels that do not exist yet: flash_sim creates them.
        mnt_ = tmp_ + "/dev/mtd";
    }

    // Order matters here. The test's partition descriptor is closed first, then a still-running
    // simulator is stopped (Stop also checks its exit), and only then is the temporary tree
    // removed. Removal is skipped while mnt_ is still a mount point so remove_all never walks into
    // a mount. The error_code overload keeps a failed removal from throwing.
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        if (pid_ > 0)
            Stop(SIGTERM);
        // tmp_ is empty when SetUp skipped before creating the directory.
        if (!tmp_.empty() && !testutil::is_mount_point(mnt_)) {
            std::error_code ec;
            fs::remove_all(tmp_, ec);
        }
    }

    // Starts the simulator on mnt_ and waits until the mount is ready.
    void Start(std::vector<std::string> args)
    {
        // The mount directory is the first positional argument, ahead of all options.
        args.insert(args.begin(), mnt_);
        pid_ = Spawn(args, tmp_ + "/out.log", tmp_ + "/err.log");
        ASSERT_GT(pid_, 0);
        // The control file only exists once the mount is being served, so its stat succeeding is
        // the readiness signal; polling runs every 10 ms for up to 10 s. Each round also probes
        // whether the child already exited. A refused argument list then fails at once with the
        // simulator's stderr instead of after the full 10 s.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        struct stat st;
        while (stat(Path("control").c_str(), &st) != 0) {
            const ExitResult r = WaitFor(pid_, std::chrono::milliseconds(0));
            if (r.exited) {
                // The child is reaped, so pid_ is cleared to keep TearDown from signalling a pid
                // that may have been reused.
                pid_ = -1;
                FAIL() << "flash_sim exited early: " << testutil::read_file(tmp_ + "/err.log");
            }
            ASSERT_LT(Clock::now(), deadline) << "mount never became ready";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Sends sig, expects a clean exit and the mount gone.
    void Stop(int sig)
    {
        // Gives the simulator 10 s to exit after sig. If it does not, it is killed and reaped and
        // the mount is detached lazily so TearDown can still remove the directory. pid_ is cleared
        // on both paths since the child is reaped either way.
        ASSERT_EQ(kill(pid_, sig), 0);
        const ExitResult r = WaitFor(pid_, std::chrono::seconds(10));
        if (!r.exited) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            umount2(mnt_.c_str(), MNT_DETACH);
            pid_ = -1;
            FAIL() << "flash_sim ignored signal " << sig;
        }
        pid_ = -1;
        // A clean stop means a normal exit with status 0; the stderr log is attached to explain
        // anything else.
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
            << "status " << r.status << ": " << testutil::read_file(tmp_ + "/err.log");
        // The simulator must unmount before it exits. If the mount outlives it, the failure is
        // recorded and the mount detached so later steps and TearDown are not blocked by it.
        if (testutil::is_mount_point(mnt_)) {
            ADD_FAILURE() << "still mounted after flash_sim ended";
            umount2(mnt_.c_str(), MNT_DETACH); // a crash leaves a dead mount
        }
    }

    // Starts the simulator, then opens partition name read-write as fd_
    // (closed at the end of the test).
    void StartAndOpen(std::vector<std::string> args, const std::string &name)
    {
        // Without this the open below would run against a mount that never came up and report a
        // second, misleading failure.
        ASSERT_NO_FATAL_FAILURE(Start(std::move(args)));
        fd_ = Open(name);
        ASSERT_GE(fd_, 0) << name << ": " << std::strerror(errno);
    }

    std::string Path(const std::string &name) const { return mnt_ + "/" + name; }

    // Returns the raw descriptor, or -1 with errno set; the caller owns it, usually through Fd.
    int Open(const std::string &name, int flags = O_RDWR) const { return open(Path(name).c_str(), flags); }

    // 0, or the errno of the failed write to the control file.
    int Control(const std::string &text) const
    {
        // Opens control for each call and writes the whole text in a single write, so all its
        // lines reach the simulator as one request. Later tests rely on one write applying all of
        // its lines or none. The descriptor closes when fd leaves scope. A write that takes fewer
        // bytes than given is turned into EIO, so callers only ever compare with 0 or an errno.
        Fd fd(Open("control", O_WRONLY));
        if (fd.fd < 0)
            return errno;
        const ssize_t n = write(fd.fd, text.data(), text.size());
        if (n < 0)
            return errno;
        return n == static_cast<ssize_t>(text.size()) ? 0 : EIO;
    }

    // Reading control returns the statistics lines. Stats picks the "part" line of one partition;
    // an unknown name yields an empty map through operator[], so a later .at() on it throws and
    // ends the test.
    std::string StatsText() const { return testutil::read_file(Path("control")); }
    PartStats Stats(const std::string &name) const { return ParseStats(StatsText())[name]; }

    // Temporary directory of this test; empty when SetUp skipped before creating it, which
    // TearDown checks.
    std::string tmp_;
    // Mount point below tmp_, two directory levels the simulator has to create.
    std::string mnt_;
    // Simulator started by Start, or -1 when none runs or it has already been reaped.
    pid_t pid_ = -1;
    int fd_ = -1; // the partition StartAndOpen opened
};

// Sizes in --part accept a K suffix and hex: "64K" is 65536 and "0x300000" is 3145728. The listing
// must hold exactly one regular file per partition plus control, each with mode 0666. The control
// file's size is left unchecked since it holds generated text.
TEST_F(FlashSimTest, ServesOneFilePerPartitionAndControl)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "boot:64K:4K", "--part", "kernel:0x300000:128K:0"}));
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(mnt_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"boot", "control", "kernel"}));

    const struct {
        const char *name;
        off_t size;
    } files[] = {{"boot", 64 * 1024}, {"kernel", 0x300000}, {"control", 0}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        struct stat st;
        ASSERT_EQ(stat(Path(f.name).c_str(), &st), 0) << std::strerror(errno);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        if (std::string(f.name) != "control") {
            EXPECT_EQ(st.st_size, f.size);
        }
    }
}

TEST_F(FlashSimTest, MemGetInfoReportsNorGeometry)
{
    // "0x2000000" is 32 MiB and "1M" gives an erase size of 1 << 20; "0x00" and no fill both leave
    // the geometry alone.
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "a:64K:4K", "--part", "b:0x2000000:1M:0x00"}));
    const struct {
        const char *name;
        uint32_t size, erasesize;
    } cases[] = {{"a", 64 * 1024, 4096}, {"b", 0x2000000, 1 << 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fd fd(Open(c.name, O_RDONLY));
        ASSERT_GE(fd.fd, 0) << std::strerror(errno);
        mtd_info_user info;
        // The 0xAB fill makes any field the simulator leaves unset differ from the expected
        // values, such as writesize 1 and oobsize 0.
        std::memset(&info, 0xAB, sizeof info);
        ASSERT_EQ(ioctl(fd.fd, MEMGETINFO, &info), 0) << std::strerror(errno);
        EXPECT_EQ(info.type, MTD_NORFLASH);
        EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NORFLASH));
        EXPECT_EQ(info.size, c.size);
        EXPECT_EQ(info.erasesize, c.erasesize);
        EXPECT_EQ(info.writesize, 1u);
        EXPECT_EQ(info.oobsize, 0u);
    }
    Fd ctl(Open("control"));
    mtd_info_user info;
    errno = 0;
    // The control file is no partition, so MEMGETINFO on it fails with ENOTTY; errno is cleared
    // first so a stale value cannot pass the check.
    EXPECT_EQ(ioctl(ctl.fd, MEMGETINFO, &info), -1);
    EXPECT_EQ(errno, ENOTTY);
}

// The fill 0x00 makes any erased byte show as 0xFF, so the final read proves no refused request
// erased anything.
TEST_F(FlashSimTest, EraseRefusesWhatTheKernelRefuses)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K:0x00"}));
    // Worked edges: "range crosses the end" is 0xF000 + 0x2000 = 0x11000, past 0x10000. "length
    // wraps 32 bits" is 0x1000 + 0xFFFFF000 = 0x100000000, which is 0 in 32 bits, so an end
    // computed in 32 bits would look valid. A zero length at the end is refused; inside the
    // partition it succeeds.
    const struct {
        const char *what;
        uint32_t start, length;
        int error;
    } cases[] = {
        {"start not aligned", 0x800, kErase, EINVAL},
        {"length not aligned", 0, 0x800, EINVAL},
        {"length one and a half blocks", kErase, kErase + kErase / 2, EINVAL},
        {"range crosses the end", kSize - kErase, 2 * kErase, EINVAL},
        {"start at the end", kSize, kErase, EINVAL},
        {"start past the end", 2 * kSize, kErase, EINVAL},
        {"length wraps 32 bits", kErase, 0xFFFFF000u, EINVAL},
        {"empty range at the end", kSize, 0, EINVAL},
        {"empty range inside", kErase, 0, 0},
    };
    Fd fd(Open("p"));
    ASSERT_GE(fd.fd, 0);
    // refused counts the cases with a nonzero errno, 8 of the 9, and must equal erase_invalid.
    // erases stays 0 because the accepted zero-length request erases nothing.
    int refused = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Erase(fd.fd, c.start, c.length), c.error);
        refused += c.error != 0;
    }
    EXPECT_EQ(ReadAll(fd.fd, kSize), std::vector<uint8_t>(kSize, 0x00)) << "a refused erase erased";
    const PartStats s = Stats("p");
    EXPECT_EQ(s.at("erase_invalid"), std::to_string(refused));
    EXPECT_EQ(s.at("erases"), "0");
}

// A descriptor opened O_RDONLY may not erase: MEMERASE on it gives EPERM.
TEST_F(FlashSimTest, EraseNeedsWriteAccess)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K"}));
    Fd fd(Open("p", O_RDONLY));
    ASSERT_GE(fd.fd, 0);
    EXPECT_EQ(Erase(fd.fd, 0, kErase), EPERM);
}

// Start 0x1000 with length 0x1000 is block 1; start 0x4000 with length 0x2000 covers blocks 4 and
// 5. Every other block must keep the 0x00 fill. In the event log, an erase of exactly one erase
// block is written without a length (E0x1000), any other length with +length (E0x4000+0x2000).
TEST_F(FlashSimTest, EraseSetsExactlyItsRangeToFF)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K:0x00"}));
    Fd fd(Open("p"));
    ASSERT_GE(fd.fd, 0);
    ASSERT_EQ(Erase(fd.fd, kErase, kErase), 0);
    ASSERT_EQ(Erase(fd.fd, 4 * kErase, 2 * kErase), 0);
    const std::vector<uint8_t> data = ReadAll(fd.fd, kSize);
    ASSERT_EQ(data.size(), kSize);
    for (uint32_t block = 0; block < kSize / kErase; ++block) {
        const bool erased = block == 1 || block == 4 || block == 5;
        const std::vector<uint8_t> expect(kErase, erased ? 0xFF : 0x00);
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), data.begin() + block * kErase)) << "erase block " << block;
    }
    const PartStats s = Stats("p");
    EXPECT_EQ(s.at("erases"), "2");
    EXPECT_EQ(s.at("events"), "E0x1000,E0x4000+0x2000");
}

// NOR programming can only clear bits: the stored byte becomes old & data, and any bit data asks
// to raise from 0 to 1 makes a bad-bit write. Worked case: old 0xF0, data 0x3C gives 0xF0 & 0x3C =
// 0x30. The bits 0x3C & ~0xF0 = 0x0C are the ones asked for in vain.
TEST_F(FlashSimTest, WriteProgramsLikeNorAndCountsBadBits)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K"}));
    const struct {
        uint8_t old_byte, data, result;
        bool bad_bits;
    } cases[] = {
        {0xFF, 0xA5, 0xA5, false}, // erased flash takes anything
        {0xF0, 0x3C, 0x30, true},  // 0x0C asks for 0 -> 1
        {0x30, 0x30, 0x30, false}, // same value again
        {0x30, 0x10, 0x10, false}, // clearing more bits is fine
        {0x00, 0xFF, 0x00, true},  // unerased: nothing comes back
    };
    Fd fd(Open("p"));
    ASSERT_GE(fd.fd, 0);
    // Each case uses its own fresh 16-byte slot of the erased (0xFF) partition. The setup write
    // therefore stores old_byte exactly, and cases do not interfere.
    off_t off = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "old 0x" << int(c.old_byte) << " data 0x" << int(c.data));
        const std::vector<uint8_t> old_bytes(16, c.old_byte), data(16, c.data);
        ASSERT_EQ(WriteAt(fd.fd, off, old_bytes.data(), 16), 16);
        // Read after the setup write, so only the second write is measured. The counter moves by 1
        // per write request, even though all 16 bytes carry bad bits.
        const long bad_before = std::stol(Stats("p").at("bad_bit_writes"));
        ASSERT_EQ(WriteAt(fd.fd, off, data.data(), 16), 16);
        std::vector<uint8_t> got(16);
        ASSERT_EQ(pread(fd.fd, got.data(), 16, off), 16);
        EXPECT_EQ(got, std::vector<uint8_t>(16, c.result));
        EXPECT_EQ(std::stol(Stats("p").at("bad_bit_writes")) - bad_before, c.bad_bits ? 1 : 0);
        off += 16;
    }
}

// Writes starting at or past the end fail with ENOSPC and program nothing; a write crossing the
// end is cut to what fits.
TEST_F(FlashSimTest, WriteAtOrPastEndIsRefusedAndAcrossEndIsCut)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K"}));
    Fd fd(Open("p"));
    ASSERT_GE(fd.fd, 0);
    const std::vector<uint8_t> zeros(64, 0x00);
    EXPECT_EQ(WriteAt(fd.fd, kSize, zeros.data(), 16), -ENOSPC);
    EXPECT_EQ(WriteAt(fd.fd, kSize + kErase, zeros.data(), 16), -ENOSPC);
    // The updater's way: position first, then write.
    ASSERT_EQ(lseek(fd.fd, kSize - 16, SEEK_SET), static_cast<off_t>(kSize - 16));
    // write() uses the position set by lseek, so this is the request pwrite at 0xFFF0 would make:
    // 0x40 bytes asked, 0x10 fit. The byte before it, 0xFFEF, must stay at the erased 0xFF.
    EXPECT_EQ(write(fd.fd, zeros.data(), 64), 16);
    const std::vector<uint8_t> data = ReadAll(fd.fd, kSize);
    ASSERT_EQ(data.size(), kSize);
    EXPECT_EQ(std::vector<uint8_t>(data.end() - 16, data.end()), std::vector<uint8_t>(16, 0x00));
    EXPECT_EQ(data[kSize - 17], 0xFF);
    const PartStats s = Stats("p");
    EXPECT_EQ(s.at("write_fails"), "2");
    EXPECT_EQ(s.at("short_writes"), "1");
    EXPECT_EQ(s.at("bytes"), "16");
    // Event syntax: W start+length, "!" for a refused write and "=n" for the bytes actually taken.
    // The two refused writes count as write_fails, the cut one as a short write, and bytes counts
    // only the 16 programmed.
    EXPECT_EQ(s.at("events"), "W0x10000+0x10!,W0x11000+0x10!,W0xfff0+0x40=0x10");
}

// A 1 MiB write from a 4096-aligned buffer at offset 1 MiB, the second erase block of "2M", must
// reach the simulator as a single request. write_sizes then holds one entry, 1048576, rather than
// several pieces.
TEST_F(FlashSimTest, OneMiBEraseBlockFromAlignedBufferIsOneWriteRequest)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "big:2M:1M"}));
    constexpr size_t kBlock = 1 << 20;
    void *mem = nullptr;
    ASSERT_EQ(posix_memalign(&mem, 4096, kBlock), 0);
    // unique_ptr with std::free releases the posix_memalign buffer on every exit, including a
    // failed ASSERT.
    std::unique_ptr<void, decltype(&std::free)> buf(mem, &std::free);
    std::memset(mem, 0x5A, kBlock);
    Fd fd(Open("big"));
    ASSERT_GE(fd.fd, 0);
    ASSERT_EQ(lseek(fd.fd, kBlock, SEEK_SET), static_cast<off_t>(kBlock));
    ASSERT_EQ(write(fd.fd, mem, kBlock), static_cast<ssize_t>(kBlock));
    const PartStats s = Stats("big");
    EXPECT_EQ(s.at("write_sizes"), "1048576");
    EXPECT_EQ(s.at("bytes"), "1048576");
}

class FlashSimFaultTest : public FlashSimTest
{
protected:
    // The base SetUp may skip or fail before tmp_ and mnt_ are set; returning then keeps Start
    // from running without them. Both partitions are filled 0x00, so anything erased shows as
    // 0xFF. The "other" partition shows that faults belong to the partition they name.
    void SetUp() override
    {
        FlashSimTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(StartAndOpen({"--part", "p:64K:4K:0x00", "--part", "other:64K:4K:0x00"}, "p"));
    }
};

// "erase-fail p 2" targets erase block 2, offset 0x2000. "once" fails one erase and then lets them
// pass; "always" and no mode both fail every time; a fault on "other" leaves p alone. clear-faults
// after each case lets the next one start with no fault set.
TEST_F(FlashSimFaultTest, InjectedEraseFaultFiresOnceOrAlways)
{
    const struct {
        const char *command;
        std::vector<int> results; // three erases of block 2 in a row
    } cases[] = {
        {"erase-fail p 2 once\n", {EIO, 0, 0}},
        {"erase-fail p 2 always\n", {EIO, EIO, EIO}},
        {"erase-fail p 2\n", {EIO, EIO, EIO}},
        {"erase-fail other 2\n", {0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(Control(c.command), 0);
        std::vector<int> got;
        for (int i = 0; i < 3; ++i)
            got.push_back(Erase(fd_, 2 * kErase, kErase));
        EXPECT_EQ(got, c.results);
        ASSERT_EQ(Control("clear-faults\n"), 0);
    }
}

TEST_F(FlashSimFaultTest, FailedEraseLeavesTheRangeUntouched)
{
    // The request spans 0x2000..0x4FFF. The read after it must still be all 0x00, so not even
    // block 2, which comes before the faulty one, was erased. erase_fails counts the one failed
    // request; erases counts the two requests that passed.
    ASSERT_EQ(Control("erase-fail p 3\n"), 0);
    // A request over blocks 2..4 fails as a whole because block 3 fails.
    EXPECT_EQ(Erase(fd_, 2 * kErase, 3 * kErase), EIO);
    EXPECT_EQ(ReadAll(fd_, kSize), std::vector<uint8_t>(kSize, 0x00));
    EXPECT_EQ(Erase(fd_, 4 * kErase, kErase), 0) << "only block 3 is faulty";
    ASSERT_EQ(Control("clear-faults\n"), 0);
    EXPECT_EQ(Erase(fd_, 3 * kErase, kErase), 0);
    const PartStats s = Stats("p");
    EXPECT_EQ(s.at("erase_fails"), "1");
    EXPECT_EQ(s.at("erases"), "2");
    EXPECT_EQ(s.at("events"), "E0x2000+0x3000!,E0x4000,E0x3000");
}

// write-fail matches the start offset, in hex or with a suffix: "8K" is 8192 = 0x2000. write-short
// takes half the length rounded down: 4096 -> 2048, 4095 -> 2047, 1 -> 0. In the last case both
// faults sit on 0x2000. The once-only fail wins the first write, which programs nothing, and the
// lasting short fault then halves the second.
TEST_F(FlashSimFaultTest, InjectedWriteFaultsFailOrShortenOnce)
{
    const struct {
        const char *command;
        size_t length;
        long first, second; // results of two writes at 0x2000
        size_t programmed;  // bytes of the first write that reached flash
    } cases[] = {
        {"write-fail p 0x2000 once\n", 4096, -EIO, 4096, 0},
        {"write-fail p 0x2000 always\n", 4096, -EIO, -EIO, 0},
        {"write-fail p 8K\n", 4096, -EIO, -EIO, 0},
        {"write-short p 0x2000 once\n", 4096, 2048, 4096, 2048},
        {"write-short p 0x2000 always\n", 4095, 2047, 2047, 2047},
        {"write-short p 0x2000\n", 1, 0, 0, 0},
        {"write-short p 0x2000\nwrite-fail p 0x2000 once\n", 4096, -EIO, 2048, 0},
    };
    const std::vector<uint8_t> zeros(kErase, 0x00);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        // Re-erasing block 2 before each case makes programmed bytes read 0x00 and the rest 0xFF,
        // whatever the previous case left.
        ASSERT_EQ(Erase(fd_, 2 * kErase, kErase), 0);
        ASSERT_EQ(Control(c.command), 0);
        EXPECT_EQ(WriteAt(fd_, 2 * kErase, zeros.data(), c.length), c.first);
        std::vector<uint8_t> got(kErase);
        ASSERT_EQ(pread(fd_, got.data(), kErase, 2 * kErase), static_cast<ssize_t>(kErase));
        std::vector<uint8_t> expect(kErase, 0xFF);
        std::fill_n(expect.begin(), c.programmed, 0x00);
        EXPECT_EQ(got, expect);
        EXPECT_EQ(WriteAt(fd_, 2 * kErase, zeros.data(), c.length), c.second);
        ASSERT_EQ(Control("clear-faults\n"), 0);
    }
}

// Both faults stay armed, yet the write covering 0x1000..0x2FFF passes in full because it starts
// at 0x1000, not 0x2000. The write at 0x2001 passes for the same reason. The whole partition is
// erased first so every write lands on 0xFF.
TEST_F(FlashSimFaultTest, WriteFaultMatchesOnlyTheStartOffset)
{
    ASSERT_EQ(Control("write-fail p 0x2000\nwrite-short p 0x3000\n"), 0);
    ASSERT_EQ(Erase(fd_, 0, kSize), 0);
    const std::vector<uint8_t> zeros(2 * kErase, 0x00);
    EXPECT_EQ(WriteAt(fd_, kErase, zeros.data(), 2 * kErase), static_cast<long>(2 * kErase));
    EXPECT_EQ(WriteAt(fd_, 0x2001, zeros.data(), 16), 16);
    Fd other(Open("other"));
    EXPECT_EQ(WriteAt(other.fd, 0x2000, zeros.data(), 16), 16) << "faults belong to one partition";
}

// A lost write returns the full count but leaves its range erased: block 0 still shows the 0x00
// fill and block 1 is all 0xFF. The fault is once-only, so the repeated write programs 0x5A.
// write_fails stays 0 because a lost write is not reported as a failure.
TEST_F(FlashSimFaultTest, LostWriteReportsSuccessAndProgramsNothing)
{
    ASSERT_EQ(Control("write-lost p 0x1000 once\n"), 0);
    ASSERT_EQ(Erase(fd_, kErase, kErase), 0);
    const std::vector<uint8_t> data(kErase, 0x5A);
    EXPECT_EQ(WriteAt(fd_, kErase, data.data(), kErase), static_cast<long>(kErase));
    EXPECT_EQ(ReadAll(fd_, 2 * kErase), [] {
        std::vector<uint8_t> v(2 * kErase, 0x00);
        std::fill(v.begin() + kErase, v.end(), uint8_t{0xFF});
        return v;
    }());
    EXPECT_EQ(WriteAt(fd_, kErase, data.data(), kErase), static_cast<long>(kErase)) << "once";
    EXPECT_EQ(ReadAll(fd_, 2 * kErase)[kErase], 0x5A);
    EXPECT_EQ(Stats("p").at("write_fails"), "0");
}

// ---------------------------------------------------------------------------
// NAND mode

constexpr uint32_t kPage = 512;

// 0 or the errno of a failed MEMSETBADBLOCK; IsBad: 1, 0, or minus the errno.
int MarkBad(int fd, int64_t at)
{
    // MEMSETBADBLOCK and MEMGETBADBLOCK take a pointer to a 64-bit offset, so at is passed by
    // address.
    return ioctl(fd, MEMSETBADBLOCK, &at) == 0 ? 0 : errno;
}
int IsBad(int fd, int64_t at)
{
    // The ioctl's own return value is the answer, 1 for a bad block and 0 for a good one; only
    // failures are turned into minus the errno.
    const int r = ioctl(fd, MEMGETBADBLOCK, &at);
    return r < 0 ? -errno : r;
}
// The 0xAB fill exposes any field ECCGETSTATS leaves unset. EXPECT_EQ inside this helper records a
// failure in the calling test, and the struct is returned even then.
mtd_ecc_stats Ecc(int fd)
{
    mtd_ecc_stats ecc;
    std::memset(&ecc, 0xAB, sizeof ecc);
    EXPECT_EQ(ioctl(fd, ECCGETSTATS, &ecc), 0) << std::strerror(errno);
    return ecc;
}

class FlashSimNandTest : public FlashSimTest
{
protected:
    // "n" is NAND with 512-byte pages in 4 KiB erase blocks, 8 pages per block; "nor" keeps NOR
    // behaviour for contrast. Neither has a fill value, so both start erased at 0xFF. fd_ is
    // opened on "n".
    void SetUp() override
    {
        FlashSimTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(StartAndOpen({"--part", "n:64K:4K", "--nand", "n:512", "--part", "nor:64K:4K"}, "n"));
    }
};

TEST_F(FlashSimNandTest, MemGetInfoReportsNandGeometry)
{
    mtd_info_user info;
    ASSERT_EQ(ioctl(fd_, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NANDFLASH);
    EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NANDFLASH));
    EXPECT_EQ(info.erasesize, kErase);
    EXPECT_EQ(info.writesize, kPage);
    // The OOB size is reported as one 32nd of the page: 512 / 32 = 16 bytes.
    EXPECT_EQ(info.oobsize, kPage / 32);
}

// NAND writes must start on a page boundary and cover whole pages. The two accepted writes fill
// pages 0..2, bytes 0..1535. The refused ones all aim at page 4: 511 bytes, a start at 2049, and
// 612 bytes (one page and 100).
TEST_F(FlashSimNandTest, PartialPageWritesAreRefused)
{
    const std::vector<uint8_t> data(2 * kPage, 0x11);
    const struct {
        off_t offset;
        size_t length;
        long result;
    } cases[] = {
        {0, kPage, static_cast<long>(kPage)}, {kPage, 2 * kPage, static_cast<long>(2 * kPage)},
        {4 * kPage, kPage - 1, -EINVAL},      {4 * kPage + 1, kPage, -EINVAL},
        {4 * kPage, kPage + 100, -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        EXPECT_EQ(WriteAt(fd_, c.offset, data.data(), c.length), c.result);
    }
    // nothing of a refused write reaches flash
    const std::vector<uint8_t> flash = ReadAll(fd_, kErase);
    // From 1536 (page 3) to the end of the first erase block everything must still be 0xFF, so no
    // refused write left even part of its data. The three refusals count as write_fails.
    EXPECT_TRUE(std::all_of(flash.begin() + 3 * kPage, flash.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(Stats("n").at("write_fails"), "3");
}

// "bad n 2" marks erase block 2 (0x2000..0x2FFF). Any offset inside a bad block reports it bad,
// and an offset at the end of the partition (0x10000) is EINVAL. A bad block refuses erase and
// write with EIO, also when it is only part of an erase range: 0x1000+0x2000 covers blocks 1 and
// 2.
TEST_F(FlashSimNandTest, BadBlocksAreRefusedAndMarked)
{
    ASSERT_EQ(Control("bad n 2\n"), 0);
    const std::vector<uint8_t> data(kErase, 0x22);
    EXPECT_EQ(IsBad(fd_, 2 * kErase), 1);
    EXPECT_EQ(IsBad(fd_, 2 * kErase + 100), 1) << "any offset inside the block";
    EXPECT_EQ(IsBad(fd_, 3 * kErase), 0);
    EXPECT_EQ(IsBad(fd_, kSize), -EINVAL);
    EXPECT_EQ(Erase(fd_, 2 * kErase, kErase), EIO);
    EXPECT_EQ(Erase(fd_, kErase, 2 * kErase), EIO) << "a range over a bad block";
    EXPECT_EQ(WriteAt(fd_, 2 * kErase, data.data(), kErase), -EIO);
    EXPECT_EQ(WriteAt(fd_, 3 * kErase, data.data(), kErase), static_cast<long>(kErase));

    // MEMSETBADBLOCK at 0x3200 marks the whole block 3, logged as B0x3000, the block's start.
    // Marking needs a writable descriptor, EPERM otherwise. On NOR, IsBad answers 0 and marking is
    // EOPNOTSUPP.
    EXPECT_EQ(MarkBad(fd_, 3 * kErase + kPage), 0);
    EXPECT_EQ(IsBad(fd_, 3 * kErase), 1);
    EXPECT_EQ(Erase(fd_, 3 * kErase, kErase), EIO);
    EXPECT_EQ(MarkBad(fd_, kSize), EINVAL);
    {
        Fd ro(Open("n", O_RDONLY));
        EXPECT_EQ(MarkBad(ro.fd, 0), EPERM);
    }
    Fd nor(Open("nor"));
    EXPECT_EQ(IsBad(nor.fd, 0), 0);
    EXPECT_EQ(MarkBad(nor.fd, 0), EOPNOTSUPP);

    // clear-faults removes injected faults but keeps bad blocks. Worked counts: badblocks 2 (block
    // 2 from control, block 3 from the ioctl); marked_bad 1, the ioctl only. erase_fails 3 covers
    // the EIO erases at 0x2000, 0x1000+0x2000 and 0x3000. The NOR line has no bad_blocks key at
    // all.
    ASSERT_EQ(Control("clear-faults\n"), 0);
    EXPECT_EQ(IsBad(fd_, 2 * kErase), 1) << "bad blocks are no fault to clear";
    EXPECT_EQ(Ecc(fd_).badblocks, 2u);
    const PartStats s = Stats("n");
    EXPECT_EQ(s.at("bad_blocks"), "0x2000,0x3000");
    EXPECT_EQ(s.at("marked_bad"), "1");
    EXPECT_EQ(s.at("erase_fails"), "3");
    EXPECT_EQ(s.at("events"), "E0x2000!,E0x1000+0x2000!,W0x2000+0x1000!,W0x3000+0x1000,B0x3000,E0x3000!");
    EXPECT_EQ(Stats("nor").count("bad_blocks"), 0u) << "NOR lines keep their format";
}

TEST_F(FlashSimNandTest, ReadsReportEccEventsOnlyThroughTheStatistics)
{
    const std::vector<uint8_t> data(kErase, 0x5A);
    ASSERT_EQ(WriteAt(fd_, kErase, data.data(), kErase), static_cast<long>(kErase));
    // read-corrected and read-uncorrectable name erase blocks, here 1 and 2 (0x1000 and 0x2000).
    // Block 1 holds the 0x5A just written; block 2 is still erased.
    ASSERT_EQ(Control("read-corrected n 1 once\nread-uncorrectable n 2 once\n"), 0);
    std::vector<uint8_t> got(kErase);
    // corrected: the data is right, the counter moves
    EXPECT_EQ(pread(fd_, got.data(), kErase, kErase), static_cast<ssize_t>(kErase));
    EXPECT_EQ(got, data);
    mtd_ecc_stats ecc = Ecc(fd_);
    EXPECT_EQ(ecc.corrected, 1u);
    EXPECT_EQ(ecc.failed, 0u);
    // uncorrectable: the read still succeeds, one bit is wrong
    EXPECT_EQ(pread(fd_, got.data(), kErase, 2 * kErase), static_cast<ssize_t>(kErase));
    // Block 2 is erased, so 0xFE is 0xFF with bit 0 cleared; the read still returns its full
    // count, and only the failed counter tells.
    EXPECT_EQ(got[0], 0xFE);
    EXPECT_TRUE(std::all_of(got.begin() + 1, got.end(), [](uint8_t b) { return b == 0xFF; }));
    ecc = Ecc(fd_);
    EXPECT_EQ(ecc.corrected, 1u);
    EXPECT_EQ(ecc.failed, 1u);
    // both were "once"
    EXPECT_EQ(pread(fd_, got.data(), kErase, 2 * kErase), static_cast<ssize_t>(kErase));
    // The third read of block 2 is clean again and failed stays at 1.
    EXPECT_EQ(got[0], 0xFF);
    EXPECT_EQ(Ecc(fd_).failed, 1u);
    const PartStats s = Stats("n");
    EXPECT_EQ(s.at("ecc_corrected"), "1");
    EXPECT_EQ(s.at("ecc_failed"), "1");
    EXPECT_EQ(s.at("writesize"), "512");
    // NOR partitions take no read faults and report no ECC events
    EXPECT_EQ(Control("read-corrected nor 1\n"), EINVAL);
    // "bad" is refused on NOR too. ECCGETSTATS on NOR works and reports a zero corrected count.
    EXPECT_EQ(Control("bad nor 1\n"), EINVAL);
    Fd nor(Open("nor"));
    EXPECT_EQ(Ecc(nor.fd).corrected, 0u);
}

// Every fsync counts in fsyncs, failed or not. Three calls give fsyncs=3; the one under
// fsync-einval gives fsync_fails=1 and the event F!.
TEST_F(FlashSimTest, FsyncIsAcceptedOrAnsweredWithEinval)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K"}));
    Fd fd(Open("p"));
    ASSERT_GE(fd.fd, 0);
    EXPECT_EQ(fsync(fd.fd), 0);
    ASSERT_EQ(Control("fsync-einval on\n"), 0);
    errno = 0;
    EXPECT_EQ(fsync(fd.fd), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(Control("fsync-einval off\n"), 0);
    EXPECT_EQ(fsync(fd.fd), 0);
    const PartStats s = Stats("p");
    EXPECT_EQ(s.at("fsyncs"), "3");
    EXPECT_EQ(s.at("fsync_fails"), "1");
    EXPECT_EQ(s.at("events"), "F,F!,F");
}

// --fsync-einval makes the very first fsync fail, with no control write needed.
TEST_F(FlashSimTest, FsyncEinvalOptionStartsInThatMode)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K", "--fsync-einval"}));
    Fd fd(Open("p"));
    ASSERT_GE(fd.fd, 0);
    errno = 0;
    EXPECT_EQ(fsync(fd.fd), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Every text must fail as a whole with EINVAL. That covers unknown commands and partitions, block
// 16 of a 16-block partition, offset 0x10000 at the end, unknown modes, and extra words after
// commands that take none. The final erase of block 1 and the fsync succeeding prove that the
// valid first lines of the multi-line texts were not applied.
TEST_F(FlashSimFaultTest, BadControlWriteFailsAndAppliesNothing)
{
    const char *bad[] = {
        "bogus\n",
        "erase-fail nosuch 1\n",
        "erase-fail p 16\n", // 16 erase blocks: 0..15
        "erase-fail p one\n",
        "erase-fail p\n",
        "write-fail p 0x10000\n",
        "write-short p 0 sometimes\n",
        "fsync-einval maybe\n",
        "erase-delay-ms soon\n",
        "clear-faults now\n",
        "erase-fail p 1\nbogus\n", // the good first line must not apply either
        "erase-fail p 1\nfsync-einval on\nreset-stats x\n",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Control(text), EINVAL);
    }
    EXPECT_EQ(Erase(fd_, kErase, kErase), 0);
    EXPECT_EQ(fsync(fd_), 0);
}

// Blank lines, leading, trailing and repeated spaces, and a last line without a newline are all
// accepted, and each of the three commands takes effect.
TEST_F(FlashSimFaultTest, ControlAppliesEveryLineOfOneWrite)
{
    ASSERT_EQ(Control("\nerase-fail p 1 once\n\n  write-fail   p 0x100  \nfsync-einval on"), 0);
    EXPECT_EQ(Erase(fd_, kErase, kErase), EIO);
    const uint8_t byte = 0;
    EXPECT_EQ(WriteAt(fd_, 0x100, &byte, 1), -EIO);
    EXPECT_EQ(fsync(fd_), -1);
}

TEST_F(FlashSimTest, StatisticsLinesHaveAStableFormat)
{
    // p and q share one geometry: p sees only successful calls, q every kind of failure. The whole
    // control text is then compared character for character: one line per partition in
    // command-line order, keys in a fixed order.
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K", "--part", "q:64K:4K"}));
    {
        // What the flash writer does: erase, write, flush per erase block,
        // then a short last piece in a whole erased block.
        Fd fd(Open("p"));
        ASSERT_GE(fd.fd, 0);
        const std::vector<uint8_t> data(kErase, 0xA5);
        // write() continues from the file position, so the four writes land at 0, 0x1000, 0x2000
        // and 0x3000 without further seeks. The last writes 100 bytes (0x64), for bytes = 3 * 4096
        // + 100 = 12388.
        ASSERT_EQ(lseek(fd.fd, 0, SEEK_SET), 0);
        for (uint32_t k = 0; k < 3; ++k) {
            ASSERT_EQ(Erase(fd.fd, k * kErase, kErase), 0);
            ASSERT_EQ(write(fd.fd, data.data(), kErase), static_cast<ssize_t>(kErase));
            ASSERT_EQ(fsync(fd.fd), 0);
        }
        ASSERT_EQ(Erase(fd.fd, 3 * kErase, kErase), 0);
        ASSERT_EQ(write(fd.fd, data.data(), 100), 100);
        ASSERT_EQ(fsync(fd.fd), 0);
    }
    {
        // Every failure and odd size, on q.
        Fd fd(Open("q"));
        ASSERT_GE(fd.fd, 0);
        const std::vector<uint8_t> zeros(32, 0x00);
        // Faults on q: every write at 0 fails, the first write at 0x10 is halved, and the first
        // erase of block 5 fails.
        ASSERT_EQ(Control("write-fail q 0\nwrite-short q 0x10 once\nerase-fail q 5 once\n"), 0);
        ASSERT_EQ(Erase(fd.fd, 0, 2 * kErase), 0);
        // 0x800 is half a block, so this counts as erase_invalid, not as an erase or an erase
        // failure.
        ASSERT_EQ(Erase(fd.fd, 0x800, kErase), EINVAL);
        ASSERT_EQ(Erase(fd.fd, 5 * kErase, kErase), EIO);
        ASSERT_EQ(WriteAt(fd.fd, 0, zeros.data(), 16), -EIO);
        // 16 bytes asked at 0x10, 8 taken (event =0x8); with the three 1-byte writes that makes
        // bytes = 8 + 1 + 1 + 1 = 11. The failed write at 0 still counts in writes (5) and in
        // write_sizes, which record the requested sizes 16,16,1,1,1.
        ASSERT_EQ(WriteAt(fd.fd, 0x10, zeros.data(), 16), 8);
        ASSERT_EQ(WriteAt(fd.fd, 0x18, zeros.data(), 1), 1);
        ASSERT_EQ(WriteAt(fd.fd, 0x10, zeros.data(), 1), 1); // over programmed bits: fine
        const uint8_t ff = 0xFF;
        ASSERT_EQ(WriteAt(fd.fd, 0x10, &ff, 1), 1); // 0 -> 1: bad bits
        ASSERT_EQ(Control("fsync-einval on\n"), 0);
        ASSERT_EQ(fsync(fd.fd), -1);
        std::vector<uint8_t> head(64);
        // One pread of 64 bytes is the single read counted on q; reading control counts as no
        // partition's read.
        ASSERT_EQ(pread(fd.fd, head.data(), head.size(), 0), 64);
    }
    EXPECT_EQ(StatsText(), "part p size=65536 erasesize=4096 erases=4 erase_fails=0 erase_invalid=0 writes=4 "
                           "write_fails=0 short_writes=0 bytes=12388 fsyncs=4 fsync_fails=0 bad_bit_writes=0 "
                           "reads=0 write_sizes=4096,4096,4096,100 "
                           "events=E0x0,W0x0+0x1000,F,E0x1000,W0x1000+0x1000,F,E0x2000,W0x2000+0x1000,F,"
                           "E0x3000,W0x3000+0x64,F\n"
                           "part q size=65536 erasesize=4096 erases=1 erase_fails=1 erase_invalid=1 writes=5 "
                           "write_fails=1 short_writes=1 bytes=11 fsyncs=1 fsync_fails=1 bad_bit_writes=1 "
                           "reads=1 write_sizes=16,16,1,1,1 "
                           "events=E0x0+0x2000,E0x800!,E0x5000!,W0x0+0x10!,W0x10+0x10=0x8,W0x18+0x1,"
                           "W0x10+0x1,W0x10+0x1,F!\n");

    // reset-stats zeroes every counter and empties both logs but keeps size and erasesize;
    // comparing parsed maps ignores key order.
    ASSERT_EQ(Control("reset-stats\n"), 0);
    EXPECT_EQ(Stats("q"), ParseStats("part q size=65536 erasesize=4096 erases=0 erase_fails=0 "
                                     "erase_invalid=0 writes=0 write_fails=0 short_writes=0 "
                                     "bytes=0 fsyncs=0 fsync_fails=0 bad_bit_writes=0 reads=0 "
                                     "write_sizes= events=")["q"]);
}

// 4099 one-byte writes at offsets 0..4098 all count in writes. events and write_sizes keep the
// first 4096 entries and then a single "..." item, 4097 in all. Entry 4095 is the 4096th write, at
// 4095 = 0xfff.
TEST_F(FlashSimTest, LogsKeepTheFirst4096Entries)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K"}));
    Fd fd(Open("p"));
    ASSERT_GE(fd.fd, 0);
    const uint8_t byte = 0x00;
    constexpr int kWrites = 4096 + 3;
    for (int i = 0; i < kWrites; ++i)
        ASSERT_EQ(WriteAt(fd.fd, i, &byte, 1), 1);
    const PartStats s = Stats("p");
    EXPECT_EQ(s.at("writes"), std::to_string(kWrites));
    for (const char *key : {"events", "write_sizes"}) {
        SCOPED_TRACE(key);
        const std::vector<std::string> items = Split(s.at(key), ',');
        ASSERT_EQ(items.size(), 4097u);
        EXPECT_EQ(items.back(), "...");
    }
    EXPECT_EQ(Split(s.at("events"), ',')[4095], "W0xfff+0x1");
}

TEST_F(FlashSimTest, ContentsComeFromFillAndInitFileAndReadBackOnTheHost)
{
    std::vector<char> image(5000);
    // Byte i is i * 7 + 3 truncated to 8 bits, a repeating but non-constant pattern.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7 + 3);
    const std::string image_path = tmp_ + "/image.bin";
    std::ofstream(image_path, std::ios::binary).write(image.data(), static_cast<long>(image.size()));
    // "p:64K:4K:0x5A" fills p with 0x5A and --init overwrites its start. p thus reads as the 5000
    // image bytes followed by 60536 bytes of 0x5A. "blank" has no fill and reads as all 0xFF.
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K:0x5A", "--part", "blank:8K:4K", "--init", "p=" + image_path}));

    std::string expect(image.begin(), image.end());
    expect.resize(kSize, '\x5A');
    EXPECT_TRUE(testutil::read_file(Path("p")) == expect) << "p differs from image + fill";
    EXPECT_TRUE(testutil::read_file(Path("blank")) == std::string(8192, '\xFF'));

    // What gets written is what the host reads back.
    std::string written(8192 - 1000, '\0');
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<char>(i * 13 + 1);
    Fd fd(Open("blank"));
    ASSERT_EQ(Erase(fd.fd, 0, 8192), 0);
    // After erasing both blocks of blank, 7192 bytes are written; the remaining 1000 bytes stay
    // 0xFF, and the host's plain file read must see exactly that.
    ASSERT_EQ(WriteAt(fd.fd, 0, written.data(), written.size()), 8192 - 1000);
    written.resize(8192, '\xFF');
    EXPECT_TRUE(testutil::read_file(Path("blank")) == written);
}

// Every namespace or size change fails with EPERM, and afterwards p still has its 65536 bytes.
// errno is cleared before each call so a stale value cannot match EPERM.
TEST_F(FlashSimTest, NamespaceAndSizeChangesAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K"}));
    const std::string p = Path("p"), fresh = Path("new");
    const struct {
        const char *what;
        std::function<int()> call; // -1 with errno on failure
    } cases[] = {
        {"create", [&] { return OpenAndClose(fresh, O_CREAT | O_WRONLY); }},
        {"mknod", [&] { return mknod(fresh.c_str(), S_IFREG | 0644, 0); }},
        {"mkdir", [&] { return mkdir(fresh.c_str(), 0755); }},
        {"unlink", [&] { return unlink(p.c_str()); }},
        {"rename", [&] { return rename(p.c_str(), fresh.c_str()); }},
        {"truncate", [&] { return truncate(p.c_str(), 0); }},
        {"open with O_TRUNC", [&] { return OpenAndClose(p, O_WRONLY | O_TRUNC); }},
        {"chmod", [&] { return chmod(p.c_str(), 0600); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EPERM);
    }
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kSize));
    // Shell redirection opens control with O_TRUNC; that has to work.
    Fd ctl(open(Path("control").c_str(), O_WRONLY | O_TRUNC));
    EXPECT_GE(ctl.fd, 0) << std::strerror(errno);
}

// erase-delay-ms applies per erase block, so 3 blocks at 100 ms each must take at least 300 ms.
TEST_F(FlashSimTest, EraseDelayAppliesPerErasedBlock)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K"}));
    ASSERT_EQ(Control("erase-delay-ms 100\n"), 0);
    Fd fd(Open("p"));
    const auto t0 = Clock::now();
    ASSERT_EQ(Erase(fd.fd, 0, 3 * kErase), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));
    ASSERT_EQ(Control("erase-delay-ms 0\n"), 0);
}

// Each signal gets a fresh simulator on the same mnt_. Stop clears pid_ and checks the mount is
// gone, so the next Start can mount there again.
TEST_F(FlashSimTest, UnmountsAndExitsCleanlyOnSignals)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K"}));
        ASSERT_TRUE(testutil::is_mount_point(mnt_));
        ASSERT_NO_FATAL_FAILURE(Stop(sig));
    }
}

// A file still open when the simulator stops: its release never reaches the
// loop. The simulator still unmounts and exits 0, and frees what the release
// would have freed (the sanitizer build's leak check sees to that).
TEST_F(FlashSimTest, StopsCleanlyWithFilesStillOpen)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K"}));
    Fd part(open(Path("p").c_str(), O_RDWR));
    Fd control(open(Path("control").c_str(), O_RDONLY));
    ASSERT_GE(part.fd, 0) << std::strerror(errno);
    ASSERT_GE(control.fd, 0) << std::strerror(errno);
    // part and control are closed by their destructors only after Stop returns, so the simulator
    // exits while both are still open.
    ASSERT_NO_FATAL_FAILURE(Stop(SIGTERM));
}

// SIGKILL leaves the mount without a server, so stat on it fails with ENOTCONN. A second simulator
// on that directory must refuse within 10 s with exit status 1. Its stderr must say "stale" and
// give the fusermount3 -u command for this exact path. The dead mount is detached before the
// assertions so TearDown can still remove the directory.
TEST_F(FlashSimTest, StaleMountIsReportedWithTheUnmountHint)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--part", "p:64K:4K"}));
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    struct stat st;
    ASSERT_EQ(stat(mnt_.c_str(), &st), -1);
    ASSERT_EQ(errno, ENOTCONN);

    const pid_t again = Spawn({mnt_, "--part", "p:64K:4K"}, tmp_ + "/out2.log", tmp_ + "/err2.log");
    const ExitResult r = WaitFor(again, std::chrono::seconds(10));
    if (!r.exited) {
        kill(again, SIGKILL);
        waitpid(again, nullptr, 0);
    }
    umount2(mnt_.c_str(), MNT_DETACH);
    ASSERT_TRUE(r.exited);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1);
    const std::string err = testutil::read_file(tmp_ + "/err2.log");
    EXPECT_NE(err.find("stale"), std::string::npos) << err;
    EXPECT_NE(err.find("fusermount3 -u " + mnt_), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// UBI mode: mtd3 (NOR, 16 erase blocks of 4 KiB) attached as ubi0, with a
// dynamic volume ubi0_0 "rootfs" of 4 LEBs and a static one ubi0_1 "kernel"
// of 3 LEBs, LEBs of 4096 - 128 bytes (the EC and VID headers of NOR).

constexpr uint32_t kLeb = 3968;
// 4 * 3968 = 15872 bytes, the data_bytes sysfs shows for the dynamic volume.
constexpr uint32_t kRootfsSize = 4 * kLeb;
// 3 * 3968 = 11904 bytes (0x2e80).
constexpr uint32_t kKernelSize = 3 * kLeb;

// 0, or the errno of a failed UBI_IOCVOLUP.
int VolUp(int fd, int64_t bytes)
{
    // UBI_IOCVOLUP takes a pointer to a signed 64-bit byte count; negative counts are passed
    // through unchanged so their refusal can be checked.
    return ioctl(fd, UBI_IOCVOLUP, &bytes) == 0 ? 0 : errno;
}

// 0 when a read at offset 0 works, else its errno.
int ReadError(int fd)
{
    uint8_t byte;
    // A one-byte read at offset 0; during an update it is expected to fail with EBUSY.
    return pread(fd, &byte, 1, 0) < 0 ? errno : 0;
}

// n bytes that differ from their neighbours and are never 0xff.
std::vector<uint8_t> Pattern(size_t n, unsigned seed)
{
    // Values are (i * seed + i / 251 + 1) mod 255, so they stay within 0..254. With seed 7 the
    // first bytes are 1, 8, 15, and the i / 251 term adds one more every 251 bytes.
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>((i * seed + i / 251 + 1) % 255);
    return out;
}

class FlashSimUbiTest : public FlashSimTest
{
protected:
    // initial_ is kLeb + 100 = 4068 bytes, so --init fills LEB 0 and 100 bytes of LEB 1, which is
    // why rootfs starts with mapped=2. mtd3 is 64 KiB in 4 KiB blocks, 16 in all, of which the
    // volumes reserve 4 + 3.
    void SetUp() override
    {
        FlashSimTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // rootfs starts with recognisable data in its first two LEBs.
        initial_ = Pattern(kLeb + 100, 7);
        testutil::write_bytes(tmp_ + "/rootfs.img", initial_);
        ASSERT_NO_FATAL_FAILURE(
            Start({"--part", "mtd3:64K:4K", "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_0:rootfs:4:3968",
                   "--ubi-volume", "ubi0_1:kernel:3:3968:static", "--init", "ubi0_0=" + tmp_ + "/rootfs.img"}));
    }

    // Parses the "vol" lines of the control text and picks one volume node; an unknown node yields
    // an empty map.
    PartStats Vol(const std::string &node) const { return ParseStats(StatsText(), "vol")[node]; }
    // A value of the sysfs view, below sysfs/class/ubi/.
    std::string Sys(const std::string &rel) const { return testutil::read_file(Path("sysfs/class/ubi/" + rel)); }
    // Splits the comma-separated "ec" value into numbers, one per LEB: "1,1,0,0" becomes {1, 1, 0,
    // 0}.
    std::vector<uint64_t> EraseCounters(const std::string &node) const
    {
        std::vector<uint64_t> out;
        for (const std::string &n : Split(Vol(node).at("ec"), ','))
            out.push_back(std::stoull(n));
        return out;
    }
    // The release of a closed file reaches the simulator after close()
    // returns: waits until it has seen every volume closed.
    void WaitClosed() const
    {
        // open_now counts descriptors the simulator still sees open; both volumes are polled every
        // 5 ms for up to 5 s. ASSERT_LT only returns from this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Vol("ubi0_0").at("open_now") != "0" || Vol("ubi0_1").at("open_now") != "0") {
            ASSERT_LT(Clock::now(), deadline) << StatsText();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // What a reader of the volume gets: its bytes, or the errno of the open
    // or the read.
    int ReadVolume(const std::string &node, std::vector<uint8_t> &out) const
    {
        // Reads from the start in 4096-byte chunks until end of file. An open or read error
        // returns its errno, with whatever was read so far left in out. A dynamic volume reads to
        // its full size, a static one only to its data.
        out.clear();
        Fd fd(Open(node, O_RDONLY));
        if (fd.fd < 0)
            return errno;
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = read(fd.fd, buf, sizeof buf);
            if (n < 0)
                return errno;
            if (n == 0)
                return 0;
            out.insert(out.end(), buf, buf + n);
        }
    }

    std::vector<uint8_t> initial_; // rootfs's first bytes at the start
};

TEST_F(FlashSimUbiTest, UpdateAppendsTheDataInOrderThenClearsTheMarker)
{
    // Each case runs one update on a fresh descriptor. The marker is set while bytes are owed and
    // cleared when the last one arrives, and writes beyond the count are cut. Afterwards the
    // volume takes no direct write, only a new update. The "odd pieces" case sums to 1 + 3967 +
    // 3975 + 3971 = 11914 = 3 * 3968 + 10.
    const struct {
        const char *what;
        const char *node;
        int64_t count;
        std::vector<size_t> writes; // lengths, each written at a file position of its own
    } cases[] = {
        {"dynamic, one write", "ubi0_0", 5000, {5000}},
        {"dynamic, odd pieces across LEBs", "ubi0_0", 3 * kLeb + 10, {1, kLeb - 1, kLeb + 7, kLeb + 3}},
        {"dynamic, the whole volume", "ubi0_0", kRootfsSize, {kRootfsSize}},
        {"static, the last write past the count is cut", "ubi0_1", 5000, {4000, 4000}},
        {"static, the whole volume", "ubi0_1", kKernelSize, {1000, kKernelSize}},
        {"static, count 0 empties the volume at once", "ubi0_1", 0, {}},
        {"dynamic, count 0 leaves it all 0xff at once", "ubi0_0", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bool dynamic = std::string(c.node) == "ubi0_0";
        const size_t size = dynamic ? kRootfsSize : kKernelSize;
        size_t total = 0;
        for (size_t len : c.writes)
            total += len;
        const std::vector<uint8_t> data = Pattern(total, 13);
        Fd fd(Open(c.node));
        ASSERT_GE(fd.fd, 0) << std::strerror(errno);
        ASSERT_EQ(VolUp(fd.fd, c.count), 0);
        const PartStats during = Vol(c.node);
        EXPECT_EQ(during.at("updating"), c.count > 0 ? "1" : "0");
        EXPECT_EQ(Sys(std::string(c.node) + "/upd_marker"), c.count > 0 ? "1\n" : "0\n");
        if (c.count > 0) {
            EXPECT_EQ(ReadError(fd.fd), EBUSY) << "reads during an update";
        }
        size_t at = 0;
        // remaining tracks the bytes still owed; each write is expected to take min(len,
        // remaining). For "static, the last write past the count is cut": count 5000, the first
        // write takes 4000, the second asks 4000 and gets 1000.
        uint64_t remaining = static_cast<uint64_t>(c.count);
        for (size_t k = 0; k < c.writes.size(); ++k) {
            const size_t len = c.writes[k];
            const long expect = static_cast<long>(std::min<uint64_t>(len, remaining));
            // the file position plays no part
            EXPECT_EQ(WriteAt(fd.fd, static_cast<off_t>(k * 7777 + 3), data.data() + at, len), expect);
            at += len;
            remaining -= static_cast<uint64_t>(expect);
        }
        EXPECT_EQ(Sys(std::string(c.node) + "/upd_marker"), "0\n");
        // A static volume reads exactly the count bytes; a dynamic one reads its whole size,
        // padded with 0xFF.
        std::vector<uint8_t> expect(data.begin(), data.begin() + c.count);
        if (dynamic)
            expect.resize(size, 0xFF);
        // Asking for 100 bytes more than the volume holds checks that reads stop at the volume's
        // end.
        EXPECT_EQ(ReadAll(fd.fd, size + 100), expect) << "the updating file reads the result";
        std::vector<uint8_t> got;
        EXPECT_EQ(ReadVolume(c.node, got), 0);
        EXPECT_EQ(got, expect) << "so does any reader";
        EXPECT_EQ(Sys(std::string(c.node) + "/data_bytes"), std::to_string(expect.size()) + "\n");
        const uint8_t byte = 0;
        EXPECT_EQ(WriteAt(fd.fd, 0, &byte, 1), -EPERM) << "no direct writes once the update is done";
        const PartStats after = Vol(c.node);
        EXPECT_EQ(after.at("updating"), "0");
        EXPECT_EQ(after.at("upd_marker"), "0");
        EXPECT_EQ(after.at("upd_bytes"), std::to_string(c.count));
        EXPECT_EQ(after.at("upd_received"), std::to_string(c.count));
    }
    // ubi0_1 saw the three static cases. U0x1388 is a 5000-byte update whose second write is cut
    // to 0x3e8 (1000); D marks completion, and W0x1!EPERM is the direct write refused after it.
    // Next comes 11904 (0x2e80) with writes of 1000 and 11904, the latter cut to 10904 (0x2a98),
    // then a zero count that completes at once. write_sizes lists requested sizes, refused writes
    // included.
    const PartStats s = Vol("ubi0_1");
    EXPECT_EQ(s.at("updates_started"), "3");
    EXPECT_EQ(s.at("updates_completed"), "3");
    EXPECT_EQ(s.at("updates_interrupted"), "0");
    EXPECT_EQ(s.at("events"), "U0x1388,W0xfa0,W0xfa0=0x3e8,D,W0x1!EPERM,U0x2e80,W0x3e8,W0x2e80=0x2a98,D,W0x1!EPERM,"
                              "U0x0,D,W0x1!EPERM");
    EXPECT_EQ(s.at("write_sizes"), "4000,4000,1,1000,11904,1,1");
}

// A slow volume: each write an update takes is answered after the delay;
// refused writes are not delayed.
TEST_F(FlashSimUbiTest, WriteDelayAppliesPerWriteTheUpdateTakes)
{
    // Three LEB-sized writes at 100 ms each must take at least 300 ms. The direct write refused
    // before the update returns in under 100 ms.
    ASSERT_EQ(Control("ubi-write-delay-ms 100\n"), 0);
    const std::vector<uint8_t> data = Pattern(3 * kLeb, 5);
    Fd fd(Open("ubi0_0"));
    ASSERT_GE(fd.fd, 0) << std::strerror(errno);
    const uint8_t byte = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(WriteAt(fd.fd, 0, &byte, 1), -EPERM);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100)) << "a refused write";
    ASSERT_EQ(VolUp(fd.fd, static_cast<int64_t>(data.size())), 0);
    t0 = Clock::now();
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(WriteAt(fd.fd, 0, data.data() + k * kLeb, kLeb), static_cast<long>(kLeb));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));
    ASSERT_EQ(Control("ubi-write-delay-ms 0\n"), 0);
    EXPECT_EQ(Vol("ubi0_0").at("updates_completed"), "1");
}

// Cases run in order, and the expected event list relies on it. A read-only open gives EROFS even
// when the count is also too big, and a bad count gives EINVAL even when the volume is held.
// kRootfsSize + 1 = 15873 is logged as 0x3e01; -1 and -5 appear as 64-bit two's complement,
// 0xffffffffffffffff and 0xfffffffffffffffb.
TEST_F(FlashSimUbiTest, UpdateIsRefusedAsTheKernelRefusesIt)
{
    const struct {
        const char *what;
        int flags;
        int64_t count;
        const char *hold; // control line first, or ""
        bool other_reader;
        int error;
    } cases[] = {
        {"a negative count", O_RDWR, -1, "", false, EINVAL},
        {"one byte more than the volume", O_RDWR, kRootfsSize + 1, "", false, EINVAL},
        {"a read-only open", O_RDONLY, 10, "", false, EROFS},
        {"a read-only open and a count too big: EROFS first", O_RDONLY, kRootfsSize + 1, "", false, EROFS},
        {"another file open for reading", O_RDWR, 10, "", true, EBUSY},
        {"held by a read-only UBIFS mount", O_RDWR, 10, "hold ubi0_0 ro", false, EBUSY},
        {"held, and a count too big: EINVAL first", O_RDWR, -5, "hold ubi0_0 ro", false, EINVAL},
    };
    int busy = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.hold) {
            ASSERT_EQ(Control(std::string(c.hold) + "\n"), 0);
        }
        // Fd(-1) holds nothing, so one declaration covers cases with and without a second reader.
        Fd other(c.other_reader ? Open("ubi0_0", O_RDONLY) : -1);
        Fd fd(Open("ubi0_0", c.flags));
        ASSERT_GE(fd.fd, 0) << std::strerror(errno);
        EXPECT_EQ(VolUp(fd.fd, c.count), c.error);
        EXPECT_EQ(Sys("ubi0_0/upd_marker"), "0\n");
        busy += c.error == EBUSY;
        // unhold runs after every case, also where nothing was held, so it must succeed on a
        // volume that is not held.
        ASSERT_EQ(Control("unhold ubi0_0\n"), 0);
    }
    // No refused update may touch the volume. It still reads as initial_ padded with 0xFF to
    // 15872, no erase counter moved, and none counts as started.
    std::vector<uint8_t> got;
    ASSERT_EQ(ReadVolume("ubi0_0", got), 0);
    std::vector<uint8_t> expect = initial_;
    expect.resize(kRootfsSize, 0xFF);
    EXPECT_EQ(got, expect) << "a refused update changed the volume";
    const PartStats s = Vol("ubi0_0");
    EXPECT_EQ(s.at("updates_started"), "0");
    EXPECT_EQ(s.at("busy"), std::to_string(busy));
    EXPECT_EQ(s.at("ec"), "0,0,0,0");
    EXPECT_EQ(s.at("events"), "U0xffffffffffffffff!EINVAL,U0x3e01!EINVAL,U0xa!EROFS,U0x3e01!EROFS,U0xa!EBUSY,"
                              "U0xa!EBUSY,U0xfffffffffffffffb!EINVAL");
}

TEST_F(FlashSimUbiTest, OpensAreRefusedWhileAnotherWriterOrAnUpdateHasTheVolume)
{
    // One writer at a time, but readers may sit beside a writer. A read-write hold ("hold" without
    // mode is rw) blocks writers, a read-only one does not. An update in progress blocks every
    // other open.
    const struct {
        const char *what;
        const char *hold; // control line first, or ""
        int first;        // flags of a file opened first, or -1
        bool update;      // the first file starts an update
        int flags;
        int error;
    } cases[] = {
        {"a second writer", "", O_RDWR, false, O_WRONLY, EBUSY},
        {"a reader beside a writer", "", O_RDWR, false, O_RDONLY, 0},
        {"a writer beside a reader", "", O_RDONLY, false, O_RDWR, 0},
        {"a writer while a UBIFS mount holds it", "hold ubi0_1", -1, false, O_RDWR, EBUSY},
        {"a reader while a UBIFS mount holds it", "hold ubi0_1 rw", -1, false, O_RDONLY, 0},
        {"a writer while a read-only UBIFS mount holds it", "hold ubi0_1 ro", -1, false, O_RDWR, 0},
        {"a reader during an update", "", O_RDWR, true, O_RDONLY, EBUSY},
        {"a writer during an update", "", O_RDWR, true, O_WRONLY, EBUSY},
    };
    int busy = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.hold) {
            ASSERT_EQ(Control(std::string(c.hold) + "\n"), 0);
        }
        Fd first(c.first >= 0 ? Open("ubi0_1", c.first) : -1);
        if (c.first >= 0) {
            ASSERT_GE(first.fd, 0) << std::strerror(errno);
        }
        if (c.update) {
            ASSERT_EQ(VolUp(first.fd, 10), 0);
        }
        errno = 0;
        Fd second(Open("ubi0_1", c.flags));
        // errno was cleared first, so a successful open reports 0 and a failed one its errno.
        EXPECT_EQ(second.fd >= 0 ? 0 : errno, c.error);
        busy += c.error == EBUSY;
        ASSERT_EQ(Control("unhold ubi0_1\n"), 0);
    }
    // The two update cases close their first file with 10 bytes still owed, which counts as two
    // interrupted updates. WaitClosed first lets the simulator see every release.
    WaitClosed();
    const PartStats s = Vol("ubi0_1");
    EXPECT_EQ(s.at("busy"), std::to_string(busy));
    EXPECT_EQ(s.at("open_now"), "0");
    EXPECT_EQ(s.at("held"), "no");
    EXPECT_EQ(s.at("updates_interrupted"), "2") << "the updates' files were closed";
}

TEST_F(FlashSimUbiTest, InterruptedUpdateLeavesTheVolumeDamagedUntilAnUpdateCompletes)
{
    // Three routes to a set marker. Closing or killing the writer counts as an interrupted update.
    // The control command only sets the marker, so the count goes 1, 2, 2.
    enum class How { Close, Kill, Control };
    const struct {
        const char *what;
        How how;
    } cases[] = {
        {"the writing file is closed", How::Close},
        {"the writing process is killed", How::Kill},
        {"the marker set through the control file, as a cut leaves it", How::Control},
    };
    const std::vector<uint8_t> data = Pattern(kKernelSize, 5);
    int interrupted = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.how == How::Close) {
            Fd fd(Open("ubi0_1"));
            ASSERT_EQ(VolUp(fd.fd, kKernelSize), 0);
            ASSERT_EQ(WriteAt(fd.fd, 0, data.data(), kLeb + 100), static_cast<long>(kLeb + 100));
        } else if (c.how == How::Kill) {
            // The child runs the update itself, so its descriptor is closed by the kernel when it
            // is killed, not by a close call; _exit leaves without running the copied test state.
            // The parent polls upd_received until all 4068 bytes (kLeb + 100) arrived, for up to 5
            // s, before killing.
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const int fd = Open("ubi0_1");
                int64_t bytes = kKernelSize;
                if (fd < 0 || ioctl(fd, UBI_IOCVOLUP, &bytes) != 0 || write(fd, data.data(), kLeb + 100) < 0)
                    _exit(1);
                for (;;)
                    pause();
            }
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            while (Vol("ubi0_1").at("upd_received") != std::to_string(kLeb + 100) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        } else {
            ASSERT_EQ(Control("upd-marker ubi0_1\n"), 0);
        }
        ASSERT_NO_FATAL_FAILURE(WaitClosed());
        interrupted += c.how != How::Control;
        const PartStats s = Vol("ubi0_1");
        EXPECT_EQ(s.at("upd_marker"), "1");
        EXPECT_EQ(s.at("updating"), "0");
        EXPECT_EQ(s.at("updates_interrupted"), std::to_string(interrupted));
        EXPECT_EQ(Sys("ubi0_1/upd_marker"), "1\n");
        if (c.how != How::Control) {
            // The full first LEB reached flash; the second, still being
            // gathered, is lost.
            std::vector<uint8_t> lebs(data.begin(), data.begin() + kLeb);
            // lebs/ubi0_1 shows raw LEB contents: 3968 written bytes, then 0xFF to 11904, since
            // the 100 bytes for LEB 1 never reached flash; one LEB is mapped.
            lebs.resize(kKernelSize, 0xFF);
            EXPECT_EQ(testutil::read_bytes(Path("lebs/ubi0_1")), lebs);
            EXPECT_EQ(s.at("mapped"), "1");
        }
        std::vector<uint8_t> got;
        // A damaged volume reads EBADF but still opens, and direct writes stay refused. A complete
        // 100-byte update clears the marker and sets data_bytes to 100.
        EXPECT_EQ(ReadVolume("ubi0_1", got), EBADF) << "a damaged volume cannot be read";
        Fd fd(Open("ubi0_1"));
        ASSERT_GE(fd.fd, 0) << "a damaged volume opens";
        EXPECT_EQ(WriteAt(fd.fd, 0, data.data(), 1), -EPERM);
        ASSERT_EQ(VolUp(fd.fd, 100), 0) << "a later update works";
        ASSERT_EQ(WriteAt(fd.fd, 0, data.data(), 100), 100);
        EXPECT_EQ(Sys("ubi0_1/upd_marker"), "0\n");
        EXPECT_EQ(Sys("ubi0_1/data_bytes"), "100\n");
        EXPECT_EQ(ReadVolume("ubi0_1", got), 0);
        EXPECT_EQ(got, std::vector<uint8_t>(data.begin(), data.begin() + 100));
    }
}

// An update erases the LEBs mapped when it starts, raising each counter by one; unmapped LEBs are
// skipped. The --init file maps LEBs 0 and 1, so step 1 gives {1,1,0,0} and maps 0..2. Step 2
// erases 0..2 to {2,2,1,0}, skips the 0xFF LEB 1 and maps 0 and 2; step 3 erases those to
// {3,2,2,0}. Step 4 finds nothing mapped, step 5 maps LEB 0 only, and steps 6 and 7 erase it to 4
// and 5.
TEST_F(FlashSimUbiTest, EraseCountersRiseWithEachErasedLebAndNeverGoDown)
{
    std::vector<uint8_t> ffs_in_the_middle = Pattern(2 * kLeb + 100, 3);
    std::fill_n(ffs_in_the_middle.begin() + kLeb, kLeb, 0xFF);
    std::vector<uint8_t> trailing_ffs = Pattern(kLeb, 3);
    std::fill(trailing_ffs.begin() + 10, trailing_ffs.end(), 0xFF);
    const struct {
        const char *what;
        std::vector<uint8_t> data;
        size_t written; // bytes written of data (less: the update is interrupted)
        std::vector<uint64_t> ec;
        int mapped;
    } steps[] = {
        // rootfs starts with its first two LEBs mapped (the --init file)
        {"three LEBs of data: the two mapped LEBs are erased", Pattern(3 * kLeb, 11), 3 * kLeb, {1, 1, 0, 0}, 3},
        {"a LEB of 0xff stays unmapped", ffs_in_the_middle, 2 * kLeb + 100, {2, 2, 1, 0}, 2},
        {"count 0 erases the mapped LEBs", {}, 0, {3, 2, 2, 0}, 0},
        {"count 0 again: nothing left to erase", {}, 0, {3, 2, 2, 0}, 0},
        {"trailing 0xff are not written, the LEB is", trailing_ffs, kLeb, {3, 2, 2, 0}, 1},
        {"interrupted after one LEB and a bit", Pattern(3 * kLeb, 2), kLeb + 10, {4, 2, 2, 0}, 1},
        {"the repair", Pattern(4 * kLeb, 2), 4 * kLeb, {5, 2, 2, 0}, 4},
    };
    std::vector<uint64_t> before = EraseCounters("ubi0_0");
    EXPECT_EQ(before, (std::vector<uint64_t>{0, 0, 0, 0}));
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        {
            Fd fd(Open("ubi0_0"));
            ASSERT_EQ(VolUp(fd.fd, static_cast<int64_t>(step.data.size())), 0);
            if (step.written > 0) {
                ASSERT_EQ(WriteAt(fd.fd, 0, step.data.data(), step.written), static_cast<long>(step.written));
            }
        }
        // The update's descriptor closed at the end of the block above. WaitClosed makes sure the
        // simulator handled that close, which is what ends an interrupted update, before counters
        // are read.
        ASSERT_NO_FATAL_FAILURE(WaitClosed());
        const std::vector<uint64_t> ec = EraseCounters("ubi0_0");
        for (size_t i = 0; i < ec.size(); ++i)
            EXPECT_GE(ec[i], before[i]) << "LEB " << i << " went down";
        EXPECT_EQ(ec, step.ec);
        const PartStats s = Vol("ubi0_0");
        EXPECT_EQ(s.at("mapped"), std::to_string(step.mapped));
        const uint64_t max = *std::max_element(ec.begin(), ec.end());
        EXPECT_EQ(s.at("ec_max"), std::to_string(max));
        EXPECT_EQ(s.at("ec_min"), std::to_string(*std::min_element(ec.begin(), ec.end())));
        EXPECT_EQ(Sys("ubi0/max_ec"), std::to_string(max) + "\n");
        before = ec;
    }
    // reset-stats zeroes the update counters but leaves the erase counters as they were.
    ASSERT_EQ(Control("reset-stats\n"), 0);
    EXPECT_EQ(EraseCounters("ubi0_0"), before) << "erase counters are no statistics to reset";
    EXPECT_EQ(Vol("ubi0_0").at("updates_started"), "0");
}

// The root holds control, lebs, sysfs, the attached partition and one file per volume. Every
// attribute reads as a value plus newline, with mode 0444. Opening one for writing is EACCES, as
// is opening a lebs file read-write, and creating a file under sysfs is EPERM.
TEST_F(FlashSimUbiTest, SysfsViewHasTheKernelsAttributesReadOnly)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(mnt_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"control", "lebs", "mtd3", "sysfs", "ubi0_0", "ubi0_1"}));
    const struct {
        const char *dir;
        std::vector<std::string> entries;
    } dirs[] = {
        {"sysfs", {"class"}},
        {"sysfs/class", {"ubi"}},
        {"sysfs/class/ubi", {"ubi0", "ubi0_0", "ubi0_1", "version"}},
        {"sysfs/class/ubi/ubi0",
         {"avail_eraseblocks", "bad_peb_count", "bgt_enabled", "dev", "eraseblock_size", "max_ec", "max_vol_count",
          "min_io_size", "mtd_num", "reserved_for_bad", "ro_mode", "total_eraseblocks", "volumes_count"}},
        {"sysfs/class/ubi/ubi0_1",
         {"alignment", "corrupted", "data_bytes", "dev", "name", "reserved_ebs", "type", "upd_marker",
          "usable_eb_size"}},
        {"lebs", {"ubi0_0", "ubi0_1"}},
    };
    for (const auto &d : dirs) {
        SCOPED_TRACE(d.dir);
        std::vector<std::string> got;
        for (const auto &entry : fs::directory_iterator(Path(d.dir)))
            got.push_back(entry.path().filename().string());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, d.entries);
    }
    const struct {
        const char *attr;
        const char *value;
    } attrs[] = {
        {"version", "1\n"},
        {"ubi0/dev", "250:0\n"},
        {"ubi0/mtd_num", "3\n"},
        {"ubi0/eraseblock_size", "3968\n"},
        {"ubi0/total_eraseblocks", "16\n"},
        {"ubi0/avail_eraseblocks", "5\n"}, // 16 less 4 + 3 reserved, less UBI's own 4
        {"ubi0/volumes_count", "2\n"},
        {"ubi0/max_vol_count", "128\n"},
        {"ubi0/min_io_size", "1\n"},
        {"ubi0/max_ec", "0\n"},
        {"ubi0/bad_peb_count", "0\n"},
        {"ubi0/reserved_for_bad", "0\n"},
        {"ubi0/bgt_enabled", "1\n"},
        {"ubi0/ro_mode", "0\n"},
        {"ubi0_0/dev", "250:1\n"},
        {"ubi0_0/name", "rootfs\n"},
        {"ubi0_0/type", "dynamic\n"},
        {"ubi0_0/reserved_ebs", "4\n"},
        {"ubi0_0/usable_eb_size", "3968\n"},
        {"ubi0_0/data_bytes", "15872\n"}, // a dynamic volume: its whole size
        {"ubi0_0/upd_marker", "0\n"},
        {"ubi0_0/corrupted", "0\n"},
        {"ubi0_0/alignment", "1\n"},
        {"ubi0_1/dev", "250:2\n"},
        {"ubi0_1/name", "kernel\n"},
        {"ubi0_1/type", "static\n"},
        {"ubi0_1/reserved_ebs", "3\n"},
        {"ubi0_1/data_bytes", "0\n"}, // a static volume: what it holds
    };
    for (const auto &a : attrs) {
        SCOPED_TRACE(a.attr);
        EXPECT_EQ(Sys(a.attr), a.value);
        struct stat st;
        ASSERT_EQ(stat(Path(std::string("sysfs/class/ubi/") + a.attr).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
    }
    const std::string attr = Path("sysfs/class/ubi/ubi0_0/upd_marker");
    errno = 0;
    EXPECT_EQ(OpenAndClose(attr, O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(OpenAndClose(Path("lebs/ubi0_0"), O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(OpenAndClose(Path("sysfs/class/ubi/new"), O_CREAT | O_WRONLY), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(Sys("ubi0_7/name"), "") << "no such volume";
}

// In the first step the static volume is empty, so nothing is erased. The 5000-byte update maps
// LEBs 0 and 1; the 100-byte one erases both as it starts (max 1) while data_bytes keeps 5000
// until it is done. The whole-volume update erases LEB 0 again (2). The interrupted one erases all
// three, LEB 0 reaching 3, and data_bytes keeps 11904 with the marker set.
TEST_F(FlashSimUbiTest, SysfsValuesFollowTheVolumesState)
{
    const std::vector<uint8_t> data = Pattern(kKernelSize, 3);
    Fd fd(Open("ubi0_1"));
    ASSERT_GE(fd.fd, 0);
    struct Want {
        const char *upd_marker, *data_bytes, *max_ec;
    };
    auto expect = [&](const Want &w) {
        EXPECT_EQ(Sys("ubi0_1/upd_marker"), std::string(w.upd_marker) + "\n");
        EXPECT_EQ(Sys("ubi0_1/data_bytes"), std::string(w.data_bytes) + "\n");
        EXPECT_EQ(Sys("ubi0/max_ec"), std::string(w.max_ec) + "\n");
    };
    const struct {
        const char *what;
        std::function<void()> step;
        Want want;
    } steps[] = {
        {"update started", [&] { ASSERT_EQ(VolUp(fd.fd, 5000), 0); }, {"1", "0", "0"}},
        {"half written", [&] { ASSERT_EQ(WriteAt(fd.fd, 0, data.data(), 2500), 2500); }, {"1", "0", "0"}},
        {"done", [&] { ASSERT_EQ(WriteAt(fd.fd, 0, data.data(), 2500), 2500); }, {"0", "5000", "0"}},
        {"a smaller one started", [&] { ASSERT_EQ(VolUp(fd.fd, 100), 0); }, {"1", "5000", "1"}},
        {"and done", [&] { ASSERT_EQ(WriteAt(fd.fd, 0, data.data(), 100), 100); }, {"0", "100", "1"}},
        {"held by UBIFS: nothing changes", [&] { ASSERT_EQ(Control("hold ubi0_1 ro\n"), 0); }, {"0", "100", "1"}},
        {"the whole volume",
         [&] {
             ASSERT_EQ(Control("unhold ubi0_1\n"), 0);
             ASSERT_EQ(VolUp(fd.fd, kKernelSize), 0);
             ASSERT_EQ(WriteAt(fd.fd, 0, data.data(), kKernelSize), static_cast<long>(kKernelSize));
         },
         {"0", "11904", "2"}},
        {"interrupted",
         [&] {
             ASSERT_EQ(VolUp(fd.fd, 10), 0);
             // Closed directly and set to -1 so Fd's destructor does not close the number again;
             // WaitClosed then lets the simulator see the release that ends the update.
             close(fd.fd);
             fd.fd = -1;
             WaitClosed();
         },
         {"1", "11904", "3"}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        s.step();
        expect(s.want);
    }
}

// A volume answers ENOTTY to MTD requests and to UBI_IOCEBER. fsync succeeds, and the unchanged
// erase counters show the MEMERASE attempt erased nothing.
TEST_F(FlashSimUbiTest, MtdRequestsAnswerEnottyOnAVolume)
{
    Fd fd(Open("ubi0_0"));
    ASSERT_GE(fd.fd, 0);
    mtd_info_user info;
    erase_info_user erase{0, kLeb};
    int64_t at = 0;
    mtd_ecc_stats ecc;
    int32_t lnum = 0;
    const struct {
        const char *what;
        unsigned long request;
        void *arg;
    } cases[] = {
        {"MEMGETINFO", MEMGETINFO, &info},
        {"MEMERASE", MEMERASE, &erase},
        {"MEMGETBADBLOCK", MEMGETBADBLOCK, &at},
        {"ECCGETSTATS", ECCGETSTATS, &ecc},
        {"UBI_IOCEBER (not modelled)", UBI_IOCEBER, &lnum},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(ioctl(fd.fd, c.request, c.arg), -1);
        EXPECT_EQ(errno, ENOTTY);
    }
    EXPECT_EQ(fsync(fd.fd), 0);
    EXPECT_EQ(Vol("ubi0_0").at("ec"), "0,0,0,0");
}

// The attached partition is an ordinary partition file: an updater that
// erases it shows in the partition's statistics; only the UBI lines and the
// sysfs view say it is attached.
TEST_F(FlashSimUbiTest, AttachedPartitionStaysARawPartition)
{
    Fd fd(Open("mtd3"));
    ASSERT_GE(fd.fd, 0);
    mtd_info_user info;
    ASSERT_EQ(ioctl(fd.fd, MEMGETINFO, &info), 0) << std::strerror(errno);
    EXPECT_EQ(info.size, 64u * 1024);
    EXPECT_EQ(Erase(fd.fd, 0, kErase), 0);
    EXPECT_EQ(Stats("mtd3").at("events"), "E0x0");
    EXPECT_EQ(Sys("ubi0/mtd_num"), "3\n");
    // The "ubi" line names mtd3 as the device ubi0 is attached to, with mtd_served=1; the erase
    // above shows only in the partition's own events.
    const std::map<std::string, PartStats> ubi = ParseStats(StatsText(), "ubi");
    ASSERT_EQ(ubi.count("ubi0"), 1u) << StatsText();
    EXPECT_EQ(ubi.at("ubi0").at("mtd"), "mtd3");
    EXPECT_EQ(ubi.at("ubi0").at("mtd_served"), "1");
}

TEST_F(FlashSimUbiTest, ControlLinesNameVolumes)
{
    // Refused: an unknown volume, a partition name where a volume is needed, an unknown mode,
    // missing arguments, a mode on unhold, and a partition fault aimed at a volume.
    const char *bad[] = {
        "hold nosuch\n",         "hold mtd3\n",  "hold ubi0_0 maybe\n", "hold\n",
        "unhold ubi0_0 rw\n",    "upd-marker\n", "upd-marker ubi0_9\n",
        "erase-fail ubi0_0 0\n", // partition faults name partitions
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Control(text), EINVAL);
    }
    // hold without a mode means rw, a second hold replaces the first, and unhold sets held back to
    // "no".
    ASSERT_EQ(Control("hold ubi0_0\nhold ubi0_1 ro\n"), 0);
    EXPECT_EQ(Vol("ubi0_0").at("held"), "rw");
    EXPECT_EQ(Vol("ubi0_1").at("held"), "ro");
    ASSERT_EQ(Control("hold ubi0_0 ro\n"), 0) << "again: replaces";
    EXPECT_EQ(Vol("ubi0_0").at("held"), "ro");
    ASSERT_EQ(Control("unhold ubi0_0\nunhold ubi0_1\n"), 0);
    EXPECT_EQ(Vol("ubi0_0").at("held"), "no");
}

// The count is 3969 (0xf81); a 3968-byte write and then 2 bytes cut to 1 (W0x2=0x1) complete it.
// ReadAll's pread loop makes 2 reads, 3969 bytes and then end of file. A second read-write open
// fails (O!EBUSY, busy=1) and is not counted in opens. The refused 1-byte write counts in writes
// (3) and write_fails (1).
TEST_F(FlashSimUbiTest, StatisticsLinesHaveAStableFormat)
{
    {
        Fd fd(Open("ubi0_1"));
        ASSERT_GE(fd.fd, 0);
        const std::vector<uint8_t> data = Pattern(kLeb + 1, 9);
        ASSERT_EQ(VolUp(fd.fd, kLeb + 1), 0);
        ASSERT_EQ(WriteAt(fd.fd, 0, data.data(), kLeb), static_cast<long>(kLeb));
        ASSERT_EQ(WriteAt(fd.fd, 0, data.data() + kLeb, 2), 1);
        EXPECT_EQ(ReadAll(fd.fd, kKernelSize).size(), kLeb + 1u);
        errno = 0;
        EXPECT_LT(Open("ubi0_1"), 0);
        EXPECT_EQ(WriteAt(fd.fd, 0, data.data(), 1), -EPERM);
    }
    ASSERT_NO_FATAL_FAILURE(WaitClosed());
    const std::string text = StatsText();
    // Each search starts with "\n", so the ubi and vol lines must begin a line and cannot be
    // first. reserved_ebs on the ubi line is 4 + 3 = 7.
    EXPECT_NE(text.find("\nubi ubi0 mtd=mtd3 mtd_num=3 mtd_served=1 volumes=2 eraseblock_size=3968 "
                        "total_eraseblocks=16 reserved_ebs=7 max_ec=0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nvol ubi0_0 name=rootfs type=dynamic reserved_ebs=4 usable_eb_size=3968 data_bytes=15872 "
                        "upd_marker=0 updating=0 upd_bytes=0 upd_received=0 updates_started=0 updates_completed=0 "
                        "updates_interrupted=0 open_now=0 opens=0 held=no busy=0 writes=0 write_fails=0 bytes=0 "
                        "reads=0 read_fails=0 mapped=2 ec_min=0 ec_max=0 ec=0,0,0,0 write_sizes= events=\n"
                        "vol ubi0_1 name=kernel type=static reserved_ebs=3 usable_eb_size=3968 data_bytes=3969 "
                        "upd_marker=0 updating=0 upd_bytes=3969 upd_received=3969 updates_started=1 "
                        "updates_completed=1 updates_interrupted=0 open_now=0 opens=1 held=no busy=1 writes=3 "
                        "write_fails=1 bytes=3969 reads=2 read_fails=0 mapped=2 ec_min=0 ec_max=0 ec=0,0,0 "
                        "write_sizes=3968,2,1 events=U0xf81,W0xf80,W0x2=0x1,D,O!EBUSY,W0x1!EPERM\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.substr(0, 10), "part mtd3 ") << "partition lines come first";
}

// The geometry a device's sysfs folder shows comes from its attachment.
TEST_F(FlashSimTest, UbiDeviceGeometryComesFromTheAttachedMtd)
{
    // A NOR LEB is the erase block less 128 bytes: 65536 - 128 = 65408; with 2 KiB NAND pages it
    // is 131072 - 4096 = 126976. total_eraseblocks is size over erase size (2 and 8), or with no
    // partition the volumes' LEBs plus 4, 10 + 4 = 14. avail_eraseblocks is total less reserved
    // less 4, floored at 0: 8 - 2 - 4 = 2. Majors are 250 for ubi0, 249 for ubi1, 248 for ubi2; a
    // volume's minor is its number plus one.
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::map<std::string, std::string> want; // below sysfs/class/ubi/
    } cases[] = {
        {"a NOR partition without volumes",
         {"--part", "mtd1:128K:64K", "--ubi-attach", "mtd1:ubi2"},
         {{"ubi2/eraseblock_size", "65408"},
          {"ubi2/total_eraseblocks", "2"},
          {"ubi2/avail_eraseblocks", "0"},
          {"ubi2/min_io_size", "1"},
          {"ubi2/volumes_count", "0"},
          {"ubi2/mtd_num", "1"},
          {"ubi2/dev", "248:0"}}},
        {"a NAND partition of 2 KiB pages",
         {"--part", "mtd0:1M:128K", "--nand", "mtd0:2048", "--ubi-attach", "mtd0:ubi0", "--ubi-volume",
          "ubi0_1:data:2:126976"},
         {{"ubi0/eraseblock_size", "126976"},
          {"ubi0/total_eraseblocks", "8"},
          {"ubi0/avail_eraseblocks", "2"},
          {"ubi0/min_io_size", "2048"},
          {"ubi0_1/dev", "250:2"}}},
        {"an MTD that is no partition here",
         {"--ubi-attach", "mtd7:ubi1", "--ubi-volume", "ubi1_3:data:10:126976"},
         {{"ubi1/eraseblock_size", "126976"},
          {"ubi1/total_eraseblocks", "14"},
          {"ubi1/avail_eraseblocks", "0"},
          {"ubi1/mtd_num", "7"},
          {"ubi1_3/name", "data"},
          {"ubi1_3/dev", "249:4"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Start(c.args));
        for (const auto &w : c.want) {
            SCOPED_TRACE(w.first);
            EXPECT_EQ(testutil::read_file(Path("sysfs/class/ubi/" + w.first)), w.second + "\n");
        }
        // Each case stops its simulator so the next can mount on the same directory.
        ASSERT_NO_FATAL_FAILURE(Stop(SIGTERM));
    }
}

TEST_F(FlashSimTest, UbiVolumeContentsComeFromAnInitFile)
{
    const std::vector<uint8_t> image = Pattern(5000, 17);
    testutil::write_bytes(tmp_ + "/image.bin", image);
    // No --part here: mtd2 exists only as the attachment, with 3 LEBs of 2048 bytes. 5000 bytes
    // need 3 LEBs, since 2 * 2048 = 4096 is too few, so both volumes map 3. The static volume
    // reads exactly 5000 bytes, the dynamic one its full 6144, and the raw lebs view of both is
    // the image padded with 0xFF.
    ASSERT_NO_FATAL_FAILURE(Start({"--ubi-attach", "mtd2:ubi0", "--ubi-volume", "ubi0_0:kernel:3:2048:static",
                                   "--ubi-volume", "ubi0_1:rootfs:3:2048", "--init", "ubi0_0=" + tmp_ + "/image.bin",
                                   "--init", "ubi0_1=" + tmp_ + "/image.bin"}));
    std::vector<uint8_t> padded = image;
    padded.resize(3 * 2048, 0xFF);
    const struct {
        const char *node;
        std::vector<uint8_t> read, lebs;
    } cases[] = {
        {"ubi0_0", image, padded}, // a static volume holds exactly the file
        {"ubi0_1", padded, padded},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.node);
        EXPECT_EQ(testutil::read_bytes(Path(c.node)), c.read);
        EXPECT_EQ(testutil::read_bytes(Path(std::string("lebs/") + c.node)), c.lebs);
        EXPECT_EQ(ParseStats(StatsText(), "vol")[c.node].at("mapped"), "3");
    }
    EXPECT_EQ(testutil::read_file(Path("sysfs/class/ubi/ubi0_0/data_bytes")), "5000\n");
}

// Command-line checks: flash_sim must refuse before it mounts anything.
class FlashSimCliTest : public FlashSimTest
{
protected:
    // Waits up to 10 s for the simulator to exit. If it is still running, it is stopped with
    // SIGTERM and the mount detached, and the not-exited result makes the caller's assertion fail.
    ExitResult Run(const std::vector<std::string> &args)
    {
        const pid_t pid = Spawn(args, tmp_ + "/out.log", tmp_ + "/err.log");
        const ExitResult r = WaitFor(pid, std::chrono::seconds(10));
        if (!r.exited) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            umount2(mnt_.c_str(), MNT_DETACH);
        }
        return r;
    }
};

// Each argument list must make the simulator exit with status 2, name the reason on stderr and
// leave mnt_ unmounted. big holds 8193 bytes, one more than 8K, so it is too large for "p:8K:4K"
// and for a volume of one 4096-byte LEB. 0x100000000 is 4 GiB, as are 0x10000 LEBs of 0x10000
// bytes. A 128-character volume name, ubi32, and the leading zero of ubi01 are refused.
TEST_F(FlashSimCliTest, BadArgumentsAreRefusedWithAReason)
{
    const std::string big = tmp_ + "/big.bin";
    std::ofstream(big, std::ios::binary) << std::string(8193, 'x');
    const struct {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{}, "no mount directory"},
        {{mnt_}, "no partition"},
        {{mnt_, "--part", "p:64K:3000"}, "erase size"},
        {{mnt_, "--part", "p:64K:0"}, "erase size"},
        {{mnt_, "--part", "p:64K:128K"}, "erase size"},
        {{mnt_, "--part", "p:0:4K"}, "size"},
        {{mnt_, "--part", "p:0x100000000:4K"}, "size"},
        {{mnt_, "--part", "p:64Q:4K"}, "size"},
        {{mnt_, "--part", "p:64K:4K:0x100"}, "fill"},
        {{mnt_, "--part", "p:64K"}, "NAME:SIZE:ERASESIZE"},
        {{mnt_, "--part", "a/b:64K:4K"}, "name"},
        {{mnt_, "--part", "control:64K:4K"}, "name"},
        {{mnt_, "--part", ":64K:4K"}, "name"},
        {{mnt_, "--part", "p:64K:4K", "--part", "p:8K:4K"}, "twice"},
        {{mnt_, "--part", "p:64K:4K", "--init", "q=" + big}, "unknown partition"},
        {{mnt_, "--part", "p:8K:4K", "--init", "p=" + big}, "larger"},
        {{mnt_, "--part", "p:8K:4K", "--init", "p=" + tmp_ + "/missing"}, "cannot open"},
        {{mnt_, "--part"}, "needs a value"},
        {{mnt_, "--part", "p:64K:4K", "--bogus"}, "unknown option"},
        {{mnt_, "--part", "p:64K:4K", "--nand", "q:512"}, "unknown partition"},
        {{mnt_, "--part", "p:64K:4K", "--nand", "p:768"}, "write size"},
        {{mnt_, "--part", "p:64K:4K", "--nand", "p:8K"}, "write size"},
        {{mnt_, "--part", "p:64K:4K", "--nand", "p"}, "NAME:WRITESIZE"},
        {{mnt_, mnt_ + "2", "--part", "p:64K:4K"}, "more than one"},
        {{mnt_, "--part", "sysfs:64K:4K"}, "name"},
        {{mnt_, "--part", "lebs:64K:4K"}, "name"},
        {{mnt_, "--ubi-volume", "ubi0_0:v:4:3968"}, "no partition"},
        {{mnt_, "--part", "mtd3:64K:4K", "--ubi-volume", "ubi0_0:v:4:3968"}, "ubi0 is not attached"},
        {{mnt_, "--ubi-attach", "mtd3"}, "mtdN:ubiX"},
        {{mnt_, "--ubi-attach", "mtd3:ubi32"}, "mtdN:ubiX"},
        {{mnt_, "--ubi-attach", "mtd3:ubi01"}, "mtdN:ubiX"},
        {{mnt_, "--ubi-attach", "part3:ubi0"}, "mtdN:ubiX"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-attach", "mtd4:ubi0"}, "ubi0 given twice"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-attach", "mtd3:ubi1"}, "mtd3 given twice"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0"}, "eraseblock size is unknown"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_128:v:4:3968"}, "bad volume node"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0:v:4:3968"}, "bad volume node"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_0:v:4"}, "ubiX_Y:NAME:LEBS:LEBSIZE"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_0::4:3968"}, "bad volume name"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_0:" + std::string(128, 'n') + ":4:3968"},
         "bad volume name"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_0:v:0:3968"}, "bad LEB count"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_0:v:4:0"}, "bad LEB size"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_0:v:0x10000:0x10000"}, "bad LEB size"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_0:v:4:3968:fixed"}, "bad volume type"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_0:v:4:3968", "--ubi-volume", "ubi0_0:w:4:3968"},
         "volume ubi0_0 given twice"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_0:v:4:3968", "--ubi-volume", "ubi0_1:v:4:3968"},
         "name 'v' given twice"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_0:v:4:3968", "--ubi-volume", "ubi0_1:w:4:4000"},
         "different LEB sizes"},
        {{mnt_, "--part", "ubi0_0:64K:4K", "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_0:v:4:3968"},
         "name of a partition"},
        {{mnt_, "--part", "mtd3:64K:128", "--ubi-attach", "mtd3:ubi0"}, "too small for UBI"},
        {{mnt_, "--ubi-attach", "mtd3:ubi0", "--ubi-volume", "ubi0_0:v:1:4096", "--init", "ubi0_0=" + big},
         "larger than volume ubi0_0"},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const ExitResult r = Run(c.args);
        ASSERT_TRUE(r.exited);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << r.status;
        const std::string err = testutil::read_file(tmp_ + "/err.log");
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_FALSE(testutil::is_mount_point(mnt_));
    }
}

// --help exits 0 and prints the option formats, control commands and statistics keys to stdout,
// each searched for as an exact substring.
TEST_F(FlashSimCliTest, HelpDocumentsOptionsAndFormats)
{
    const ExitResult r = Run({"--help"});
    ASSERT_TRUE(r.exited);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    const std::string out = testutil::read_file(tmp_ + "/out.log");
    for (const char *text : {"--part NAME:SIZE:ERASESIZE[:FILL]",
                             "--init NAME=FILE",
                             "--fsync-einval",
                             "erase-fail",
                             "write-short",
                             "erase-delay-ms",
                             "ubi-write-delay-ms",
                             "reset-stats",
                             "bad_bit_writes",
                             "events",
                             "--nand NAME:WRITESIZE",
                             "write-lost",
                             "read-corrected",
                             "read-uncorrectable",
                             "bad_blocks",
                             "ecc_failed",
                             "--ubi-attach mtdN:ubiX",
                             "--ubi-volume ubiX_Y:NAME:LEBS:LEBSIZE",
                             "hold VOL",
                             "unhold VOL",
                             "upd-marker VOL",
                             "updates_interrupted",
                             "UBI_IOCVOLUP"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
}

} // namespace
