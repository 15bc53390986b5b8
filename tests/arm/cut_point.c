/*
 * cut_point PROGRAM ARGS...: runs PROGRAM under ptrace and holds it at one
 * step of its flash writes, so that the host cuts the board's power there
 * (tests/arm/slots/run.sh), or kills it there (tests/arm/ubi/run.sh). CUT_AT
 * names the step, in PROGRAM or any process it starts:
 *   erased DEVICE OFFSET    the erase (MEMERASE) of the erase block at OFFSET
 *                           of DEVICE has returned
 *   written DEVICE OFFSET   a write() to DEVICE at file position OFFSET has
 *                           returned
 *   writing DEVICE OFFSET   a write() to DEVICE at file position OFFSET is
 *                           about to start
 *   killed DEVICE OFFSET    as written, but the process is then killed
 *                           (SIGKILL) and the board goes on
 * At the other steps it writes "cut-hold CUT_AT" on the tty CUT_TTY (the board's
 * report port) and holds the process there. At erased and written it holds
 * it for good: the host kills the board. At writing it waits for a line from
 * the host on the same tty (sent once the host has slowed the flash down),
 * then lets the write run and traces no further; the host kills the board
 * while the write goes on. At killed it writes "cut-killed CUT_AT" on the
 * tty once the process is killed, and traces no further. Echo is turned off
 * on CUT_TTY, so that the host's line never comes back in the report.
 *
 * Otherwise PROGRAM runs as it would: signals are passed on, and cut_point
 * ends with PROGRAM's status (128 + the signal that killed it). 125 when
 * CUT_AT, CUT_TTY or the tracing cannot be used, after a message on standard
 * error.
 */
/* /proc/PID/mem is read at the program's addresses, above 2 GiB too */
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <linux/ptrace.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

enum step { STEP_ERASED, STEP_WRITTEN, STEP_WRITING, STEP_KILLED };

static struct {
    enum step step;
    dev_t device;
    long long offset;
    const char *spec;
    int tty;
} cut;

/* A traced process and the system call it is in. */
#define TRACED_MAX 16
static struct traced {
    pid_t pid;
    int started; /* its first stop (SIGSTOP of a new process) was seen */
    int at_step; /* the call entered is the one named: hold at its exit */
} traced[TRACED_MAX];

static int passed; /* the step was reached: no more system call stops */

static long trace(long request, pid_t pid, unsigned long addr, void *data)
{
    return syscall(SYS_ptrace, request, pid, addr, data);
}

static int fail(const char *what)
{
    fprintf(stderr, "cut_point: %s: %s\n", what, strerror(errno));
    return 125;
}

static struct traced *find(pid_t pid)
{
    struct traced *free_slot = NULL;

    for (int k = 0; k < TRACED_MAX; k++) {
        if (traced[k].pid == pid)
            return &traced[k];
        if (!free_slot && traced[k].pid == 0)
            free_slot = &traced[k];
    }
    if (free_slot) {
        memset(free_slot, 0, sizeof *free_slot);
        free_slot->pid = pid;
    }
    return free_slot;
}

/* Whether descriptor fd of pid is the cut's device. */
static int is_device(pid_t pid, unsigned long fd)
{
    char path[64];
    struct stat st;

    snprintf(path, sizeof path, "/proc/%d/fd/%lu", (int)pid, fd);
    return stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == cut.device;
}

/* The file position of descriptor fd of pid, or -1. */
static long long position(pid_t pid, unsigned long fd)
{
    char path[64], line[128];
    long long pos = -1;
    FILE *f;

    snprintf(path, sizeof path, "/proc/%d/fdinfo/%lu", (int)pid, fd);
    f = fopen(path, "r");
    if (!f)
        return -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "pos: %lld", &pos) == 1)
            break;
    fclose(f);
    return pos;
}

/* The start of the erase that pid asks for with the record at addr, or -1. */
static long long erase_start(pid_t pid, unsigned long addr)
{
    char path[64];
    struct erase_info_user erase;
    ssize_t got;
    int fd;

    snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
    fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    got = pread(fd, &erase, sizeof erase, (off_t)addr);
    close(fd);
    return got == (ssize_t)sizeof erase ? (long long)erase.start : -1;
}

/* Whether the call entered (nr, args) is the cut's step. */
static int is_step(pid_t pid, const struct ptrace_syscall_info *info)
{
    unsigned long nr = (unsigned long)info->entry.nr, fd = (unsigned long)info->entry.args[0];

    if (cut.step == STEP_ERASED)
        return nr == SYS_ioctl && (unsigned long)info->entry.args[1] == MEMERASE && is_device(pid, fd) &&
               erase_start(pid, (unsigned long)info->entry.args[2]) == cut.offset;
    return nr == SYS_write && is_device(pid, fd) && position(pid, fd) == cut.offset;
}

static void say(const char *line)
{
    char text[256];
    int n = snprintf(text, sizeof text, "%s %s\n", line, cut.spec);

    if (n > 0 && write(cut.tty, text, (size_t)n) != n)
        fprintf(stderr, "cut_point: cannot write on the tty: %s\n", strerror(errno));
}

