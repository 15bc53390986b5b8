/*
 * The frames of the zstd decompressor check: zstd_frames (the distribution's
 * libzstd, glibc) writes them, zstd_check (the decoder built for uClibc-ng)
 * decompresses them as the streaming updates will: at most 64 KiB a chunk,
 * one decompression context with ZSTD_d_windowLogMax 16, reused after every
 * refusal. Each case names the outcome of the single-shot call
 * (ZSTD_decompressDCtx into a 64 KiB buffer) and of the streaming one
 * (ZSTD_decompressStream fed a few hundred bytes at a time): 0 for the
 * original bytes back, a zstd error code for a refusal, or ZSTD_CASE_UNFINISHED
 * for a stream whose input ends inside the frame.
 */
#ifndef ZSTD_CASES_H
#define ZSTD_CASES_H

#include <zstd_errors.h>

#define ZSTD_CASE_CHUNK (64 * 1024)
#define ZSTD_CASE_WINDOW_LOG_MAX 16
#define ZSTD_CASE_UNFINISHED (-1)

struct zstd_case {
    const char *name;
    int single_shot; /* 0, a ZSTD_ErrorCode or ZSTD_CASE_UNFINISHED */
    int streaming;
};

/* What zstd_frames writes for each name:
 *   compressible      64 KiB of text-like lines, level 3, checksum
 *   incompressible    64 KiB of pseudo-random bytes (stored as a raw block)
 *   empty             no bytes
 *   unknown_size      64 KiB compressed as a stream with a 64 KiB window:
 *                     no content size in the header
 *   over_window       64 KiB + 1 bytes: its window (the content size) is one
 *                     byte more than 2^16
 *   large_window      256 KiB compressed as a stream with a 128 KiB window
 *   bad_checksum      compressible with its checksum's last byte flipped
 *   reserved_block    compressible with its first block's type set to the
 *                     reserved value 3
 *   truncated         compressible without its last 100 bytes
 *   legacy_v07        a frame header with the magic number of format v0.7
 */
static const struct zstd_case zstd_cases[] = {
    {"compressible", 0, 0},
    {"incompressible", 0, 0},
    {"empty", 0, 0},
    {"unknown_size", 0, 0},
    {"over_window", ZSTD_error_dstSize_tooSmall, ZSTD_error_frameParameter_windowTooLarge},
    {"large_window", ZSTD_error_dstSize_tooSmall, ZSTD_error_frameParameter_windowTooLarge},
    {"bad_checksum", ZSTD_error_checksum_wrong, ZSTD_error_checksum_wrong},
    {"reserved_block", ZSTD_error_corruption_detected, ZSTD_error_corruption_detected},
    {"truncated", ZSTD_error_srcSize_wrong, ZSTD_CASE_UNFINISHED},
    {"legacy_v07", ZSTD_error_prefix_unknown, ZSTD_error_prefix_unknown},
};

#define ZSTD_CASE_COUNT (sizeof(zstd_cases) / sizeof(zstd_cases[0]))

#endif
