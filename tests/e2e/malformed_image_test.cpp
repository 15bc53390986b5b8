// Every malformed image of the corpus is refused before the device is
// touched, and the run still restarts the device.
#include "device_run.h"
#include "scenario.h"
#include "image_builder.h"
#include "malformed_images.h"

#include <gtest/gtest.h>

namespace e2e
{
namespace
{

class MalformedOnDevice : public ::testing::TestWithParam<corpus::Malformed>
{
};

TEST_P(MalformedOnDevice, TouchesNothingAndRestarts)
{
    // two blocks that would change the device if anything were applied
    imgbuild::Image image;
    image.blocks = {imgbuild::flash("/dev/mtd0", imgbuild::Bytes(0x10000, 0x00)),
                    imgbuild::files("set", {imgbuild::FileItem{"/mnt/mtd/first", FILE_ENTRY_WRITE, {'x'}},
                                            imgbuild::FileItem{"/mnt/mtd/keep", FILE_ENTRY_REMOVE}})};
    GetParam().spoil(image);

    RunOptions o;
    o.image = imgbuild::build(image);
    o.flash = {partition("mtd0", 0x40000)};
    o.mtd_fixture["keep"] = "kept";
    RunResult r = run_device(o);

    ASSERT_TRUE(r.restarted) << r.describe();
    EXPECT_EQ((std::vector<int32_t>{-2}), r.values);
    EXPECT_TRUE(contains(r.output, GetParam().message)) << r.output;
    EXPECT_TRUE(contains(r.console, "error of pf_image_updat \n"));
    EXPECT_FALSE(contains(r.output, "want to"));
    EXPECT_FALSE(contains(r.output, "update_rom"));
    EXPECT_TRUE(contains(r.flash_stats, " erases=0 ")) << r.flash_stats;
    EXPECT_TRUE(contains(r.flash_stats, " writes=0 ")) << r.flash_stats;
    EXPECT_EQ("kept", r.mnt_file("mtd/keep").value_or("<absent>"));
    EXPECT_FALSE(r.mnt_file("mtd/first"));
}

INSTANTIATE_TEST_SUITE_P(Corpus, MalformedOnDevice, ::testing::ValuesIn(corpus::malformed_images()),
                         [](const ::testing::TestParamInfo<corpus::Malformed> &param) { return param.param.name; });

} // namespace
} // namespace e2e
