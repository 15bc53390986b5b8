/*
 * run_timed: runs a command and writes how long it took, for programs that
 * report no progress of their own (flashcp in the flash benchmark).
 *
 *   run_timed FILE COMMAND [ARGS...]
 *
 * Reads CLOCK_MONOTONIC, starts COMMAND (searched in PATH) with standard
 * input, output and error inherited, waits for it, reads the clock again and
 * writes one line to FILE: "elapsed_ns N status S", S being the command's
 * exit status, or 128 + the signal that ended it. Exits with S.
 * Exit status 125 when FILE cannot be written or COMMAND not started,
 * 2 on a usage error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int main(int argc, char **argv)
{
    int64_t start, took;
    int status, code;
    pid_t child;
    FILE *out;

    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("usage: run_timed FILE COMMAND [ARGS...]\n"
               "Runs COMMAND and writes \"elapsed_ns N status S\" to FILE.\n");
        return 0;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: run_timed FILE COMMAND [ARGS...]\n");
        return 2;
    }
    out = fopen(argv[1], "we"); /* not inherited by COMMAND */
    if (!out) {
        fprintf(stderr, "run_timed: %s: %s\n", argv[1], strerror(errno));
        return 125;
    }
    fflush(NULL);
    start = now_ns();
    child = fork();
    if (child < 0) {
        fprintf(stderr, "run_timed: fork: %s\n", strerror(errno));
        fclose(out);
        return 125;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        fprintf(stderr, "run_timed: cannot run %s: %s\n", argv[2], strerror(errno));
        _exit(125);
    }
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "run_timed: waitpid: %s\n", strerror(errno));
            fclose(out);
            return 125;
        }
    }
    took = now_ns() - start;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (fprintf(out, "elapsed_ns %lld status %d\n", (long long)took, code) < 0 || fclose(out) != 0) {
        fprintf(stderr, "run_timed: %s: %s\n", argv[1], strerror(errno));
        return 125;
    }
    return code;
}
