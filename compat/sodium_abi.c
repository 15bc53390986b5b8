/*
 * sodium_abi: what the distribution's libsodium archive needs beyond
 * uClibc-ng, so that a static uClibc-ng program can link the archive as it
 * is. Built only into the uClibc-ng programs that verify signed images.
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
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void __assert_fail(const char *assertion, const char *file, unsigned int line, const char *function)
    __attribute__((noreturn));
void __explicit_bzero_chk(void *dst, size_t len, size_t dstlen);
void sodium_misuse(void) __attribute__((noreturn));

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
