// The simulated device itself: sandbox, pause library, starter and harness,
// exercised with a stand-in program (sandbox_probe) instead of the updater.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "device_run.h"

using namespace e2e;

namespace {

// Every test starts from these options: the probe binary instead of the updater, the given
// arguments as its whole command line, no panel ports and a 30 s time-out; callers then override
// single fields.
RunOptions probe(std::vector<std::string> args)
{
    RunOptions o;
    o.program = SANDBOX_PROBE_BIN;
    o.argv_override = std::move(args);
    o.panel_ports = {};
    o.timeout_s = 30;
    return o;
}

// Splits each output line at its first '=', so a value may itself hold '='; lines without '=' are
// skipped and a repeated key keeps its last value.
std::map<std::string, std::string> report_of(const std::string &output)
{
    std::map<std::string, std::string> kv;
    for (const std::string &l : lines(output)) {
        size_t eq = l.find('=');
        if (eq != std::string::npos)
            kv[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return kv;
}

// Packs each value as four bytes, least significant first, the form the probe writes to the
// channel: 10 becomes 0a 00 00 00 and -1 becomes ff ff ff ff.
std::string le_bytes(std::vector<int32_t> values)
{
    std::string s;
    for (int32_t v : values) {
        uint32_t u = static_cast<uint32_t>(v);
        for (int k = 0; k < 4; ++k)
            s += static_cast<char>((u >> (8 * k)) & 0xff);
    }
    return s;
}

}  // namespace

TEST(Sandbox, RestartKeepsEverythingTheProgramLeftBehind)
{
    // The probe's "restart" mode writes files and output and then ends the run with a restart.
    RunResult r = run_device(probe({"restart"}));
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(r.sandbox_exit, 0);

    // Unterminated last lines written just before the restart are not lost,
    // and stdout and stderr keep their order.
    EXPECT_EQ(r.console, "probe console: pid 2\nprobe console: last words");
    EXPECT_EQ(r.output, "stdout 1\nstderr 1\nstdout 2\nstdout: last words");
    EXPECT_EQ(pause_lines(r), (std::vector<std::string>{"sleep 5000000", "usleep 50000"}));
    // The probe's request to drop caches is captured rather than reaching the host kernel.
    EXPECT_EQ(r.drop_caches, "3");

    ASSERT_EQ(r.mnt.count("mtd/sub"), 1u) << r.describe();
    EXPECT_EQ(r.mnt.at("mtd/sub").type, 'd');
    EXPECT_EQ(r.mnt.at("mtd/sub").mode, 0750u);
    EXPECT_EQ(r.mnt_file("mtd/sub/probe.txt"), "written by the probe\n");
    EXPECT_EQ(r.mnt.at("mtd/sub/probe.txt").mode, 0640u);
    EXPECT_EQ(r.mnt.at("mtd/link").type, 'l');
    EXPECT_EQ(r.mnt.at("mtd/link").data, "sub/probe.txt");

    // The probe never opened the channel.
    EXPECT_TRUE(r.values.empty());
    EXPECT_FALSE(r.eof);
    // With no value read the starter has no outcome, which it reports with exit 2, the same code
    // as the "no outcome" case of the starter table.
    EXPECT_EQ(r.starter_exit, 2);
}

TEST(Sandbox, ConfinesTheProgram)
{
    RunOptions o = probe({"report"});
    o.mtd_fixture["fixture.txt"] = "hello";
    o.mtd_fixture_files["sub/script.sh"] = FixtureFile{"#!/bin/sh\n", 0750};
    // Makes the flash file system read-only inside the sandbox, hence the EROFS expected for
    // write_mtd below.
    o.mtd_readonly = true;
    o.env = {"PROBE_VALUE=42"};
    RunResult r = run_device(o);
    ASSERT_EQ(r.sandbox_status, "exited 0") << r.describe();

    std::map<std::string, std::string> kv = report_of(r.output);
    const std::map<std::string, std::string> want = {
        {"pid", "2"},                       // the child of a namespace's init
        {"ppid", "1"},
        {"uid", "0"},
        {"console", "present"},
        {"drop_caches_fs", "other"},        // the drop request lands in a file
        {"sysctl_open", "EROFS"},           // other kernel tunables are out of reach
        {"write_root", "EROFS"},
        {"write_usr", "EROFS"},
        {"write_etc", "EROFS"},
        {"write_dev", "EROFS"},             // a missing /dev/console is not created
        {"write_tmp", "ok"},
        {"write_mtd", "EROFS"},             // --mtd-readonly
        {"remount_usr_rw", "refused"},      // mounts are locked
        {"umount_drop_caches", "refused"},
        {"oldroot", "absent"},
        {"fixture", "hello"},
        {"fixture_mode", "750"},
        {"env", "42"},
        {"cwd", "/"},
    };
    // kv[] inserts an empty value for a key the probe never reported, so a missing key fails as a
    // mismatch against the wanted text.
    for (const auto &w : want)
        EXPECT_EQ(kv[w.first], w.second) << w.first << "\n" << r.describe();
    // The fixture comes back out with the rest of /mnt.
    EXPECT_EQ(r.mnt_file("mtd/fixture.txt"), "hello");
    EXPECT_EQ(r.mnt.at("mtd/sub/script.sh").mode, 0750u);
}

TEST(Sandbox, WithoutConsoleTheDeviceNodeIsMissing)
{
    RunOptions o = probe({"restart"});
    // Leaves out the console device node, so the probe's console lines fall back to standard
    // output.
    o.console = false;
    RunResult r = run_device(o);
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ(r.console, "");
    // The probe falls back to standard output, as the updater does.
    EXPECT_EQ(r.output,
              "probe console: pid 2\nstdout 1\nstderr 1\nstdout 2\n"
              "probe console: last wordsstdout: last words");
}

TEST(Sandbox, ReportsHowTheProgramEnded)
{
    struct Case {
        std::vector<std::string> args;
        int timeout_s;
        std::string status;
        int launcher_exit;
        std::string output;
    };
    // Each row pairs how the probe ends with the launcher's status text and exit code: 0 for a
    // restart, 3 for an exit, 4 for a signal, 124 for a time-out.
    const Case cases[] = {
        {{"restart"}, 30, "restarted", 0, ""},
        {{"exit", "7"}, 30, "exited 7", 3, "exiting with 7\n"},
        {{"trap"}, 30, "killed by signal 4", 4, ""},
        // An ordinary process: the default action of SIGPIPE ends it.
        {{"sigpipe"}, 30, "killed by signal 13", 4, ""},
        {{"hang"}, 1, "timed out after 1 s", 124, "hanging\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunOptions o = probe(c.args);
        o.timeout_s = c.timeout_s;
        o.console = false;
        RunResult r = run_device(o);
        EXPECT_EQ(r.sandbox_status, c.status) << r.describe();
        EXPECT_EQ(r.sandbox_exit, c.launcher_exit);
        // Whatever the ending, the launcher writes exactly one line of its own to stderr.
        EXPECT_EQ(count_of(r.sandbox_stderr, "sandbox: "), 1) << r.sandbox_stderr;
        // An empty expected output means that row does not check the program's output.
        if (!c.output.empty()) {
            EXPECT_EQ(r.output, c.output);
        }
    }
}

// Output still in the pseudo-terminals when the restart ends the program is
// drained into the captures.
TEST(Sandbox, LargeOutputRightBeforeTheRestartIsKept)
{
    const int n = 20000;
    RunResult r = run_device(probe({"flood", std::to_string(n)}));
    ASSERT_TRUE(r.restarted) << r.describe();
    for (const char *what : {"output", "console"}) {
        SCOPED_TRACE(what);
        std::vector<std::string> l = lines(std::string(what) == "output" ? r.output : r.console);
        ASSERT_EQ(l.size(), static_cast<size_t>(n + 1));
        char want[64];
        snprintf(want, sizeof want, "line %06d of the %s", n - 1, what);
        EXPECT_EQ(l[static_cast<size_t>(n - 1)], want);
        EXPECT_EQ(l.back(), "the end");
    }
}

TEST(Sandbox, MtdSizeLimitsTheFlashFileSystem)
{
    RunOptions o = probe({"fill"});
    // 1 MiB; the probe fills the file system until ENOSPC, and the reported byte count equals this
    // size exactly.
    o.mtd_size = 1 << 20;
    RunResult r = run_device(o);
    ASSERT_EQ(r.sandbox_status, "exited 0") << r.describe();
    EXPECT_EQ(r.output, "fill_error=ENOSPC bytes=1048576\n");
}

TEST(Sandbox, SetupErrorsAreReportedAndNothingRuns)
{
    struct Case {
        std::string name;
        RunOptions opts;
        std::string message;
    };
    RunOptions bad_bind = probe({"restart"});
    bad_bind.sandbox_args = {"--ro-bind", "/nonexistent/sandbox/source"};
    RunOptions no_program = probe({});
    no_program.program = "/bin/no-such-program-here";
    const Case cases[] = {
        {"bind source", bad_bind, "sandbox: error: bind source /nonexistent/sandbox/source"},
        {"program", no_program, "sandbox: error: cannot run /bin/no-such-program-here"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_device(c.opts);
        // Setup errors give exit 125; no restart and no drop request show that the program never
        // started.
        EXPECT_EQ(r.sandbox_exit, 125) << r.describe();
        EXPECT_TRUE(contains(r.sandbox_stderr, c.message)) << r.sandbox_stderr;
        EXPECT_FALSE(r.restarted);
        EXPECT_EQ(r.drop_caches, "");
    }
}

// SIGTERM to the launcher ends the sandbox, keeps the capture and says so.
TEST(Sandbox, SigtermStopsTheSandbox)
{
    // This test runs the launcher directly rather than through run_device, so it can signal the
    // launcher's own process.
    char dir[] = "/tmp/e2e-term.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string out = std::string(dir) + "/output", err = std::string(dir) + "/stderr";
    std::string probe_dir = SANDBOX_PROBE_BIN;
    // The probe's directory is bound read-only so that the program can be found inside the
    // sandbox.
    probe_dir = probe_dir.substr(0, probe_dir.rfind('/'));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // In the child, stderr is redirected to the file the parent checks once the launcher has
        // ended; exit 127 is reached only if execl fails.
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        execl(SANDBOX_BIN, SANDBOX_BIN, "--ro-bind", probe_dir.c_str(), "--output", out.c_str(),
              "--timeout", "60", "--", SANDBOX_PROBE_BIN, "hang", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Waits at most 1000 × 10 ms = 10 s for the probe's "hanging" line, so the signal arrives only
    // while the program is running.
    for (int i = 0; i < 1000 && read_file(out).empty(); ++i)
        usleep(10000);
    EXPECT_EQ(read_file(out), "hanging\n");
    kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    // 128 + SIGTERM is 143: the launcher exits normally with that code rather than being killed by
    // the signal.
    EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM);
    EXPECT_EQ(read_file(err), "sandbox: stopped by signal 15\n");
    // Cleans up the temporary folder by hand, since it is not a harness scratch folder.
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir);
}

TEST(PauseLog, LogsEachReplacedFunctionInMicroseconds)
{
    RunResult r = run_device(probe({"pauses"}));
    ASSERT_EQ(r.sandbox_status, "exited 0") << r.describe();
    EXPECT_EQ(pause_lines(r), (std::vector<std::string>{"sleep 2000000", "usleep 1500", "nanosleep 2500",
                                                        "clock_nanosleep 1000000"}));
    // pause_seconds turns the logged microseconds into seconds: 2000000 becomes 2.0 and 1500
    // becomes 0.0015.
    EXPECT_EQ(pause_seconds(r), (std::vector<double>{2.0, 0.0015, 0.0025, 1.0}));
}

TEST(Starter, ReadsValuesAndJudgesTheOutcome)
{
    struct Case {
        std::string name;
        std::vector<std::string> sent;
        RunOptions::Reader reader;
        int close_after;
        std::vector<int32_t> values;
        bool eof;
        int exit;
        std::string last_line;  // the starter's line before "starter: command exit"
    };
    using R = RunOptions::Reader;
    // Outcome -1 gives starter exit 0, -2 gives exit 1, and a missing outcome gives exit 2; with
    // CloseAfter 2 the reader keeps only 10 and 20 and never sees end of file.
    const Case cases[] = {
        {"success", {"10", "55", "100", "-1"}, R::ReadAll, 0, {10, 55, 100, -1}, true, 0,
         "outcome -1 (success)"},
        {"failure", {"10", "-2"}, R::ReadAll, 0, {10, -2}, true, 1, "outcome -2 (failure)"},
        {"only the outcome", {"-1"}, R::ReadAll, 0, {-1}, true, 0, "outcome -1 (success)"},
        {"no outcome", {"10", "20"}, R::ReadAll, 0, {10, 20}, true, 2, "no outcome"},
        {"reader goes away", {"10", "20", "30", "-1"}, R::CloseAfter, 2, {10, 20}, false, 2,
         "no outcome"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The probe's "fifo" mode takes the channel argument "{fifo}" and then the values to send,
        // in order.
        std::vector<std::string> args = {"fifo", "{fifo}"};
        args.insert(args.end(), c.sent.begin(), c.sent.end());
        RunOptions o = probe(args);
        o.reader = c.reader;
        o.close_after = c.close_after;
        RunResult r = run_device(o);
        EXPECT_TRUE(r.restarted) << r.describe();
        EXPECT_EQ(r.values, c.values);
        EXPECT_EQ(r.eof, c.eof);
        EXPECT_EQ(r.starter_exit, c.exit);
        std::vector<std::string> l = lines(r.starter_output);
        ASSERT_GE(l.size(), 2u) << r.starter_output;
        // The line before the final "command exit" is the starter's verdict; the starter's exit
        // codes above are judged separately from the probe's own exit 0.
        EXPECT_EQ(l[l.size() - 2], c.last_line);
        EXPECT_EQ(l.back(), "starter: command exit 0");
        // The first line is checked only when at least one progress value comes before the
        // outcome.
        if (c.values.size() > 1) {
            EXPECT_EQ(l[0], "progress " + std::to_string(c.values[0]));
        }
    }
}

TEST(Starter, ChannelThatIsNeverReadMissingOrAFile)
{
    const std::vector<std::string> args = {"fifo", "{fifo}", "10", "-1"};
    {
        SCOPED_TRACE("no reader: the writer waits in its open until the time-out");
        RunOptions o = probe(args);
        // With no reader the probe's open of the FIFO blocks, so only the 1 s time-out ends the
        // run, and the starter reports the command exit 124.
        o.reader = RunOptions::Reader::NeverOpen;
        o.timeout_s = 1;
        RunResult r = run_device(o);
        EXPECT_EQ(r.sandbox_status, "timed out after 1 s") << r.describe();
        EXPECT_TRUE(r.values.empty());
        EXPECT_EQ(r.starter_exit, 2);
        EXPECT_TRUE(contains(r.starter_output, "starter: command exit 124"));
    }
    {
        SCOPED_TRACE("missing channel: the starter does not hang");
        RunOptions o = probe(args);
        o.channel_missing = true;
        RunResult r = run_device(o);
        // The probe exits 1 after its open of the channel fails, and the starter, having read
        // nothing, exits 2 instead of hanging.
        EXPECT_EQ(r.sandbox_status, "exited 1") << r.describe();
        EXPECT_TRUE(contains(r.output, "open fifo: No such file or directory"));
        EXPECT_EQ(r.starter_exit, 2);
    }
    {
        SCOPED_TRACE("regular file: the values land in it");
        RunOptions o = probe(args);
        o.channel_regular_file = true;
        RunResult r = run_device(o);
        EXPECT_TRUE(r.restarted) << r.describe();
        // A regular file takes the raw values, 8 bytes for 10 and -1; nothing reads them as a
        // channel, so the starter still has no outcome and exits 2.
        EXPECT_EQ(r.channel_file, le_bytes({10, -1}));
        EXPECT_EQ(r.starter_exit, 2);
    }
}
