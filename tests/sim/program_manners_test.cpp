// The command-line manners every simulator program keeps: --help on standard
// output with exit 0; a usage error (unknown option, missing value, bad
// value) on standard error with exit 2 and nothing on standard output; a file
// it cannot read named on standard error with the system's reason.
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using testutil::contains;

namespace
{

using testutil::TempDir;

// Pairs the display name, which becomes the test name suffix, with the path of the binary that is
// actually run.
struct Program {
    const char *name;
    const char *path;
};

// Each of these is shared by the Help, UsageError and UnreadableFile tables, so a binary path is
// set in one place.
const Program kSandbox{"updater_sandbox", SANDBOX_BIN};
const Program kFlashSim{"flash_sim", FLASH_SIM_BIN};
const Program kPowerCutFs{"power_cut_fs", POWER_CUT_FS_BIN};
const Program kPanelSim{"panel_sim", PANEL_SIM_BIN};
const Program kStarter{"starter", STARTER_BIN};

// The outcome of one finished run: how it ended and the full text of both captured streams.
struct Ran {
    int status = -1; // exit status; 128+N for signal N; -1 when the wait failed
    std::string out, err;
};

// Lets each expectation add `<< r` so a failure prints the status and both streams, with labelled
// separators, in one block.
std::ostream &operator<<(std::ostream &os, const Ran &r)
{
    return os << "exit " << r.status << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

// "{dir}" in an argument stands for the scratch folder.
std::vector<std::string> expand(const std::vector<std::string> &args, const std::string &dir)
{
    // Each argument is copied by value so it can be edited in place before it is stored.
    std::vector<std::string> out;
    for (std::string a : args) {
        // The search restarts from the beginning after each replacement, so every "{dir}" is
        // replaced; 5 is the length of "{dir}". With dir "/tmp/x", "{dir}:mnt" becomes
        // "/tmp/x:mnt".
        for (size_t k = a.find("{dir}"); k != std::string::npos; k = a.find("{dir}"))
            a.replace(k, 5, dir);
        out.push_back(a);
    }
    return out;
}

// Runs the program with stdin from /dev/null and its streams captured; it is
// killed after 20 s (none of these runs should get that far).
Ran run(const Program &p, const std::vector<std::string> &args, const TempDir &dir)
{
    // Both capture files sit inside the test's own scratch folder, so runs in different tests do
    // not share them.
    const std::string out = dir / "stdout", err = dir / "stderr";
    std::vector<std::string> argv{p.path};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::SpawnOptions options;
    options.alarm_seconds = 20;
    const pid_t pid = testutil::spawn(argv, out, err, options);
    Ran r;
    int st = 0;
    pid_t w;
    // A wait cut short by a signal is retried; any other failure leaves w negative and r.status at
    // -1.
    while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (w == pid)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // The streams are read only after the wait, so everything the program wrote before it ended is
    // in the files.
    r.out = testutil::read_file(out);
    r.err = testutil::read_file(err);
    return r;
}

// ---- --help ------------------------------------------------------------------

struct HelpRow {
    Program program;
    // Matched as a substring of stdout, so only the start of the usage line needs to agree.
    const char *usage; // the usage line's start
};

// gtest uses this overload to show a row by its program name instead of dumping its raw bytes.
void PrintTo(const HelpRow &row, std::ostream *os)
{
    *os << row.program.name;
}

// The fixture adds nothing; each parameter row carries the program and the text it must print.
class Help : public ::testing::TestWithParam<HelpRow>
{
};

// A correct --help puts the usage line and the option itself on stdout, writes nothing to stderr
// and exits with 0.
TEST_P(Help, GoesToStdoutWithExitZero)
{
    TempDir dir;
    const Ran r = run(GetParam().program, {"--help"}, dir);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(contains(r.out, GetParam().usage)) << r;
    EXPECT_TRUE(contains(r.out, "--help")) << r;
    EXPECT_EQ(r.err, "") << r;
}

// The name generator turns each row into a test name such as Programs/Help.flash_sim; the program
// names must stay unique and limited to letters, digits and underscores for gtest to accept them.
INSTANTIATE_TEST_SUITE_P(Programs, Help,
                         ::testing::Values(HelpRow{kSandbox, "usage: updater_sandbox [options] -- PROGRAM"},
                                           HelpRow{kFlashSim, "Usage: flash_sim MOUNTDIR --part"},
                                           HelpRow{kPowerCutFs, "Usage: power_cut_fs MOUNTDIR --trace FILE"},
                                           HelpRow{kPanelSim, "usage: panel_sim --dir DIR --port N"},
                                           HelpRow{kStarter, "usage: starter --fifo PATH"}),
                         [](const ::testing::TestParamInfo<HelpRow> &param) {
                             return std::string(param.param.program.name);
                         });

// ---- usage errors --------------------------------------------------------------

struct UsageRow {
    // Used verbatim as the test name, so it must be unique within kUsageRows.
    const char *name;
    Program program;
    std::vector<std::string> args;
    const char *reason; // on stderr
};

void PrintTo(const UsageRow &row, std::ostream *os)
{
    *os << row.name;
}

class UsageError : public ::testing::TestWithParam<UsageRow>
{
};

// Arguments are expanded with the scratch path first, so rows that name paths point inside a
// folder the test owns.
TEST_P(UsageError, GoesToStderrWithExitTwo)
{
    TempDir dir;
    const UsageRow &row = GetParam();
    const Ran r = run(row.program, expand(row.args, dir.path()), dir);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_TRUE(contains(r.err, row.reason)) << r;
    EXPECT_EQ(r.out, "") << r;
}

// Each reason is matched as a substring of stderr; the starter_unknown_option reason holds a
// newline, so there the usage line must directly follow the error line.
const UsageRow kUsageRows[] = {
    {"sandbox_unknown_option", kSandbox, {"--bogus", "--", "/bin/true"}, "sandbox: error: unknown option --bogus"},
    {"sandbox_missing_value", kSandbox, {"--timeout"}, "sandbox: error: --timeout needs a value"},
    {"sandbox_bad_number", kSandbox, {"--timeout", "soon", "--", "/bin/true"}, "sandbox: error: bad --timeout: soon"},
    {"sandbox_bad_env", kSandbox, {"--env", "NOVALUE", "--", "/bin/true"}, "--env wants NAME=VALUE: NOVALUE"},
    {"sandbox_relative_destination",
     kSandbox,
     {"--bind", "{dir}:mnt", "--", "/bin/true"},
     "bind destination must be an absolute path below /"},
    {"sandbox_no_program", kSandbox, {"--timeout", "5"}, "sandbox: error: no program given"},
    {"sandbox_bad_var_lock_mode", kSandbox, {"--var-lock", "1779", "--", "/bin/true"}, "--var-lock: bad MODE 1779"},
    {"sandbox_plant_without_var_lock",
     kSandbox,
     {"--plant", "f:644:0:0:/var/lock/x", "--", "/bin/true"},
     "the device has no /var/lock (--var-lock MODE)"},
    {"sandbox_bad_signal", kSandbox, {"--block-signal", "999", "--", "/bin/true"}, "--block-signal: no signal 999"},
    {"flash_sim_unknown_option", kFlashSim, {"{dir}/mnt", "--part", "p:8K:4K", "--bogus"}, "unknown option '--bogus'"},
    {"flash_sim_missing_value", kFlashSim, {"{dir}/mnt", "--part"}, "--part needs a value"},
    {"flash_sim_bad_value", kFlashSim, {"{dir}/mnt", "--part", "p:8K:3K"}, "bad erase size '3K'"},
    {"power_cut_fs_unknown_option",
     kPowerCutFs,
     {"{dir}/mnt", "--trace", "{dir}/t", "--bogus"},
     "unknown option '--bogus'"},
    {"power_cut_fs_missing_value", kPowerCutFs, {"{dir}/mnt", "--trace"}, "--trace needs a value"},
    {"power_cut_fs_no_trace", kPowerCutFs, {"{dir}/mnt"}, "no --trace FILE given"},
    {"panel_sim_unknown_option", kPanelSim, {"--dir", "{dir}", "--port", "2", "--speed"}, "unknown argument: --speed"},
    {"panel_sim_missing_value", kPanelSim, {"--dir"}, "missing value after --dir"},
    {"panel_sim_bad_value", kPanelSim, {"--dir", "{dir}", "--port", "x2"}, "bad port number: x2"},
    {"starter_unknown_option", kStarter, {"--bogus"}, "starter: unknown option --bogus\nusage: starter"},
    {"starter_missing_value", kStarter, {"--fifo"}, "starter: --fifo needs a value"},
    {"starter_bad_value",
     kStarter,
     {"--fifo", "{dir}/f", "--close-after", "-1", "--", "/bin/true"},
     "starter: bad --close-after: -1"},
    {"starter_no_command", kStarter, {"--fifo", "{dir}/f"}, "starter: no command given"},
};

// Rows supply their own names, so two rows that share a name would clash.
INSTANTIATE_TEST_SUITE_P(Programs, UsageError, ::testing::ValuesIn(kUsageRows),
                         [](const ::testing::TestParamInfo<UsageRow> &param) { return std::string(param.param.name); });

// ---- files that cannot be read --------------------------------------------------

struct FileRow {
    const char *name;
    Program program;
    std::vector<std::string> args;
    // Kept unexpanded in the row and expanded at test time, because the scratch path is only known
    // once the TempDir exists.
    const char *file; // the file named in the message ({dir} expanded)
    int error;        // its errno: the message carries strerror(error)
    // Not fixed at 2, because the sandbox reports these as setup errors with its own status.
    int exit_status;
};

void PrintTo(const FileRow &row, std::ostream *os)
{
    *os << row.name;
}

class UnreadableFile : public ::testing::TestWithParam<FileRow>
{
};

// The message must read "PATH: reason", with the path spelled just as it was passed, and nothing
// may reach stdout.
TEST_P(UnreadableFile, IsNamedWithTheSystemsReason)
{
    TempDir dir;
    const FileRow &row = GetParam();
    const Ran r = run(row.program, expand(row.args, dir.path()), dir);
    // expand works on a vector, so the single file name is wrapped in a one-element list and taken
    // back out.
    const std::string file = expand({row.file}, dir.path())[0];
    EXPECT_EQ(r.status, row.exit_status) << r;
    EXPECT_TRUE(contains(r.err, file + ": " + strerror(row.error))) << r;
    EXPECT_EQ(r.out, "") << r;
}

// In flash_sim_init_is_a_directory the scratch folder itself is given as the init file, so reading
// it fails with EISDIR rather than ENOENT.
const FileRow kFileRows[] = {
    // The sandbox: a setup error (125), before anything is started.
    {"sandbox_fixture", kSandbox, {"--mtd-fixture", "{dir}/missing", "--", "/bin/true"}, "{dir}/missing", ENOENT, 125},
    {"sandbox_sysfs", kSandbox, {"--sysfs", "{dir}/missing", "--", "/bin/true"}, "{dir}/missing", ENOENT, 125},
    // flash_sim and power_cut_fs refuse to start (2) when a file they load cannot be read.
    {"flash_sim_init_is_a_directory",
     kFlashSim,
     {"{dir}/mnt", "--part", "p:8K:4K", "--init", "p={dir}"},
     "{dir}",
     EISDIR,
     2},
    {"flash_sim_init_missing",
     kFlashSim,
     {"{dir}/mnt", "--part", "p:8K:4K", "--init", "p={dir}/missing"},
     "{dir}/missing",
     ENOENT,
     2},
    {"flash_sim_volume_init_missing",
     kFlashSim,
     {"{dir}/mnt", "--ubi-attach", "mtd0:ubi0", "--ubi-volume", "ubi0_0:v:2:4096", "--init", "ubi0_0={dir}/missing"},
     "{dir}/missing",
     ENOENT,
     2},
    {"power_cut_fs_fixture",
     kPowerCutFs,
     {"{dir}/mnt", "--trace", "{dir}/t", "--fixture", "{dir}/missing"},
     "{dir}/missing",
     ENOENT,
     2},
};

// Test names come from the rows, as for the usage errors.
INSTANTIATE_TEST_SUITE_P(Programs, UnreadableFile, ::testing::ValuesIn(kFileRows),
                         [](const ::testing::TestParamInfo<FileRow> &param) { return std::string(param.param.name); });

} // namespace
