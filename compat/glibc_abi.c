/*
 * glibc_abi: the glibc entry points that the distribution's iniparser,
 * libubootenv and zlib archives call, implemented on uClibc-ng, so that a
 * static uClibc-ng program can link those archives as they are. Built only
 * into the uClibc-ng programs.
 *
 * The archives were compiled against glibc's headers with _FORTIFY_SOURCE and
 * ISO C99 scanf, and with glibc's inline ctype macros. iniparser leaves six
 * symbols behind:
 *   __fprintf_chk, __vfprintf_chk, __sprintf_chk   fortified printf family
 *   __isoc99_sscanf                                C99 sscanf
 *   __ctype_b_loc, __ctype_tolower_loc              glibc's ctype tables
 * libubootenv and zlib (redundant slots) five more:
 *   __snprintf_chk, __vsnprintf_chk, __asprintf_chk, __memcpy_chk
 *   __getdelim                                     getline's body
 * The ctype tables are laid out as glibc lays them out (class bits, index
 * range -128..255) and filled from uClibc-ng's own classification, so both
 * libraries classify every byte alike in the C locale.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int __fprintf_chk(FILE *fp, int flag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int __vfprintf_chk(FILE *fp, int flag, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int __sprintf_chk(char *s, int flag, size_t slen, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
int __isoc99_sscanf(const char *s, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
const unsigned short **__ctype_b_loc(void);
const int32_t **__ctype_tolower_loc(void);

/* glibc's answer to a fortified call that would overrun its buffer. */
static void __attribute__((noreturn)) chk_fail(void)
{
    static const char msg[] = "*** buffer overflow detected ***: terminated\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    abort();
}

/* The flag asks glibc to refuse %n in writable formats; uClibc-ng has no such
 * check and iniparser's formats have no %n. */
int __vfprintf_chk(FILE *fp, int flag, const char *fmt, va_list ap)
{
    (void)flag;
    return vfprintf(fp, fmt, ap);
}

int __fprintf_chk(FILE *fp, int flag, const char *fmt, ...)
{
    va_list ap;
    int ret;

    (void)flag;
    va_start(ap, fmt);
    ret = vfprintf(fp, fmt, ap);
    va_end(ap);
    return ret;
}

int __sprintf_chk(char *s, int flag, size_t slen, const char *fmt, ...)
{
    va_list ap;
    int ret;

    (void)flag;
    if (slen == 0)
        chk_fail();
    va_start(ap, fmt);
    ret = vsnprintf(s, slen, fmt, ap);
    va_end(ap);
    if (ret >= 0 && (size_t)ret >= slen)
        chk_fail();
    return ret;
}

/* libubootenv and zlib (redundant slots). */
int __snprintf_chk(char *s, size_t maxlen, int flag, size_t slen, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
int __vsnprintf_chk(char *s, size_t maxlen, int flag, size_t slen, const char *fmt, va_list ap)
    __attribute__((format(printf, 5, 0)));
int __asprintf_chk(char **out, int flag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void *__memcpy_chk(void *dst, const void *src, size_t len, size_t dstlen);
ssize_t __getdelim(char **line, size_t *n, int delim, FILE *fp);

int __vsnprintf_chk(char *s, size_t maxlen, int flag, size_t slen, const char *fmt, va_list ap)
{
    (void)flag;
    if (slen < maxlen)
        chk_fail();
    return vsnprintf(s, maxlen, fmt, ap);
}

int __snprintf_chk(char *s, size_t maxlen, int flag, size_t slen, const char *fmt, ...)
{
    va_list ap;
    int ret;

    va_start(ap, fmt);
    ret = __vsnprintf_chk(s, maxlen, flag, slen, fmt, ap);
    va_end(ap);
    return ret;
}

int __asprintf_chk(char **out, int flag, const char *fmt, ...)
{
    va_list ap;
    int ret;

    (void)flag;
    va_start(ap, fmt);
    ret = vasprintf(out, fmt, ap);
    va_end(ap);
    return ret;
}

void *__memcpy_chk(void *dst, const void *src, size_t len, size_t dstlen)
{
    if (len > dstlen)
        chk_fail();
    return memcpy(dst, src, len);
}

ssize_t __getdelim(char **line, size_t *n, int delim, FILE *fp)
{
    return getdelim(line, n, delim, fp);
}

/* uClibc-ng's scanf already follows C99 (%a is a float conversion). */
int __isoc99_sscanf(const char *s, const char *fmt, ...)
{
    va_list ap;
    int ret;

    va_start(ap, fmt);
    ret = vsscanf(s, fmt, ap);
    va_end(ap);
    return ret;
}

/* glibc's class bits, as its <ctype.h> defines them on a little-endian
 * machine (each 16-bit entry is stored byte-swapped). */
#define GLIBC_ISBIT(bit) ((bit) < 8 ? ((1 << (bit)) << 8) : ((1 << (bit)) >> 8))
enum {
    G_UPPER = GLIBC_ISBIT(0),
    G_LOWER = GLIBC_ISBIT(1),
    G_ALPHA = GLIBC_ISBIT(2),
    G_DIGIT = GLIBC_ISBIT(3),
    G_XDIGIT = GLIBC_ISBIT(4),
    G_SPACE = GLIBC_ISBIT(5),
    G_PRINT = GLIBC_ISBIT(6),
    G_GRAPH = GLIBC_ISBIT(7),
    G_BLANK = GLIBC_ISBIT(8),
    G_CNTRL = GLIBC_ISBIT(9),
    G_PUNCT = GLIBC_ISBIT(10),
    G_ALNUM = GLIBC_ISBIT(11),
};

/* Indexed by any char value (signed or unsigned) and EOF: -128..255. */
#define CTYPE_ENTRIES 384
#define CTYPE_ORIGIN 128

static unsigned short class_table[CTYPE_ENTRIES];
static int32_t tolower_table[CTYPE_ENTRIES];
static const unsigned short *class_origin;
static const int32_t *tolower_origin;

static unsigned short glibc_class(int c)
{
    unsigned short m = 0;

    if (isupper(c))
        m |= G_UPPER;
    if (islower(c))
        m |= G_LOWER;
    if (isalpha(c))
        m |= G_ALPHA;
    if (isdigit(c))
        m |= G_DIGIT;
    if (isxdigit(c))
        m |= G_XDIGIT;
    if (isspace(c))
        m |= G_SPACE;
    if (isprint(c))
        m |= G_PRINT;
    if (isgraph(c))
        m |= G_GRAPH;
    if (isblank(c))
        m |= G_BLANK;
    if (iscntrl(c))
        m |= G_CNTRL;
    if (ispunct(c))
        m |= G_PUNCT;
    if (isalnum(c))
        m |= G_ALNUM;
    return m;
}

static void fill_tables(void)
{
    int c;

    for (c = -128; c < 256; c++) {
        /* Negative chars other than EOF stand for the bytes 128..255; like
         * glibc, they classify as those bytes and map to themselves. */
        int byte = (c < 0 && c != EOF) ? c + 256 : c;
        class_table[c + CTYPE_ORIGIN] = c == EOF ? 0 : glibc_class(byte);
        tolower_table[c + CTYPE_ORIGIN] = c < 0 ? c : tolower(c);
    }
    class_origin = class_table + CTYPE_ORIGIN;
    tolower_origin = tolower_table + CTYPE_ORIGIN;
}

const unsigned short **__ctype_b_loc(void)
{
    if (!class_origin)
        fill_tables();
    return &class_origin;
}

const int32_t **__ctype_tolower_loc(void)
{
    if (!tolower_origin)
        fill_tables();
    return &tolower_origin;
}
