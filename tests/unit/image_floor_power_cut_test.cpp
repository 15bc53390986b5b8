// raise_image_floor on power_cut_fs, the power-cut model of the flash file
// system: whatever operation a cut follows, the floor holds its old value or
// the new one, readable, and once the call returns the new one survives a
// cut.
#ifdef UPDATER_SIGNATURES

#include "image_acceptance.h"
#include "power_cut_check.h"
#include "power_cut_fs_process.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

using testutil::CaptureOutput;
using testutil::TempDir;

namespace
{

// A cut at any operation of the raise leaves the old floor or the new one,
// readable; afterwards the new one is durable.
TEST(RaiseFloorPowerCut, LeavesTheOldOrTheNewFloor)
{
    using namespace powercut;
    for (const std::optional<std::string> &before : {std::optional<std::string>("5\n"), std::optional<std::string>()}) {
        SCOPED_TRACE(before ? "floor 5 raised to 9" : "no floor, raised to 9");
        TempDir tmp;
        const std::string fixture = tmp / "fixture";
        ASSERT_EQ(0, mkdir(fixture.c_str(), 0755));
        if (before)
            testutil::write_file(fixture + "/image_floor", *before);
        testutil::PowerCutFsProcess model(tmp.path(), fixture, tmp / "trace");
        const std::string path = model.mount() + "/image_floor";
        CaptureOutput capture;
        const int rc = raise_image_floor(path.c_str(), 9);
        capture.stop();
        model.stop();
        ASSERT_EQ(1, rc) << capture.all();
        std::vector<Cut> cuts = parse_trace(testutil::read_file(model.trace()));
        const std::vector<PathChange> changes = {PathChange{
            "image_floor", before ? std::optional<Node>(file(*before, 0644)) : std::nullopt, file("9\n", 0644)}};
        EXPECT_EQ("", describe(check_paths(cuts, changes)));
        EXPECT_EQ("", describe(check_unlisted(cuts, changes)));
        EXPECT_EQ("", describe(check_final_durable(cuts, changes)));
    }
}

} // namespace

#endif
