// The sandbox's command line: options into g_cfg, host paths resolved and
// checked before anything is started.
#include "options.h"

#include "config.h"
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace sandbox
{

namespace
{

void print_usage(FILE *to)
{
    fprintf(to, "usage: updater_sandbox [options] -- PROGRAM [ARGS...]\n"
                "  --bind SRC[:DST]      bind host SRC at DST (default SRC), writable\n"
                "  --ro-bind SRC[:DST]   the same, read-only\n"
                "  --dev NAME=HOSTPATH   bind HOSTPATH at /dev/NAME\n"
                "  --console FILE        /dev/console is a raw pseudo-terminal captured to FILE\n"
                "  --no-console          no /dev/console (default: /dev/null)\n"
                "  --output FILE         stdout and stderr on one raw pseudo-terminal, captured\n"
                "  --stderr FILE         stderr on its own pseudo-terminal, captured\n"
                "  --drop-caches FILE    host file bound at /proc/sys/vm/drop_caches\n"
                "  --mtd-fixture DIR     copy DIR into /mnt/mtd before the run\n"
                "  --mnt-out DIR         copy /mnt out to DIR after the run\n"
                "  --mtd-readonly        /mnt/mtd read-only\n"
                "  --mtd-size BYTES      size limit of the /mnt file system\n"
                "  --device-key PATH     host file bound read-only at /etc/image_updater/ed25519.pub\n"
                "                        (a directory there: a key that cannot be read); without\n"
                "                        it there is no /etc/image_updater, whatever the host has\n"
                "  --pause-log FILE      preload the pause library, log pauses to FILE\n"
                "  --pause-lib PATH      pause library (default: libpause_log.so beside us)\n"
                "  --pause-scale N       divide pauses by N (PAUSE_SCALE)\n"
                "  --cwd DIR             working directory inside (default /)\n"
                "  --timeout SECONDS     kill the sandbox after this long (default 120, 0: never)\n"
                "  --env NAME=VALUE      extra environment for the program\n"
                "  --help                this text\n"
                "exit status: 0 restarted, 3 exited, 4 killed by a signal, 124 timed out,\n"
                "2 usage error, 125 setup error, 128+N stopped by signal N\n");
}

// The options whose host paths are resolved once the whole line is read.
struct PendingPaths {
    std::string drop, fixture, mnt_out, pause_lib, pause_log, device_key;
    std::optional<std::string> asan_env;
};

// Walks the command line; `need` takes an option's value.
struct ArgReader {
    int argc;
    char **argv;
    int i = 1;

    std::string need(const char *opt)
    {
        if (i + 1 >= argc)
            usage_error("%s needs a value", opt);
        return argv[++i];
    }
};

void parse_bind(const std::string &arg, bool ro)
{
    std::string src = arg, dst;
    size_t k = arg.find(':', 1);
    if (k != std::string::npos) {
        src = arg.substr(0, k);
        dst = arg.substr(k + 1);
    }
    BindSpec b;
    b.src = resolve_host(src, "bind source");
    b.dst = normalise_abs(dst.empty() ? b.src : dst);
    if (b.dst.empty() || b.dst == "/")
        usage_error("bind destination must be an absolute path below /: %s", arg.c_str());
    b.ro = ro;
    g_cfg.binds.push_back(b);
}

void parse_dev(const std::string &v)
{
    size_t k = v.find('=');
    if (k == std::string::npos || k == 0)
        usage_error("--dev wants NAME=HOSTPATH: %s", v.c_str());
    BindSpec b;
    b.dst = normalise_abs("/dev/" + v.substr(0, k));
    if (b.dst.empty())
        usage_error("bad device name: %s", v.c_str());
    b.src = resolve_host(v.substr(k + 1), "device");
    g_cfg.devs.push_back(b);
}

// A decimal number above 0; a usage error unless the whole text is one.
unsigned long long positive_size(const std::string &v, const char *opt)
{
    char *end = nullptr;
    unsigned long long n = strtoull(v.c_str(), &end, 10);
    if (!end || *end || n == 0)
        usage_error("bad %s: %s", opt, v.c_str());
    return n;
}

// A decimal number of at least min; a usage error unless the whole text is one.
long decimal(const std::string &v, const char *opt, long min)
{
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    if (!end || *end || n < min)
        usage_error("bad %s: %s", opt, v.c_str());
    return n;
}

void parse_env(const std::string &v, PendingPaths &pending)
{
    if (v.find('=') == std::string::npos || v[0] == '=')
        usage_error("--env wants NAME=VALUE: %s", v.c_str());
    if (v.compare(0, 13, "ASAN_OPTIONS=") == 0)
        pending.asan_env = v.substr(13);
    else
        g_cfg.env.push_back(v);
}

// Options about the device's files and devices; false when `a` is none of them.
bool parse_device_option(const std::string &a, ArgReader &in, PendingPaths &pending)
{
    Config &c = g_cfg;
    if (a == "--bind") {
        parse_bind(in.need("--bind"), false);
    } else if (a == "--ro-bind") {
        parse_bind(in.need("--ro-bind"), true);
    } else if (a == "--dev") {
        parse_dev(in.need("--dev"));
    } else if (a == "--console") {
        c.console = ConsoleMode::Capture;
        c.console_file = in.need("--console");
    } else if (a == "--no-console") {
        c.console = ConsoleMode::None;
    } else if (a == "--drop-caches") {
        pending.drop = in.need("--drop-caches");
    } else if (a == "--mtd-fixture") {
        pending.fixture = in.need("--mtd-fixture");
    } else if (a == "--mnt-out") {
        pending.mnt_out = in.need("--mnt-out");
    } else if (a == "--mtd-readonly") {
        c.mtd_readonly = true;
    } else if (a == "--mtd-size") {
        c.mtd_size = positive_size(in.need("--mtd-size"), "--mtd-size");
    } else if (a == "--device-key") {
        pending.device_key = in.need("--device-key");
    } else {
        return false;
    }
    return true;
}

// Options about the program's run; false when `a` is none of them.
bool parse_run_option(const std::string &a, ArgReader &in, PendingPaths &pending)
{
    Config &c = g_cfg;
    if (a == "--output") {
        c.output_file = in.need("--output");
    } else if (a == "--stderr") {
        c.stderr_file = in.need("--stderr");
    } else if (a == "--pause-log") {
        pending.pause_log = in.need("--pause-log");
        c.preload = true;
    } else if (a == "--pause-lib") {
        pending.pause_lib = in.need("--pause-lib");
    } else if (a == "--pause-scale") {
        c.pause_scale = in.need("--pause-scale");
        decimal(c.pause_scale, "--pause-scale", 1);
        c.preload = true;
    } else if (a == "--cwd") {
        c.cwd = in.need("--cwd");
    } else if (a == "--timeout") {
        c.timeout = decimal(in.need("--timeout"), "--timeout", 0);
    } else if (a == "--env") {
        parse_env(in.need("--env"), pending);
    } else {
        return false;
    }
    return true;
}

// The program and the caller's sanitizer settings.
void take_program(ArgReader &in, const PendingPaths &pending)
{
    Config &c = g_cfg;
    for (; in.i < in.argc; ++in.i)
        c.argv.push_back(in.argv[in.i]);
    if (pending.asan_env)
        c.asan_options = *pending.asan_env;
    else if (const char *v = getenv("ASAN_OPTIONS"))
        c.asan_options = v;
    for (const char *name : {"UBSAN_OPTIONS", "LSAN_OPTIONS", "MSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char *v = getenv(name))
            c.sanitizer_env.push_back(std::string(name) + "=" + v);
    if (c.argv.empty()) {
        print_usage(stderr);
        usage_error("no program given");
    }
}

// A host file the program writes: created (and truncated when asked) now, so
// that it can be bound; its resolved path.
std::string create_host_file(const std::string &path, const char *opt, bool truncate)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
    if (fd < 0)
        setup_error("%s %s: %s", opt, path.c_str(), strerror(errno));
    close(fd);
    return resolve_host(path, opt);
}

std::string default_pause_lib()
{
    char *self = realpath("/proc/self/exe", nullptr);
    if (self) {
        std::string lib = dir_of(self) + "/libpause_log.so";
        free(self);
        return lib;
    }
    setup_error("cannot find our own binary: %s", strerror(errno));
}

void resolve_fixture_and_key(const PendingPaths &p)
{
    Config &c = g_cfg;
    if (!p.fixture.empty()) {
        c.fixture = resolve_host(p.fixture, "--mtd-fixture");
        struct stat st;
        if (stat(c.fixture.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            setup_error("--mtd-fixture %s is not a directory", p.fixture.c_str());
    }
    if (!p.device_key.empty()) {
        c.device_key = resolve_host(p.device_key, "--device-key");
        struct stat st;
        if (stat(c.device_key.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            setup_error("--device-key %s is neither a regular file nor a directory", p.device_key.c_str());
    }
}

// The host paths of the options, in the order they were always checked.
void resolve_paths(const PendingPaths &p)
{
    Config &c = g_cfg;
    if (!p.drop.empty())
        c.drop_caches = create_host_file(p.drop, "--drop-caches", false);
    resolve_fixture_and_key(p);
    if (!p.mnt_out.empty()) {
        if (mkdir(p.mnt_out.c_str(), 0755) != 0 && errno != EEXIST)
            setup_error("--mnt-out %s: %s", p.mnt_out.c_str(), strerror(errno));
        c.mnt_out = resolve_host(p.mnt_out, "--mnt-out");
    }
    if (c.preload)
        c.pause_lib = resolve_host(p.pause_lib.empty() ? default_pause_lib() : p.pause_lib, "--pause-lib");
    if (!p.pause_log.empty())
        c.pause_log = create_host_file(p.pause_log, "--pause-log", true);
}

} // namespace

void parse_args(int argc, char **argv)
{
    ArgReader in{argc, argv};
    PendingPaths pending;
    for (; in.i < argc; ++in.i) {
        std::string a = argv[in.i];
        if (a == "--") {
            ++in.i;
            break;
        }
        if (parse_device_option(a, in, pending) || parse_run_option(a, in, pending))
            continue;
        if (a == "-h" || a == "--help") {
            print_usage(stdout);
            exit(0);
        }
        print_usage(stderr);
        usage_error("unknown option %s", a.c_str());
    }
    take_program(in, pending);
    resolve_paths(pending);
}

} // namespace sandbox
