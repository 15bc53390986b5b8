// The device's starter script (scripts/image-update) on the simulated device,
// under dash and under busybox ash with busybox's own tools (as on the
// board): it creates the FIFO, starts the updater, prints a line per
// progress value and the outcome, leaves the restart to the updater, and
// ends with a status of its own when the updater cannot be started, dies
// before it opens the FIFO or before it sends an outcome, or the setup fails.
#include "device_run.h"
#include "image_builder.h"
#include "scenario.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <tuple>

namespace e2e
{
namespace
{

const std::string kScript = std::string(SOURCE_DIR) + "/scripts/image-update";
const std::string kScriptDir = kScript.substr(0, kScript.rfind('/'));

enum class Shell { Dash, Ash };

std::string shell_name(Shell sh)
{
    return sh == Shell::Dash ? "dash" : "ash";
}

// How the device's shell runs the script.
std::string shell_command(Shell sh)
{
    return sh == Shell::Dash ? "dash" : "busybox ash";
}

imgbuild::Bytes flash_image(uint32_t len)
{
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", imgbuild::pattern(len, 5))};
    return imgbuild::build(image);
}

imgbuild::Bytes failing_image()
{
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", imgbuild::pattern(kEraseBlock, 5))};
    image.table_len = 100; // not a whole number of descriptors
    return imgbuild::build(image);
}

// Two flash blocks of one erase block each: the updater pauses a second
// between them, after the first one's progress values.
imgbuild::Bytes two_block_image()
{
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", imgbuild::pattern(kEraseBlock, 6)),
                    imgbuild::flash("/dev/mtd0", imgbuild::pattern(kEraseBlock, 7), 2 * kEraseBlock)};
    return imgbuild::build(image);
}

// Shell functions for a row's killer, which runs beside the script: the
// updater's process killed with SIGKILL once the pause log (every sleep of
// the device's programs, written before the sleep) holds LINE N times. The
// device's /proc is its sandbox's: a process's own PID on the device is the
// last of its NSpid line.
const char *kKillHelper = R"sh(kill_updater_at() {  # kill_updater_at N LINE
    until n=$(grep -cx "$2" "$PAUSE_LOG" 2>/dev/null); [ "${n:-0}" -ge "$1" ]; do :; done
    for p in /proc/[0-9]*; do
        { read -r comm <"$p/comm"; } 2>/dev/null && [ "$comm" = image_updater ] &&
            kill -9 "$(sed -n 's/^NSpid:.*[^0-9]\([0-9][0-9]*\)$/\1/p' "$p/status")"
    done
}
)sh";

struct Row {
    const char *name;
    imgbuild::Bytes image;
    std::string setup;  // shell lines before the script (environment, stand-ins)
    std::string killer; // shell lines run beside the script, waited for after it
    int pause_scale;
    int status;           // the script's exit status
    bool restarts;        // the updater restarts the device after the script
    std::string expected; // the script's lines; {image} is the image's path
    std::string console_has, console_lacks;
};

