// The simulated device with redundant slots (slots_device.h).
#include "slots_device.h"

#include <cstdio>
#include <filesystem>

namespace e2e
{

namespace fs = std::filesystem;

// Runs the command through popen and collects all of its standard output in 4096-byte chunks, with
// stderr discarded; returns "" when popen fails or the command exits non-zero, so output from a
// failed run is dropped.
std::string fw_printenv(const std::string &config)
{
    const std::string cmd = "fw_printenv -c " + config + " 2>/dev/null";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    return pclose(p) == 0 ? out : "";
}

std::string printenv(const std::string &dir, const Bytes &copy1, const Bytes &copy2)
{
    // create_directories succeeds when the folder exists, so callers may reuse one dir; each call
    // overwrites the previous copies.
    fs::create_directories(dir);
    write_file(dir + "/env1", std::string(copy1.begin(), copy1.end()));
    write_file(dir + "/env2", std::string(copy2.begin(), copy2.end()));
    // Same layout as kEnvConfig, an 8 KiB environment at offset 0 of a 64 KiB sector, but pointing
    // at the host files.
    write_file(dir + "/fw_env.config", dir + "/env1 0x0 0x2000 0x10000 1\n" + dir + "/env2 0x0 0x2000 0x10000 1\n");
    return fw_printenv(dir + "/fw_env.config");
}

SlotRun Slots::run(const Bytes &image, const Device &d)
{
    // Each run gets its own numbered folder, so several runs in one test keep separate files.
    const std::string here = folder_ / std::to_string(runs_++);
    fs::create_directories(here);
    write_file(here + "/cmdline", d.cmdline);
    write_file(here + "/env1", std::string(d.env1.begin(), d.env1.end()));
    write_file(here + "/env2", std::string(d.env2.begin(), d.env2.end()));
    RunOptions o;
    o.image = image;
    for (const std::string &m : d.members)
        o.flash.push_back(partition(m, d.member_size));
    o.flash.push_back(partition("mtd9", 2 * kEraseBlock));
    o.flash.push_back(partition("env1", kEraseBlock));
    o.flash.push_back(partition("env2", kEraseBlock));
    // The env partitions start from the files just written.
    o.flash_init = {{"env1", here + "/env1"}, {"env2", here + "/env2"}};
    o.flash_control = d.flash_control;
    if (d.conf_is_dir)
        o.plants.push_back({"/etc/image_updater/slots.conf", 'd', "", 0755});
    else if (!d.slots_conf.empty())
        o.plants.push_back({"/etc/image_updater/slots.conf", 'f', d.slots_conf});
    if (!d.env_config.empty())
        o.plants.push_back({"/etc/fw_env.config", 'f', d.env_config});
    o.sandbox_args = {"--ro-bind", here + "/cmdline:/proc/cmdline"};
    // Runs last, so it can override anything set above.
    if (d.tweak)
        d.tweak(o);
    SlotRun s{run_device(o), here, ""};
    s.env_after = printenv(here + "/after", s.r.flash.at("env1"), s.r.flash.at("env2"));
    return s;
}

SlotRun Slots::run(const imgbuild::Image &image, const Device &d)
{
    return run(imgbuild::build(image), d);
}

} // namespace e2e
