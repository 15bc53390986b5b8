// The device's starter script (scripts/image-update) on the simulated device:
// it creates the FIFO, starts the updater, prints a line per progress value
// and the outcome, and leaves the restart to the updater.
#include "device_run.h"
#include "image_builder.h"
#include "scenario.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

namespace e2e
{
namespace
{

const std::string kScript = std::string(SOURCE_DIR) + "/scripts/image-update";

imgbuild::Image flash_image(uint32_t len)
{
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", imgbuild::pattern(len, 5))};
    return image;
}

RunOptions script_run(const imgbuild::Bytes &image)
{
    RunOptions o;
    o.image = image;
    // The script ends after the outcome and leaves the updater running; the
    // shell around it stays, as the device's own processes do, until the
    // updater's restart ends the device.
    o.program = "/bin/sh";
    o.argv_override = std::vector<std::string>{
        "-c", "sh \"$0\" \"$1\"; echo \"image-update exit $?\"; mkfifo /tmp/hold; read x </tmp/hold", kScript,
        "{image}"};
    o.sandbox_args = {"--ro-bind", kScript.substr(0, kScript.rfind('/'))};
    o.reader = RunOptions::Reader::NeverOpen; // the script reads its own FIFO
    o.env = {std::string("IMAGE_UPDATER=") + UPDATER_BIN};
    o.sandbox_args.push_back("--ro-bind");
    o.sandbox_args.push_back(std::string(UPDATER_BIN).substr(0, std::string(UPDATER_BIN).rfind('/')));
    o.flash = {partition("mtd0", 0x40000)};
    return o;
}

// The script's own lines, apart from the updater's output around them.
std::string script_lines(const RunResult &r)
{
    std::string text;
    for (const std::string &line : lines(r.output))
        if (line.rfind("image-update", 0) == 0)
            text += line + "\n";
    return text;
}

TEST(StarterScript, ShowsProgressAndSuccessThenTheUpdaterRestarts)
{
    RunResult r = run_device(script_run(imgbuild::build(flash_image(0x30000))));
    ASSERT_TRUE(r.restarted) << r.describe();
    std::string expected = "image-update: applying " + r.dir + "/io/image.bin\n";
    for (int percent : {40, 70, 100, 100})
        expected += "image-update: progress " + std::to_string(percent) + "%\n";
    expected += "image-update: update succeeded\nimage-update: the updater restarts the board\n"
                "image-update exit 0\n";
    EXPECT_EQ(expected, script_lines(r)) << r.output;
    EXPECT_TRUE(contains(r.console, "do uart reboot after 15s")) << r.console;
}

TEST(StarterScript, ReportsAFailedUpdate)
{
    imgbuild::Image image = flash_image(0x10000);
    image.table_len = 100; // not a whole number of descriptors
    RunResult r = run_device(script_run(imgbuild::build(image)));
    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ("image-update: applying " + r.dir +
                  "/io/image.bin\nimage-update: update failed\n"
                  "image-update: the updater restarts the board\nimage-update exit 1\n",
              script_lines(r))
        << r.output;
}

// Usage errors never start an updater (a harmless one stands in anyway).
TEST(StarterScript, UsageAndHelp)
{
    struct Case {
        std::string args;
        int status;
        const char *out; // in its standard output
    };
    for (const Case &c : {Case{"--help", 0, "usage: image-update IMAGE"}, Case{"", 64, ""}, Case{"a b", 64, ""},
                          Case{"/nonexistent/image.bin", 64, ""}}) {
        std::string command = "IMAGE_UPDATER=/bin/true sh " + kScript + " " + c.args + " 2>/dev/null";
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

} // namespace
} // namespace e2e
