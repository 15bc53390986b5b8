// The sandbox's command line: options into g_cfg, host paths resolved and
// checked before anything is started.
#include "options.h"

#include "config.h"
#include "util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sandbox
{

namespace
{

void print_usage(FILE *to)
{
    // Writes the whole help text in one call; `--help` sends it to stdout, while an unknown option
    // or a missing program sends it to stderr before the usage error.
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
                "  --tmp-size BYTES      size limit of /tmp\n"
                "  --device-key PATH     host file bound read-only at /etc/image_updater/ed25519.pub\n"
                "                        (a directory there: a key that cannot be read); without\n"
                "                        it there is no /etc/image_updater, whatever the host has\n"
                "  --no-run              no /run (default: a tmpfs /run, root's, mode 0755)\n"
                "  --var-lock MODE       a tmpfs /var/lock of that octal mode (default: no /var)\n"
                "  --sysfs DIR           host folder bound read-only at /sys: the device's sysfs\n"
                "                        view (flash_sim serves one, MOUNTDIR/sysfs, with\n"
                "                        class/ubi); without it the device has no /sys\n"
                "  --plant KIND:MODE:UID:GID:PATH[=HOSTFILE]\n"
                "                        make PATH inside the device before the run, after the\n"
                "                        binds, in command-line order: KIND f a regular file (the\n"
                "                        bytes of HOSTFILE; empty without it), d a directory, l a\n"
                "                        symbolic link (its target: the bytes of HOSTFILE), p a\n"
                "                        FIFO; MODE octal, exact (not masked; ignored for l); owned\n"
                "                        by UID:GID (the link itself for l); PATH absolute, below\n"
                "                        /mnt, /tmp, /run, /etc or /var/lock, without '=';\n"
                "                        missing parents are made root:root 0755; an existing\n"
                "                        entry is refused, except a directory for d (its mode\n"
                "                        and owner are set)\n"
                "  --pause-log FILE      preload the pause library, log pauses to FILE\n"
                "  --pause-lib PATH      pause library (default: libpause_log.so beside us)\n"
                "  --pause-scale N       divide pauses by N (PAUSE_SCALE)\n"
                "  --preload PATH        host library bound at PATH and preloaded into the program\n"
                "                        (before the pause library)\n"
                "  --block-signal N      the program starts with signal number N blocked (a mask\n"
                "                        its parent left it)\n"
                "  --cwd DIR             working directory inside (default /)\n"
                "  --timeout SECONDS     kill the sandbox after this long (default 120, 0: never)\n"
                "  --env NAME=VALUE      extra environment for the program\n"
                "  --help                this text\n"
                "exit status: 0 restarted, 3 exited, 4 killed by a signal, 124 timed out,\n"
                "2 usage error, 125 setup error, 128+N stopped by signal N\n");
}

// The options whose host paths are resolved once the whole line is read.
struct PendingPaths {
    // Raw option values, kept until the whole command line is read. Host files are created,
    // truncated or read only after every usage check has passed, so a usage error leaves the host
    // untouched.
    std::string drop, fixture, mnt_out, pause_lib, pause_log, device_key, sysfs, extra_preload;
    // Set only by `--env ASAN_OPTIONS=...`, where the last one given wins. When set, it replaces
    // the launcher's own ASAN_OPTIONS; an empty optional means the launcher's is inherited.
    std::optional<std::string> asan_env;
    // Each pair holds the index into g_cfg.plants of the plant whose data comes from HOSTFILE, and
    // that file's path. The file is read in resolve_paths.
    std::vector<std::pair<size_t, std::string>> plant_files; // plant index, HOSTFILE
};

// Walks the command line; `need` takes an option's value.
struct ArgReader {
    int argc;
    char **argv;
    // Starts at 1 to skip the program name. It is shared with parse_args' loop, so need()
    // advancing it makes that loop's ++ step over the option's value.
    int i = 1;

    std::string need(const char *opt)
    {
        // Ends the run with a usage error when the option is the last argument and has no value.
        if (i + 1 >= argc)
            usage_error("%s needs a value", opt);
        return argv[++i];
    }
};

void parse_bind(const std::string &arg, bool ro)
{
    std::string src = arg, dst;
    // The search starts at index 1, so a leading ':' belongs to SRC. For example, "/a:/b" gives
    // src "/a" and dst "/b". "/a" alone or "/a:" makes dst the resolved source path.
    size_t k = arg.find(':', 1);
    if (k != std::string::npos) {
        src = arg.substr(0, k);
        dst = arg.substr(k + 1);
    }
    BindSpec b;
    // Unlike most options, this resolves the source while the line is being read, so a bad source
    // is reported before any later option is looked at.
    b.src = resolve_host(src, "bind source");
    b.dst = normalise_abs(dst.empty() ? b.src : dst);
    // Refuses a destination that normalises to nothing or to the root itself.
    if (b.dst.empty() || b.dst == "/")
        usage_error("bind destination must be an absolute path below /: %s", arg.c_str());
    b.ro = ro;
    g_cfg.binds.push_back(b);
}

void parse_dev(const std::string &v)
{
    size_t k = v.find('=');
    // Refuses text without '=' and text with an empty NAME (a leading '='). For example,
    // "ttyS0=/x" gives dst from "/dev/ttyS0" and src from "/x".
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
    // The whole text must be digits that parse, with nothing left over and a value that is not
    // zero. For example, "10k" and "0" are both refused.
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

// An octal mode of at most 07777.
unsigned octal_mode(const std::string &v, const std::string &arg)
{
    char *end = nullptr;
    unsigned long n = strtoul(v.c_str(), &end, 8);
    // Signs are refused explicitly, because strtoul would otherwise accept them. For example,
    // "0644" gives 420, and "10000" is refused as above 07777.
    if (v.empty() || !end || *end || v[0] == '-' || v[0] == '+' || n > 07777)
        usage_error("--plant: bad MODE %s (octal, at most 7777): %s", v.c_str(), arg.c_str());
    return static_cast<unsigned>(n);
}

// A user or group id; (uid_t)-1, which chown reads as "leave it", is none.
unsigned numeric_id(const std::string &v, const char *what, const std::string &arg)
{
    char *end = nullptr;
    unsigned long long n = strtoull(v.c_str(), &end, 10);
    // The limit excludes 0xFFFFFFFF itself, since chown reads that value as "leave unchanged".
    if (v.empty() || !end || *end || v[0] == '-' || v[0] == '+' || n >= 0xFFFFFFFFull)
        usage_error("--plant: bad %s %s: %s", what, v.c_str(), arg.c_str());
    return static_cast<unsigned>(n);
}

bool is_below(const std::string &path, const char *top)
{
    const size_t n = strlen(top);
    // PATH must have at least one character after "TOP/". With TOP "/mnt": "/mnt/a" passes, while
    // "/mnt", "/mnt/" and "/mntx/a" are all refused.
    return path.size() > n + 1 && path.compare(0, n, top) == 0 && path[n] == '/';
}

// --plant KIND:MODE:UID:GID:PATH[=HOSTFILE]; the host file is read once the
// whole line is checked.
void parse_plant(const std::string &arg, PendingPaths &pending)
{
    std::string field[4];
    size_t at = 0;
    // Takes exactly four colon-separated fields. Whatever follows the fourth colon, colons
    // included, is PATH[=HOSTFILE].
    for (std::string &f : field) {
        size_t colon = arg.find(':', at);
        if (colon == std::string::npos)
            usage_error("--plant wants KIND:MODE:UID:GID:PATH[=HOSTFILE]: %s", arg.c_str());
        f = arg.substr(at, colon - at);
        at = colon + 1;
    }
    std::string path = arg.substr(at), host;
    // The first '=' splits PATH from HOSTFILE, so PATH cannot contain '='. For example,
    // "f:0644:1000:1000:/mnt/a=/tmp/x" gives kind f, mode 0644, uid and gid 1000, path "/mnt/a"
    // and host file "/tmp/x".
    const size_t eq = path.find('=');
    const bool has_host = eq != std::string::npos;
    if (has_host) {
        host = path.substr(eq + 1);
        path.resize(eq);
    }
    PlantSpec p;
    if (field[0].size() != 1 || !strchr("fdlp", field[0][0]))
        usage_error("--plant: KIND is f, d, l or p: %s", arg.c_str());
    p.kind = field[0][0];
    p.mode = octal_mode(field[1], arg);
    p.uid = numeric_id(field[2], "UID", arg);
    p.gid = numeric_id(field[3], "GID", arg);
    p.path = normalise_abs(path);
    // The check runs after normalising, so the path is judged as normalise_abs rewrites it.
    if (!is_below(p.path, "/mnt") && !is_below(p.path, "/tmp") && !is_below(p.path, "/run") &&
        !is_below(p.path, "/var/lock") && !is_below(p.path, "/etc"))
        usage_error("--plant: PATH must be absolute, below /mnt, /tmp, /run, /etc or /var/lock: %s", arg.c_str());
    if (p.kind == 'l' && !has_host)
        usage_error("--plant: a link needs =HOSTFILE, its target: %s", arg.c_str());
    if ((p.kind == 'd' || p.kind == 'p') && has_host)
        usage_error("--plant: =HOSTFILE is for f and l only: %s", arg.c_str());
    if (has_host && host.empty())
        usage_error("--plant: empty HOSTFILE: %s", arg.c_str());
    // The index is taken before push_back, so it is the position the new plant is about to occupy.
    if (has_host)
        pending.plant_files.emplace_back(g_cfg.plants.size(), host);
    g_cfg.plants.push_back(p);
}

// The bytes of a plant's host file; a setup error when it cannot be read.
std::string read_plant_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        setup_error("--plant %s: %s", path.c_str(), strerror(errno));
    std::string bytes;
    char buf[65536];
    for (;;) {
        // Reads until EOF, retrying on EINTR. The whole file, of any size, becomes the plant's
        // data: a regular file's contents, or a link's target.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            setup_error("--plant %s: %s", path.c_str(), strerror(errno));
        if (n == 0)
            break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return bytes;
}

void parse_env(const std::string &v, PendingPaths &pending)
{
    // Refuses text with no '=' and text with an empty NAME. An empty string fails the find check
    // first, so v[0] is never read on it.
    if (v.find('=') == std::string::npos || v[0] == '=')
        usage_error("--env wants NAME=VALUE: %s", v.c_str());
    // ASAN_OPTIONS is kept apart because program_environment appends its own settings to it. Every
    // other NAME=VALUE is passed through in command-line order.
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
        // `--console` and `--no-console` set the same mode, so the last one given wins.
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
    } else if (a == "--tmp-size") {
        c.tmp_size = positive_size(in.need("--tmp-size"), "--tmp-size");
    } else if (a == "--device-key") {
        pending.device_key = in.need("--device-key");
    } else if (a == "--var-lock") {
        const std::string v = in.need("--var-lock");
        char *end = nullptr;
        errno = 0;
        // errno is cleared first so that an overflow (ERANGE) can be told apart from a real value.
        unsigned long mode = std::strtoul(v.c_str(), &end, 8);
        if (v.empty() || errno != 0 || *end != '\0' || mode > 07777)
            usage_error("--var-lock: bad MODE %s (octal, at most 7777)", v.c_str());
        c.var_lock_mode = static_cast<int>(mode);
    } else if (a == "--no-run") {
        c.run_dir = false;
    } else if (a == "--sysfs") {
        pending.sysfs = in.need("--sysfs");
    } else if (a == "--plant") {
        parse_plant(in.need("--plant"), pending);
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
        // Both `--pause-log` and `--pause-scale` turn preloading on. `--pause-lib` alone does not,
        // so without one of them the library path is never resolved.
        c.preload = true;
    } else if (a == "--pause-lib") {
        pending.pause_lib = in.need("--pause-lib");
    } else if (a == "--pause-scale") {
        c.pause_scale = in.need("--pause-scale");
        // Checks that the value is a whole number of at least 1 and discards the result. The text
        // is stored as given, so "08" is passed on unchanged in PAUSE_SCALE.
        decimal(c.pause_scale, "--pause-scale", 1);
        c.preload = true;
    } else if (a == "--preload") {
        pending.extra_preload = in.need("--preload");
    } else if (a == "--block-signal") {
        c.blocked.push_back(static_cast<int>(decimal(in.need("--block-signal"), "--block-signal", 1)));
        // decimal() has already refused values below 1; this refuses numbers above the platform's
        // signal range.
        if (c.blocked.back() >= NSIG)
            usage_error("--block-signal: no signal %d", c.blocked.back());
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
    // Everything left after "--" becomes the program's argv, dashes included. Without "--", the
    // outer loop has already consumed every argument, so argv stays empty.
    for (; in.i < in.argc; ++in.i)
        c.argv.push_back(in.argv[in.i]);
    if (pending.asan_env)
        c.asan_options = *pending.asan_env;
    else if (const char *v = getenv("ASAN_OPTIONS"))
        c.asan_options = v;
    // The caller's other sanitizer settings are copied from the launcher's environment. They go
    // before any `--env` values in the program's environment.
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
    // The file is created first so that it exists when resolve_host sees it. `--drop-caches` keeps
    // existing contents, while `--pause-log` truncates them.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
    if (fd < 0)
        setup_error("%s %s: %s", opt, path.c_str(), strerror(errno));
    close(fd);
    return resolve_host(path, opt);
}

std::string default_pause_lib()
{
    // Uses the path of the running launcher binary. For example, if it is at
    // /opt/x/updater_sandbox, the default is /opt/x/libpause_log.so.
    char *self = realpath("/proc/self/exe", nullptr);
    if (self) {
        std::string lib = dir_of(self) + "/libpause_log.so";
        free(self);
        return lib;
    }
    // The function has no return after this line, so it relies on setup_error ending the process.
    setup_error("cannot find our own binary: %s", strerror(errno));
}

void resolve_fixture_and_key(const PendingPaths &p)
{
    Config &c = g_cfg;
    if (!p.fixture.empty()) {
        c.fixture = resolve_host(p.fixture, "--mtd-fixture");
        struct stat st;
        // Each path is checked after resolving, so the type test applies to what the path points
        // at.
        if (stat(c.fixture.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            setup_error("--mtd-fixture %s is not a directory", p.fixture.c_str());
    }
    if (!p.sysfs.empty()) {
        c.sysfs = resolve_host(p.sysfs, "--sysfs");
        struct stat st;
        if (stat(c.sysfs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            setup_error("--sysfs %s is not a directory", p.sysfs.c_str());
    }
    if (!p.device_key.empty()) {
        c.device_key = resolve_host(p.device_key, "--device-key");
        struct stat st;
        // A directory is accepted here too; the help text describes it as a key that cannot be
        // read.
        if (stat(c.device_key.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            setup_error("--device-key %s is neither a regular file nor a directory", p.device_key.c_str());
    }
}

// The host paths of the options, in the order they were always checked.
void resolve_paths(const PendingPaths &p)
{
    Config &c = g_cfg;
    // Resolution order decides which setup error is reported first when several host paths are
    // bad.
    if (!p.drop.empty())
        c.drop_caches = create_host_file(p.drop, "--drop-caches", false);
    resolve_fixture_and_key(p);
    if (!p.mnt_out.empty()) {
        if (mkdir(p.mnt_out.c_str(), 0755) != 0 && errno != EEXIST)
            setup_error("--mnt-out %s: %s", p.mnt_out.c_str(), strerror(errno));
        c.mnt_out = resolve_host(p.mnt_out, "--mnt-out");
    }
    // pause_lib is resolved only when preloading is on. That way a missing default library is
    // never an error for runs that do not use it.
    if (c.preload)
        c.pause_lib = resolve_host(p.pause_lib.empty() ? default_pause_lib() : p.pause_lib, "--pause-lib");
    if (!p.pause_log.empty())
        c.pause_log = create_host_file(p.pause_log, "--pause-log", true);
    if (!p.extra_preload.empty())
        c.extra_preload = resolve_host(p.extra_preload, "--preload");
    // Fills each plant's data in place through the index recorded in parse_plant.
    for (const auto &file : p.plant_files)
        c.plants[file.first].data = read_plant_file(file.second);
}

// Options that contradict each other.
void check_combinations()
{
    const Config &c = g_cfg;
    // A plant is refused when it sits in a tree the device will not have: /run under `--no-run`,
    // or /var/lock without `--var-lock`.
    for (const PlantSpec &p : c.plants)
        if (!c.run_dir && is_below(p.path, "/run"))
            usage_error("--plant %s: the device has no /run (--no-run)", p.path.c_str());
        else if (c.var_lock_mode < 0 && is_below(p.path, "/var/lock"))
            usage_error("--plant %s: the device has no /var/lock (--var-lock MODE)", p.path.c_str());
}

} // namespace

void parse_args(int argc, char **argv)
{
    ArgReader in{argc, argv};
    PendingPaths pending;
    // Options may appear in any order and may repeat. For scalar options the last value wins,
    // while binds, devices, plants, blocked signals and `--env` values accumulate.
    for (; in.i < argc; ++in.i) {
        std::string a = argv[in.i];
        if (a == "--") {
            ++in.i;
            break;
        }
        // Each parser returns false for options it does not know, so an argument is tried against
        // the device options first and then the run options.
        if (parse_device_option(a, in, pending) || parse_run_option(a, in, pending))
            continue;
        // Help is recognised only after the other options, and exits 0 before the program or any
        // path is checked.
        if (a == "-h" || a == "--help") {
            print_usage(stdout);
            exit(0);
        }
        print_usage(stderr);
        usage_error("unknown option %s", a.c_str());
    }
    // These steps must run in this order: the program and combination checks (exit 2) finish
    // before resolve_paths creates, truncates or reads host files (exit 125 on failure).
    take_program(in, pending);
    check_combinations();
    resolve_paths(pending);
}

} // namespace sandbox
