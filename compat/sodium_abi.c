/*
 * sodium_abi: what the distribution's libsodium archive needs beyond
 * uClibc-ng, so that a static uClibc-ng program can link the archive as it
 * is. Built into every uClibc-ng program (stream digests, signed images).
 *
 * The archive was compiled against glibc's headers with assertions and
 * _FORTIFY_SOURCE; the objects the signature check pulls in call
 *   __assert_fail          glibc's assert() failure report
 *   __explicit_bzero_chk   fortified explicit_bzero (wiping secrets)
 * and the library's misuse handler:
 *   sodium_misuse          defined here so that the library's core object,
 *                          with its CPU-feature dispatch and random-number
 *                          set-up (sodium_init), stays out of the program.
 *                          Verification needs neither.
 *   randombytes_buf        referred to by the object that holds
 *                          sodium_memzero and sodium_memcmp (for the canary
 *                          of guarded allocations, set up by sodium_init)
 *                          and by the key-pair object (random key pairs);
 *                          defined here so that the random-number layer (the
 *                          system source, ChaCha20) stays out as well.
 * A verification never calls the last two. A program that calls
 * sodium_init or any other function of the random-number layer fails to
 * link (those objects define a symbol defined here), so it cannot get these
 * stand-ins unawares; it needs a libsodium built for uClibc-ng
 * (UCLIBC_SODIUM_LIBRARY). The one way left to reach randombytes_buf is a
 * random key pair (crypto_sign_ed25519_keypair), which then aborts: derive
 * key pairs from a seed.
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void __assert_fail(const char *assertion, const char *file, unsigned int line, const char *function)
    __attribute__((noreturn));
void __explicit_bzero_chk(void *dst, size_t len, size_t dstlen);
void sodium_misuse(void) __attribute__((noreturn));
void randombytes_buf(void *buf, size_t size);

void __assert_fail(const char *assertion, const char *file, unsigned int line, const char *function)
{
    fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function ? function : "?", assertion);
    abort();
}

void __explicit_bzero_chk(void *dst, size_t len, size_t dstlen)
{
    if (len > dstlen) {
        fputs("*** buffer overflow detected ***: terminated\n", stderr);
        abort();
    }
    memset(dst, 0, len);
    /* the stores must happen although the memory is not read again */
    __asm__ __volatile__("" : : "r"(dst) : "memory");
}

/* A library function called against its contract (never by the updater). */
void sodium_misuse(void)
{
    abort();
}

/* Random numbers are never drawn by a signature check. */
void randombytes_buf(void *buf, size_t size)
{
    (void)buf;
    (void)size;
    fputs("randombytes_buf: no random-number source in this program\n", stderr);
    abort();
}