std::vector<Row> rows()
{
    const std::string applying = "image-update: applying {image}\n";
    const std::string killed = "image-update: the updater ended without an outcome\n"
                               "image-update: the updater was killed by signal 9 (KILL)\n";
    return {
        {"success", flash_image(0x30000), "", "", 1000, 0, true,
         applying + "image-update: progress 40%\nimage-update: progress 70%\nimage-update: progress 100%\n"
                    "image-update: progress 100%\nimage-update: update succeeded\n"
                    "image-update: the updater restarts the board\n",
         "do uart reboot after 15s", ""},
        {"failure", failing_image(), "", "", 1000, 1, true,
         applying + "image-update: update failed\nimage-update: the updater restarts the board\n",
         "do uart reboot after 15s", ""},
        {"updater_missing", flash_image(kEraseBlock), "export IMAGE_UPDATER=/nonexistent/image_updater\n", "", 1000, 3,
         false, "image-update: no updater at /nonexistent/image_updater\n", "", "input argv"},
        // a program that is there but cannot be run: its interpreter is missing
        {"updater_cannot_run", flash_image(kEraseBlock),
         "printf '#!/nonexistent/interpreter\\n' >/tmp/image_updater\nchmod 755 /tmp/image_updater\n"
         "export IMAGE_UPDATER=/tmp/image_updater\n",
         "", 1000, 3, false, applying + "image-update: cannot start /tmp/image_updater (status 127)\n", "",
         "input argv"},
        // the script's folder is a read-only bind on the device
        {"log_unwritable", flash_image(kEraseBlock), "export IMAGE_UPDATER_LOG=" + kScriptDir + "/updater.log\n", "",
         1000, 3, false, "image-update: cannot write the updater's log " + kScriptDir + "/updater.log\n", "",
         "input argv"},
        // real pauses: killed in the five-second sleep before the FIFO's open
        {"killed_before_fifo", flash_image(kEraseBlock), "", "kill_updater_at 1 'sleep 5000000'\n", 1, 2, false,
         applying + killed, "input argv", "open  ok"},
        // real pauses: killed in the second's sleep after the first block
        {"killed_mid_run", two_block_image(), "", "kill_updater_at 2 'sleep 1000000'\n", 1, 2, false,
         applying + "image-update: progress 55%\nimage-update: progress 55%\n" + killed, "open  ok", "do uart reboot"},
        {"no_temporary_folder", flash_image(kEraseBlock), "export TMPDIR=/nonexistent\n", "", 1000, 4, false,
         "image-update: cannot create a folder under /nonexistent\n", "", "input argv"},
        // a mkfifo that refuses, first on the PATH
        {"fifo_not_creatable", flash_image(kEraseBlock),
         "mkdir /tmp/refuse\nprintf '#!/bin/sh\\necho \"mkfifo: refused\" >&2\\nexit 1\\n' >/tmp/refuse/mkfifo\n"
         "chmod 755 /tmp/refuse/mkfifo\nPATH=/tmp/refuse:$PATH\n",
         "", 1000, 4, false, "image-update: cannot create /tmp/image-update.XXXXXX/progress\n", "", "input argv"},
    };
}

// The device's shell: (ash: busybox's tools first on the PATH,) the row's
// setup, the killer, the script; then its status and every process still
// there but the sandbox's own and this shell (/proc/self/stat read by the
// shell itself). A run that restarts the device waits for the updater's
// restart, as the device's own processes do.
RunOptions script_run(const Row &row, Shell sh)
{
    std::string text;
    if (sh == Shell::Ash)
        text += "mkdir /tmp/busybox && busybox --install -s /tmp/busybox || exit 125\nPATH=/tmp/busybox:$PATH\n";
    text += row.setup;
    if (!row.killer.empty())
        text += std::string(kKillHelper) + "(\n" + row.killer + ") &\nkiller=$!\n";
    text += shell_command(sh) + " \"$0\" \"$1\"\nstatus=$?\n";
    if (!row.killer.empty())
        text += "wait $killer\n";
    text += "echo \"image-update exit $status\"\n"
            "read -r me rest </proc/self/stat\n"
            "for p in /proc/[0-9]*; do\n"
            "    { read -r comm <\"$p/comm\"; } 2>/dev/null || continue\n"
            "    [ \"${p#/proc/}\" = \"$me\" ] || [ \"$comm\" = updater_sandbox ] ||\n"
            "        echo \"left running: $comm\"\n"
            "done\n"
            "[ $status -le 1 ] || exit 0\n"
            "mkfifo /tmp/hold; read x </tmp/hold\n";

    RunOptions o;
    o.image = row.image;
    o.program = "/bin/sh";
    o.argv_override = std::vector<std::string>{"-c", text, kScript, "{image}"};
    o.reader = RunOptions::Reader::NeverOpen; // the script reads its own FIFO
    o.env = {std::string("IMAGE_UPDATER=") + UPDATER_BIN};
    const std::string updater_dir = std::string(UPDATER_BIN).substr(0, std::string(UPDATER_BIN).rfind('/'));
    o.sandbox_args = {"--ro-bind", kScriptDir, "--ro-bind", updater_dir};
    o.flash = {partition("mtd0", 4 * kEraseBlock)};
    o.pause_scale = row.pause_scale;
    // a run that ends without the restart must end at once: a short time-out
    o.timeout_s = row.restarts ? 60 : 20;
    return o;
}

