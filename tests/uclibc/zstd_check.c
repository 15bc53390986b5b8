/*
 * zstd_check DIR: decompresses the frames zstd_frames wrote into DIR as the
 * streaming updates will (tests/uclibc/zstd_cases.h): one decompression
 * context limited to a 64 KiB window, each frame single-shot into a 64 KiB
 * buffer and as a stream fed 700 bytes at a time, the context reused after
 * every refusal. Prints one line per case; the output must be the original
 * bytes, a refusal the expected error. Exit status 0 when every case holds,
 * 1 otherwise.
 */
#define ZSTD_STATIC_LINKING_ONLY /* ZSTD_d_windowLogMax */
#include "zstd_cases.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_FILE (512 * 1024)
#define FEED 700

static unsigned char frame[MAX_FILE];
static unsigned char raw[MAX_FILE];
static unsigned char out[ZSTD_CASE_CHUNK];

static long read_file(const char *dir, const char *name, const char *suffix, unsigned char *buf)
{
    char path[512];
    FILE *f;
    size_t n;

    snprintf(path, sizeof path, "%s/%s%s", dir, name, suffix);
    f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "zstd_check: cannot open %s\n", path);
        return -1;
    }
    n = fread(buf, 1, MAX_FILE, f);
    fclose(f);
    return (long)n;
}

static const char *describe(int code)
{
    if (code == ZSTD_CASE_UNFINISHED)
        return "input ended inside the frame";
    return code == 0 ? "the original bytes" : ZSTD_getErrorString((ZSTD_ErrorCode)code);
}

/*
 * Compares a call's outcome (r, or ZSTD_CASE_UNFINISHED when unfinished is
 * set) and its output with the case; prints the line.
 */
static int judge(const struct zstd_case *c, const char *how, int expected, size_t r, int unfinished, size_t produced,
                 long raw_size)
{
    int got = unfinished ? ZSTD_CASE_UNFINISHED : ZSTD_isError(r) ? (int)ZSTD_getErrorCode(r) : 0;
    int ok = got == expected;

    if (ok && expected == 0)
        ok = raw_size >= 0 && produced == (size_t)raw_size && memcmp(out, raw, produced) == 0;
    printf("%-15s %-11s %s: ", c->name, how, ok ? "ok" : "FAIL");
    if (got == 0)
        printf("%zu bytes%s", produced, ok ? "" : ", not the original");
    else
        printf("%s", got == ZSTD_CASE_UNFINISHED ? describe(got) : ZSTD_getErrorName(r));
    if (!ok)
        printf(", expected %s", describe(expected));
    printf("\n");
    return ok;
}

static int single_shot(ZSTD_DCtx *d, const struct zstd_case *c, long frame_size, long raw_size)
{
    size_t r;

    ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
    r = ZSTD_decompressDCtx(d, out, sizeof out, frame, (size_t)frame_size);
    return judge(c, "single-shot", c->single_shot, r, 0, ZSTD_isError(r) ? 0 : r, raw_size);
}

static int streaming(ZSTD_DCtx *d, const struct zstd_case *c, long frame_size, long raw_size)
{
    const size_t all = (size_t)frame_size;
    ZSTD_outBuffer o = {out, sizeof out, 0};
    ZSTD_inBuffer i = {frame, 0, 0};
    size_t r;

    ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
    /* Input a piece at a time, as it arrives, until the frame ends or the
     * decoder can go no further. */
    for (;;) {
        size_t in_before, out_before;

        if (i.pos == i.size && i.size < all)
            i.size = i.size + FEED < all ? i.size + FEED : all;
        in_before = i.pos;
        out_before = o.pos;
        r = ZSTD_decompressStream(d, &o, &i);
        if (ZSTD_isError(r) || r == 0)
            break;
        if (i.size == all && i.pos == in_before && o.pos == out_before)
            break;
    }
    return judge(c, "streaming", c->streaming, r, !ZSTD_isError(r) && (r != 0 || i.pos != all), o.pos, raw_size);
}

int main(int argc, char **argv)
{
    ZSTD_DCtx *d;
    size_t r;
    unsigned failed = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: zstd_check DIR\n");
        return 2;
    }
    d = ZSTD_createDCtx();
    if (!d) {
        fprintf(stderr, "zstd_check: no decompression context\n");
        return 1;
    }
    r = ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, ZSTD_CASE_WINDOW_LOG_MAX);
    if (ZSTD_isError(r)) {
        fprintf(stderr, "zstd_check: windowLogMax: %s\n", ZSTD_getErrorName(r));
        return 1;
    }
    printf("zstd_check: libzstd %s, window at most 2^%d bytes, decompression context %zu bytes\n", ZSTD_versionString(),
           ZSTD_CASE_WINDOW_LOG_MAX, ZSTD_sizeof_DCtx(d));
    for (size_t k = 0; k < ZSTD_CASE_COUNT; ++k) {
        const struct zstd_case *c = &zstd_cases[k];
        long frame_size = read_file(argv[1], c->name, ".zst", frame);
        long raw_size = c->streaming == 0 ? read_file(argv[1], c->name, ".raw", raw) : -1;
        unsigned long long content;

        if (frame_size < 0 || (c->streaming == 0 && raw_size < 0)) {
            ++failed;
            continue;
        }
        content = ZSTD_getFrameContentSize(frame, (size_t)frame_size);
        if (c->streaming == 0 && content != ZSTD_CONTENTSIZE_UNKNOWN && content != (unsigned long long)raw_size) {
            printf("%-15s content size %llu in the header, not %ld\n", c->name, content, raw_size);
            ++failed;
        }
        failed += !single_shot(d, c, frame_size, raw_size);
        failed += !streaming(d, c, frame_size, raw_size);
    }
    printf("zstd_check: decompression context %zu bytes with the streaming buffers\n", ZSTD_sizeof_DCtx(d));
    ZSTD_freeDCtx(d);
    printf("zstd_check: %u of %u checks failed\n", failed, (unsigned)(2 * ZSTD_CASE_COUNT));
    return failed == 0 ? 0 : 1;
}