/* Holds everything: the host cuts the power. */
static void hold(void) __attribute__((noreturn));
static void hold(void)
{
    say("cut-hold");
    for (;;)
        pause();
}

/* Waits for the host's line on the tty. */
static void wait_for_host(void)
{
    char c;

    say("cut-hold");
    while (read(cut.tty, &c, 1) == 1 && c != '\n')
        ;
}

/* At a system call stop of t: holds it when it is the step. 1 when the
 * step at writing or killed was passed. */
static int at_call(struct traced *t)
{
    struct ptrace_syscall_info info;

    if (trace(PTRACE_GET_SYSCALL_INFO, t->pid, sizeof info, &info) <= 0)
        return 0;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        t->at_step = is_step(t->pid, &info);
        if (t->at_step && cut.step == STEP_WRITING) {
            wait_for_host();
            return 1;
        }
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        if (t->at_step && !info.exit.is_error && cut.step == STEP_KILLED) {
            if (kill(t->pid, SIGKILL) != 0)
                fprintf(stderr, "cut_point: cannot kill %d: %s\n", (int)t->pid, strerror(errno));
            else
                say("cut-killed");
            return 1;
        }
        if (t->at_step && !info.exit.is_error)
            hold();
        t->at_step = 0;
    }
    return 0;
}

static int parse_cut(void)
{
    const char *spec = getenv("CUT_AT"), *tty = getenv("CUT_TTY");
    char step[16], device[64];
    struct stat st;
    struct termios term;

    if (!spec || sscanf(spec, "%15s %63s %lli", step, device, &cut.offset) != 3) {
        fprintf(stderr, "cut_point: CUT_AT must be \"erased|written|writing|killed DEVICE OFFSET\"\n");
        return -1;
    }
    if (strcmp(step, "erased") == 0)
        cut.step = STEP_ERASED;
    else if (strcmp(step, "written") == 0)
        cut.step = STEP_WRITTEN;
    else if (strcmp(step, "writing") == 0)
        cut.step = STEP_WRITING;
    else if (strcmp(step, "killed") == 0)
        cut.step = STEP_KILLED;
    else {
        fprintf(stderr, "cut_point: unknown step %s\n", step);
        return -1;
    }
    if (stat(device, &st) != 0 || !S_ISCHR(st.st_mode)) {
        fprintf(stderr, "cut_point: %s is not a character device\n", device);
        return -1;
    }
    cut.device = st.st_rdev;
    cut.spec = spec;
    cut.tty = tty ? open(tty, O_RDWR | O_NOCTTY) : -1;
    if (cut.tty < 0 || tcgetattr(cut.tty, &term) != 0) {
        fprintf(stderr, "cut_point: CUT_TTY (%s) is no tty: %s\n", tty ? tty : "unset", strerror(errno));
        return -1;
    }
    term.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON);
    term.c_cc[VMIN] = 1;
    term.c_cc[VTIME] = 0;
    if (tcsetattr(cut.tty, TCSANOW, &term) != 0) {
        fprintf(stderr, "cut_point: cannot turn off echo on %s: %s\n", tty, strerror(errno));
        return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    const long options =
        PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC;
    pid_t child, pid;
    int status;

    if (argc < 2) {
        fprintf(stderr, "usage: CUT_AT=\"STEP DEVICE OFFSET\" CUT_TTY=TTY cut_point PROGRAM ARGS...\n");
        return 125;
    }
    if (parse_cut() != 0)
        return 125;
    child = fork();
    if (child < 0)
        return fail("fork");
    if (child == 0) {
        if (trace(PTRACE_TRACEME, 0, 0, NULL) != 0)
            _exit(fail("PTRACE_TRACEME"));
        raise(SIGSTOP);
        execv(argv[1], argv + 1);
        _exit(fail(argv[1]));
    }
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status))
        return fail("the first stop of the program");
    if (trace(PTRACE_SETOPTIONS, child, 0, (void *)options) != 0)
        return fail("PTRACE_SETOPTIONS");
    find(child)->started = 1;
    trace(PTRACE_SYSCALL, child, 0, NULL);

    while ((pid = waitpid(-1, &status, __WALL)) > 0) {
        struct traced *t = find(pid);
        int sig = 0;

        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (t)
                t->pid = 0;
            if (pid == child)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        if (!t) {
            fprintf(stderr, "cut_point: more than %d processes to trace\n", TRACED_MAX);
            return 125;
        }
        int first = !t->started;
        t->started = 1;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            if (!passed && at_call(t))
                passed = 1;
        } else if (WSTOPSIG(status) == SIGTRAP && (status >> 16) != 0) {
            /* fork, clone, exec: the new process is traced by itself */
        } else if (WSTOPSIG(status) == SIGSTOP && first) {
            /* a new process's first stop */
        } else {
            sig = WSTOPSIG(status);
        }
        trace(passed ? PTRACE_CONT : PTRACE_SYSCALL, pid, 0, (void *)(long)sig);
    }
    return fail("waitpid");
}
