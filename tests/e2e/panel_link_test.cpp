// The restart phase's reboot requests on the panel ports, end to end. A
// missing port is a row of the fault matrix.
#include "device_run.h"
#include "scenario.h"
#include "image_builder.h"

#include <gtest/gtest.h>

namespace e2e
{
namespace
{

RunOptions empty_image_run()
{
    imgbuild::Image image;
    image.end_marker = false;
    RunOptions o;
    o.image = imgbuild::build(image);
    // A pseudo-terminal hands the frames over only when the simulator reads
    // them, and the next open of the port flushes what is still unread. Keep
    // every pause at least as long as the 50 ms a frame gets on the device,
    // so a loaded machine does not lose frames a real line would deliver.
    o.env = {"PAUSE_FLOOR_US=50000"};
    return o;
}

TEST(PanelLink, BothPortsGetTheirHundredFrames)
{
    RunResult r = run_device(empty_image_run());
    ASSERT_TRUE(r.restarted) << r.describe();
    for (int port : {2, 3}) {
        const PortReport &p = r.panel.at(port);
        EXPECT_EQ(100, p.frames) << port;
        EXPECT_EQ(0, p.bad) << port;
        EXPECT_EQ(400, p.bytes) << port;
        EXPECT_EQ("100", p.fields.at("reboot")) << port;
        // the line the requests leave behind: 57600 8N1, raw, VMIN 7, VTIME 0
        const std::map<std::string, long> expected = {
            {"ispeed", 57600}, {"ospeed", 57600}, {"csize", 8}, {"parenb", 0}, {"cstopb", 0}, {"inpck", 0},
            {"ixon", 0},       {"ixoff", 0},      {"icrnl", 0}, {"opost", 0},  {"icanon", 0}, {"echo", 0},
            {"isig", 0},       {"iexten", 0},     {"vmin", 7},  {"vtime", 0}};
        for (const auto &[key, value] : expected)
            EXPECT_EQ(value, p.termios.at(key)) << "port " << port << " " << key;
    }
    EXPECT_TRUE(contains(console_without_figures(r.console), restart_console()));
    // what each request prints: the opener's lines, ten times per port
    EXPECT_EQ(10,
              count_of(r.output, "entering open /dev/ttyAMA2\nopen successful\nenter set parity\nenter set speed\n"))
        << r.output;
    EXPECT_EQ(10,
              count_of(r.output, "entering open /dev/ttyAMA3\nopen successful\nenter set parity\nenter set speed\n"));
    EXPECT_FALSE(contains(r.output, "error dev"));
    EXPECT_EQ(expected_pauses({2}), pause_seconds(r));
}

} // namespace
} // namespace e2e
