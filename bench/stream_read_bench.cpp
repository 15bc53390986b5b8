/*
 * stream_read_bench: how fast the updater's stream reader (image_stream)
 * hands out a stream's data, and what its two costs, the chunk digests and
 * zstd's decompression, take apart.
 *
 *   stream_read_bench STREAM [RUNS]      (RUNS default 5, at most 99)
 *
 * Reads STREAM (a stream file, docs/image-format.md#streamed-images) into
 * an in-memory file (memfd), then RUNS times each, timed with
 * CLOCK_MONOTONIC:
 *   reader  stream_read_header and stream_check_blocks on the memfd from
 *           its start, then stream_next_chunk to the end into two buffers
 *           of one chunk, as the updater's stream run calls them (every
 *           chunk read, checked against its digest, a zstd chunk
 *           decompressed; the trailer and the end checked); no device key,
 *           so no signature check
 *   digest  stream_chunk_digest of every chunk as stored, from memory
 *   zstd    ZSTD_decompressDCtx of every zstd chunk, from memory, into a
 *           buffer of one chunk, with a context limited to a window of one
 *           chunk as the reader's
 * and prints one line with each median as MiB of data per second: the
 * data space's bytes over the reader's and the digests' time, the zstd
 * chunks' data bytes over the decompressions' time:
 *
 *   stream 8.75 MiB of data, 140 chunks of 65536, 137 zstd: reader 420.1 MiB/s, digest 700.2 MiB/s,
 *   zstd 1500.3 MiB/s (medians of 5)
 *
 * Exit status 1 when the stream does not read to its end (nothing would be
 * measured), 2 on a usage error. C-style, built like image_updater.
 */
#include "image_stream.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifdef UPDATER_ZSTD
#include <zstd.h>
#endif

