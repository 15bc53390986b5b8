// set_local_version rewriting the version record on power_cut_fs, the
// power-cut model of the flash file system: whatever operation a cut
// follows, the record is still readable, and once the call returns the new
// version survives a cut. Fails while the record is rewritten in place
// (truncated, then written, never flushed).
#include "image_extra_seam.h"
#include "power_cut_check.h"
#include "power_cut_fs_process.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace powercut;
using testutil::TempDir;

namespace
{

const std::string kRecord = "[block_0_attribute]\nblock_0_version = 16\nblock_0_path = /dev/mtd0\n\n"
                            "[block_1_attribute]\nblock_1_version = 8\nblock_1_path = /dev/mtd1\n\n";

const IniKeys kKeys = {{"block_0_attribute", {"block_0_version", "block_0_path"}},
                       {"block_1_attribute", {"block_1_version", "block_1_path"}}};

struct RecordOnModel {
    TempDir tmp;
    std::string record;
    std::vector<Cut> cuts;

    // Runs set_local_version(block, version) on a model holding kRecord.
    int set(int32_t block, int32_t version)
    {
        const std::string fixture = tmp / "fixture";
        mkdir(fixture.c_str(), 0755);
        testutil::write_file(fixture + "/image_version.ini", kRecord);
        testutil::PowerCutFsProcess model(tmp.path(), fixture, tmp / "trace");
        record = model.mount() + "/image_version.ini";
        version_record_path = record.c_str();
        testutil::CaptureOutput capture;
        const int rc = set_local_version(block, version);
        capture.stop();
        version_record_path = "/mnt/mtd/image_version.ini";
        model.stop();
        cuts = parse_trace(testutil::read_file(model.trace()));
        return rc;
    }
};

TEST(VersionRecordPowerCut, RecordIsReadableAtEveryCutAndDurableAfterwards)
{
    RecordOnModel m;
    ASSERT_EQ(0, m.set(1, 42));
    EXPECT_EQ("", describe(check_version_record(m.cuts, "image_version.ini", "image_version.ini.bak", kKeys)));
    EXPECT_EQ("", describe(check_unlisted(m.cuts, {PathChange{"image_version.ini", std::nullopt, std::nullopt}})));
    const std::map<std::string, Node> &durable = m.cuts.back().durable;
    ASSERT_TRUE(durable.count("image_version.ini"));
    const std::string &text = durable.at("image_version.ini").data;
    EXPECT_TRUE(ini_readable(text, kKeys)) << text;
    EXPECT_NE(std::string::npos, text.find("= 42\n")) << text;
}

} // namespace
