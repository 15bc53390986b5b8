/*
 * verify_bench: how long the updater takes to check the signature of an
 * image of the largest size it maps (30 MiB).
 *
 *   verify_bench [RUNS]      (default 5, at most 99)
 *
 * Builds the image in memory (a pseudo-random payload, a block table, the
 * signature section right before the 124-byte trailer), signs it as the
 * image packer does (Ed25519 over the SHA-512 digest of the image without
 * the signature bytes), then times verify_image_signature() RUNS times with
 * CLOCK_MONOTONIC and prints the median:
 *
 *   verify 30 MiB: 123.4 ms (median of 5)
 *
 * Exit status 1 when the image does not verify (nothing would be measured).
 * C-style, so that it builds for the host and as a static uClibc-ng program
 * for the board.
 */
#include "image_extra.h"
#include "image_signature.h"

#include <sodium/crypto_sign_ed25519.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_RUNS 99

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

static void put_u32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* A 30 MiB image: payload, one flash block in the table, signature, trailer. */
static uint8_t *build_image(uint32_t len, uint32_t *sig_offset)
{
    uint8_t *image = (uint8_t *)malloc(len);
    uint32_t table_offset = 0, table_len = 2 * (uint32_t)sizeof(struct block_desc);
    uint32_t data_offset = table_len, sig = len - IMAGE_TAIL_LEN - IMAGE_SIGNATURE_LEN;
    uint32_t x = 0x2519u;
    struct block_desc desc;
    uint8_t *tail;

    if (!image)
        return NULL;
    /* xorshift32: the digest's speed does not depend on the bytes, but a
     * page of zeros could be shared by the kernel and never touched */
    for (uint32_t k = 0; k + 4 <= len; k += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        put_u32(image + k, x);
    }

    memset(&desc, 0, sizeof desc);
    strcpy(desc.name, "/dev/mtd0");
    desc.size = sig - data_offset;
    desc.usedsize = desc.size;
    desc.image_offset = data_offset;
    memcpy(image + table_offset, &desc, sizeof desc);
    memset(image + table_offset + sizeof desc, 0, sizeof desc); /* size 0 ends the table */

    tail = image + len - IMAGE_TAIL_LEN;
    memset(tail, 0, IMAGE_TAIL_LEN);
    put_u32(tail + 32, 2);
    put_u32(tail + 48, SECTION_TYPE_BLOCK_TABLE);
    put_u32(tail + 52, table_offset);
    put_u32(tail + 56, table_len);
    put_u32(tail + 60, SECTION_TYPE_SIGNATURE);
    put_u32(tail + 64, sig);
    put_u32(tail + 68, IMAGE_SIGNATURE_LEN);
    *sig_offset = sig;
    return image;
}

static int compare_double(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    const uint32_t len = IMAGE_MAX_LEN;
    uint8_t seed[crypto_sign_ed25519_SEEDBYTES];
    struct device_keys keys;
    uint8_t sk[crypto_sign_ed25519_SECRETKEYBYTES], digest[IMAGE_DIGEST_LEN];
    double took[MAX_RUNS];
    uint32_t sig_offset;
    uint8_t *image;
    int runs = 5;

    if (argc > 2 || (argc == 2 && (runs = atoi(argv[1])) < 1) || runs > MAX_RUNS) {
        fprintf(stderr, "usage: %s [RUNS]   (1..%d, default 5)\n", argv[0], MAX_RUNS);
        return 2;
    }
    image = build_image(len, &sig_offset);
    if (!image) {
        fprintf(stderr, "verify_bench: no memory for a %u-byte image\n", len);
        return 1;
    }
    for (unsigned k = 0; k < sizeof seed; k++)
        seed[k] = (uint8_t)(k * 7 + 1);
    crypto_sign_ed25519_seed_keypair(keys.key[0], sk, seed);
    keys.count = 1;
    image_signature_digest(image, len, sig_offset, digest);
    crypto_sign_ed25519_detached(image + sig_offset, NULL, digest, sizeof digest, sk);

    for (int k = 0; k < runs; k++) {
        double start = now_ms();
        int rc = verify_image_signature(image, len, &keys);
        took[k] = now_ms() - start;
        if (rc != 0) {
            fprintf(stderr, "verify_bench: the signed image does not verify\n");
            free(image);
            return 1;
        }
    }
    qsort(took, (size_t)runs, sizeof took[0], compare_double);
    printf("verify %u MiB: %.1f ms (median of %d)\n", len >> 20,
           runs % 2 ? took[runs / 2] : (took[runs / 2 - 1] + took[runs / 2]) / 2, runs);
    free(image);
    return 0;
}