#define MAX_RUNS 99

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int compare_double(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double median(double *v, int n)
{
    qsort(v, (size_t)n, sizeof v[0], compare_double);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* The whole file, or NULL after a message. */
static uint8_t *read_whole(const char *path, size_t *len)
{
    FILE *f = fopen(path, "rb");
    struct stat st;
    uint8_t *bytes;

    if (!f || fstat(fileno(f), &st) != 0 || st.st_size <= 0) {
        fprintf(stderr, "stream_read_bench: cannot read %s\n", path);
        if (f)
            fclose(f);
        return NULL;
    }
    *len = (size_t)st.st_size;
    bytes = (uint8_t *)malloc(*len);
    if (!bytes || fread(bytes, 1, *len, f) != *len) {
        fprintf(stderr, "stream_read_bench: cannot read %s\n", path);
        free(bytes);
        bytes = NULL;
    }
    fclose(f);
    return bytes;
}

/* The reader over the whole stream in fd: 0 when every chunk came and the
 * end was checked, else -1 (the reader printed why). */
static int read_through(int fd, uint8_t *data, uint8_t *stored, uint32_t *chunks)
{
    struct stream_reader r;
    struct stream_chunk chunk;
    int got;

    *chunks = 0;
    if (lseek(fd, 0, SEEK_SET) != 0 || stream_read_header(&r, fd) != 0)
        return -1;
    if (stream_check_blocks(&r) != 0) {
        stream_close(&r);
        return -1;
    }
    while ((got = stream_next_chunk(&r, data, stored, &chunk)) == 1)
        (*chunks)++;
    stream_close(&r);
    return got == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    double t_reader[MAX_RUNS], t_digest[MAX_RUNS], t_zstd[MAX_RUNS];
    struct stream_head head_copy;
    const struct stream_head *head = &head_copy;
    uint8_t *bytes, *data, *stored;
    uint64_t zstd_bytes = 0;
    uint32_t zstd_chunks = 0, chunks;
    size_t len;
    int runs = 5, fd, result = 1;

    if (argc < 2 || argc > 3 || (argc == 3 && ((runs = atoi(argv[2])) < 1 || runs > MAX_RUNS))) {
        fprintf(stderr, "usage: %s STREAM [RUNS]   (1..%d, default 5)\n", argv[0], MAX_RUNS);
        return 2;
    }
    bytes = read_whole(argv[1], &len);
    if (!bytes)
        return 1;
    memset(&head_copy, 0, sizeof head_copy);
    if (len >= sizeof head_copy)
        memcpy(&head_copy, bytes, sizeof head_copy);
    if (len < STREAM_HEAD_LEN || memcmp(head->magic, STREAM_MAGIC, STREAM_MAGIC_LEN) != 0 ||
        head->chunk_size < STREAM_CHUNK_MIN || head->chunk_size > STREAM_CHUNK_MAX || head->header_len > len) {
        fprintf(stderr, "stream_read_bench: %s is no stream\n", argv[1]);
        free(bytes);
        return 1;
    }
    fd = memfd_create("stream", 0);
    data = (uint8_t *)malloc(head->chunk_size);
    stored = (uint8_t *)malloc(head->chunk_size);
    if (fd < 0 || !data || !stored || write(fd, bytes, len) != (ssize_t)len) {
        fprintf(stderr, "stream_read_bench: no room for the stream in memory\n");
        goto out;
    }

    for (int k = 0; k < runs; k++) {
        double start = now_s();
        if (read_through(fd, data, stored, &chunks) != 0 || chunks != head->chunk_count) {
            fprintf(stderr, "stream_read_bench: %s does not read to its end\n", argv[1]);
            goto out;
        }
        t_reader[k] = now_s() - start;
    }

    for (int k = 0; k < runs; k++) {
        size_t at = head->header_len;
        uint8_t digest[STREAM_DIGEST_LEN];
        double start = now_s();
        for (uint32_t c = 0; c < head->chunk_count; c++) {
            struct stream_chunk_head ch;
            memcpy(&ch, bytes + at, sizeof ch);
            stream_chunk_digest(&ch, bytes + at + sizeof ch, digest);
            at += sizeof ch + ch.stored_len;
        }
        t_digest[k] = now_s() - start;
    }

#ifdef UPDATER_ZSTD
    {
        ZSTD_DCtx *dctx = ZSTD_createDCtx();
        int window_log = 0;

        while ((1u << window_log) < head->chunk_size)
            window_log++;
        if (!dctx || ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log))) {
            fprintf(stderr, "stream_read_bench: no zstd context\n");
            ZSTD_freeDCtx(dctx);
            goto out;
        }
        for (int k = 0; k < runs; k++) {
            size_t at = head->header_len;
            double start = now_s();
            zstd_chunks = 0;
            zstd_bytes = 0;
            for (uint32_t c = 0; c < head->chunk_count; c++) {
                struct stream_chunk_head ch;
                memcpy(&ch, bytes + at, sizeof ch);
                if (ch.encoding == STREAM_ENCODING_ZSTD) {
                    size_t n = ZSTD_decompressDCtx(dctx, data, head->chunk_size, bytes + at + sizeof ch, ch.stored_len);
                    if (ZSTD_isError(n) || n != stream_chunk_len(head, c)) {
                        fprintf(stderr, "stream_read_bench: chunk %u does not decompress\n", c);
                        ZSTD_freeDCtx(dctx);
                        goto out;
                    }
                    zstd_chunks++;
                    zstd_bytes += n;
                }
                at += sizeof ch + ch.stored_len;
            }
            t_zstd[k] = now_s() - start;
        }
        ZSTD_freeDCtx(dctx);
    }
#endif

    printf("stream %.2f MiB of data, %u chunks of %u, %u zstd: reader %.1f MiB/s, digest %.1f MiB/s, ",
           head->data_len / 1048576.0, head->chunk_count, head->chunk_size, zstd_chunks,
           head->data_len / 1048576.0 / median(t_reader, runs), head->data_len / 1048576.0 / median(t_digest, runs));
    if (zstd_chunks > 0)
        printf("zstd %.1f MiB/s (medians of %d)\n", (double)zstd_bytes / 1048576.0 / median(t_zstd, runs), runs);
    else
        printf("zstd none (medians of %d)\n", runs);
    result = 0;
out:
    if (fd >= 0)
        close(fd);
    free(data);
    free(stored);
    free(bytes);
    return result;
}
