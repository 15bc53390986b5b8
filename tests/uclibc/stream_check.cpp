/*
 * stream_check DIR KEY STREAM: reads STREAM with the product's stream reader
 * on a device whose key file is KEY (a missing file: no key) and whose
 * family and floor files would be DIR/compatible and DIR/image_floor, the
 * way an engine does, and
 * prints one line per chunk handed out (its index, data-space offset, length
 * and FNV-1a hash), the reader's own refusal line if any, and "open: -1"
 * or "end: 0" / "end: -1". Built against glibc and against uClibc-ng (with
 * zstd's decoder built for it); both must print what stream_cases expects.
 */
#include "image_stream.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static uint32_t fnv1a(const uint8_t *p, uint32_t len)
{
    uint32_t h = 2166136261u;
    for (uint32_t k = 0; k < len; k++)
        h = (h ^ p[k]) * 16777619u;
    return h;
}

int main(int argc, char **argv)
{
    char compatible[512], floor_path[512];
    struct stream_device device = {argc == 4 ? argv[2] : "", compatible, floor_path};
    struct stream_reader r;
    struct stream_chunk chunk;
    uint8_t *data, *stored;
    int fd, got;

    if (argc != 4) {
        fprintf(stderr, "usage: stream_check DIR KEY STREAM\n");
        return 2;
    }
    snprintf(compatible, sizeof compatible, "%s/compatible", argv[1]);
    snprintf(floor_path, sizeof floor_path, "%s/image_floor", argv[1]);
    fd = open(argv[3], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[3]);
        return 1;
    }
    if (stream_open(&r, fd, &device) != 0) {
        printf("open: -1\n");
        return 0;
    }
    data = (uint8_t *)malloc(r.head.chunk_size);
    stored = (uint8_t *)malloc(r.head.chunk_size);
    if (!data || !stored)
        return 1;
    while ((got = stream_next_chunk(&r, data, stored, &chunk)) == 1)
        printf("chunk %u at 0x%x: %u bytes, fnv1a 0x%08x\n", chunk.index, chunk.offset, chunk.len,
               fnv1a(chunk.data, chunk.len));
    printf("end: %d\n", got);
    stream_close(&r);
#ifdef UPDATER_SIGNATURES
    abandon_image_floor();
#endif
    free(data);
    free(stored);
    close(fd);
    return 0;
}