// The script's own lines, apart from the updater's output and the shell's
// messages around them, with the temporary folder's name made fixed.
std::string script_lines(const RunResult &r)
{
    static const std::regex folder("image-update\\.[A-Za-z0-9]{6}");
    std::string text;
    for (const std::string &line : lines(r.output))
        if (line.rfind("image-update: ", 0) == 0)
            text += std::regex_replace(line, folder, "image-update.XXXXXX") + "\n";
    return text;
}

// The value of the device shell's "image-update exit N" line, or -1.
int script_status(const RunResult &r)
{
    for (const std::string &line : lines(r.output))
        if (line.rfind("image-update exit ", 0) == 0)
            return atoi(line.c_str() + 18);
    return -1;
}

std::string replace_image(std::string text, const std::string &image)
{
    for (size_t k = text.find("{image}"); k != std::string::npos; k = text.find("{image}", k + image.size()))
        text.replace(k, 7, image);
    return text;
}

using RowParam = std::tuple<Shell, size_t>;

class StarterScriptRun : public ::testing::TestWithParam<RowParam>
{
};

TEST_P(StarterScriptRun, EndsWithItsStatusAndLines)
{
    const Shell sh = std::get<0>(GetParam());
    const Row row = rows().at(std::get<1>(GetParam()));
    RunResult r = run_device(script_run(row, sh));
    // the run ends: through the updater's restart, or with the device's shell
    if (row.restarts) {
        ASSERT_TRUE(r.restarted) << r.describe();
    } else {
        ASSERT_EQ("exited 0", r.sandbox_status) << r.describe();
    }
    EXPECT_EQ(row.status, script_status(r)) << r.output;
    EXPECT_EQ(replace_image(row.expected, r.dir + "/io/image.bin"), script_lines(r)) << r.output;
    if (!row.console_has.empty()) {
        EXPECT_TRUE(contains(r.console, row.console_has)) << r.console;
    }
    if (!row.console_lacks.empty()) {
        EXPECT_FALSE(contains(r.console, row.console_lacks)) << r.console;
    }
    // nothing the script started is left behind, waiting on the FIFO or else;
    // after an outcome the updater runs on to its restart
    if (row.restarts) {
        EXPECT_TRUE(contains(r.output, "left running: image_updater\n")) << r.output;
    } else {
        EXPECT_FALSE(contains(r.output, "left running: ")) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(starter, StarterScriptRun,
                         ::testing::Combine(::testing::Values(Shell::Dash, Shell::Ash),
                                            ::testing::Range<size_t>(0, rows().size())),
                         [](const ::testing::TestParamInfo<RowParam> &p) {
                             return shell_name(std::get<0>(p.param)) + "_" + rows().at(std::get<1>(p.param)).name;
                         });

// Usage errors never start an updater (a harmless one stands in anyway).
class StarterScriptUsage : public ::testing::TestWithParam<Shell>
{
};

TEST_P(StarterScriptUsage, UsageAndHelp)
{
    struct Case {
        std::string args;
        int status;
        const char *out; // in its standard output
    };
    for (const Case &c : {Case{"--help", 0, "usage: image-update IMAGE"}, Case{"", 64, ""}, Case{"a b", 64, ""},
                          Case{"/nonexistent/image.bin", 64, ""}}) {
        std::string command =
            "IMAGE_UPDATER=/bin/true " + shell_command(GetParam()) + " " + kScript + " " + c.args + " 2>/dev/null";
        FILE *p = popen(command.c_str(), "r");
        ASSERT_NE(nullptr, p);
        std::string out;
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        int status = pclose(p);
        ASSERT_TRUE(WIFEXITED(status)) << c.args;
        EXPECT_EQ(c.status, WEXITSTATUS(status)) << c.args;
        EXPECT_TRUE(contains(out, c.out)) << c.args << ": " << out;
    }
}

INSTANTIATE_TEST_SUITE_P(starter, StarterScriptUsage, ::testing::Values(Shell::Dash, Shell::Ash),
                         [](const ::testing::TestParamInfo<Shell> &p) { return shell_name(p.param); });

} // namespace
} // namespace e2e
