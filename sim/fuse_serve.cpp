/*
 * Runs the FUSE life cycle in a fixed order: build the arguments, create the instance, install
 * signal handlers, mount, loop, then tear down in reverse. Each failure undoes only the steps that
 * already succeeded before returning false.
 */
#include "fuse_serve.h"

#include <cstdio>

namespace sim
{

bool serve_fuse(const char *program, const std::string &mountdir, const fuse_operations &ops, const std::string &banner,
                int *loop_result)
{
    // The program name serves as argv[0] and as both fsname and subtype, so the mount is listed as
    // type fuse.PROGRAM.
    const std::string options = std::string("allow_other,fsname=") + program + ",subtype=" + program;
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    if (fuse_opt_add_arg(&args, program) != 0 || fuse_opt_add_arg(&args, "-o") != 0 ||
        fuse_opt_add_arg(&args, options.c_str()) != 0) {
        std::fprintf(stderr, "%s: out of memory\n", program);
        return false;
    }
    fuse *f = fuse_new(&args, &ops, sizeof ops, nullptr);
    // fuse_new has already parsed the arguments, so they are freed here on both paths.
    fuse_opt_free_args(&args);
    if (!f) {
        std::fprintf(stderr, "%s: cannot set up the FUSE file system\n", program);
        return false;
    }
    fuse_session *se = fuse_get_session(f);
    if (fuse_set_signal_handlers(se) != 0) {
        std::fprintf(stderr, "%s: cannot install signal handlers\n", program);
        fuse_destroy(f);
        return false;
    }
    if (fuse_mount(f, mountdir.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot mount on %s\n", program, mountdir.c_str());
        // Undo in reverse order: handlers first, then the instance.
        fuse_remove_signal_handlers(se);
        fuse_destroy(f);
        return false;
    }
    std::fprintf(stderr, "%s\n", banner.c_str());
    *loop_result = fuse_loop(f);
    fuse_remove_signal_handlers(se);
    fuse_unmount(f);
    fuse_destroy(f);
    return true;
}

} // namespace sim
