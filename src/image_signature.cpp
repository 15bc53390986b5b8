/*
 * image_signature: the signature check of the image validation step.
 *
 * The digest is computed straight over the read-only mapping, in two
 * stretches around the signature bytes: no copy of the image is made and the
 * memory used does not depend on the image's size.
 */
#include "image_signature.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium/crypto_hash_sha512.h>
#include <sodium/crypto_sign_ed25519.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(crypto_sign_ed25519_BYTES == IMAGE_SIGNATURE_LEN, "Ed25519 signatures are 64 bytes");
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == DEVICE_KEY_LEN, "Ed25519 public keys are 32 bytes");
static_assert(crypto_hash_sha512_BYTES == IMAGE_DIGEST_LEN, "SHA-512 digests are 64 bytes");

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int parse_device_key(const char *text, size_t len, uint8_t key[DEVICE_KEY_LEN])
{
    size_t digits = 2 * (size_t)DEVICE_KEY_LEN;

    if (len < digits)
        return -1;
    if (len > digits) {
        const char *rest = text + digits;
        size_t rest_len = len - digits;
        if (!((rest_len == 1 && rest[0] == '\n') || (rest_len == 2 && rest[0] == '\r' && rest[1] == '\n')))
            return -1;
    }
    for (size_t k = 0; k < DEVICE_KEY_LEN; k++) {
        int hi = hex_digit(text[2 * k]);
        int lo = hex_digit(text[2 * k + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        key[k] = (uint8_t)(hi << 4 | lo);
    }
    return 0;
}

int parse_device_keys(const char *text, size_t len, struct device_keys *keys, uint32_t *bad_line)
{
    size_t at = 0;
    uint32_t line = 0;

    keys->count = 0;
    *bad_line = 0;
    while (at < len) {
        const char *start = text + at;
        const char *nl = (const char *)memchr(start, '\n', len - at);
        size_t n = nl ? (size_t)(nl - start) : len - at;

        line++;
        at += nl ? n + 1 : n;
        /* "\r\n" ends a line as "\n" does; a "\r" at the very end is no line end */
        if (nl && n > 0 && start[n - 1] == '\r')
            n--;
        if (n == 0 || start[0] == '#')
            continue;
        if (n != 2 * (size_t)DEVICE_KEY_LEN || keys->count == DEVICE_KEYS_MAX ||
            parse_device_key(start, n, keys->key[keys->count]) != 0) {
            *bad_line = keys->count == DEVICE_KEYS_MAX ? 0 : line;
            return -1;
        }
        keys->count++;
    }
    return keys->count > 0 ? 0 : -1;
}

/* The one line of a device file that is there but cannot be used. */
static int device_file_unreadable(const char *what, const char *path, const char *reason)
{
    printf("error of image: %s %s cannot be read: %s \n", what, path, reason);
    return -1;
}

int read_device_file(const char *what, const char *path, int follow, char *text, size_t max, size_t *len)
{
    struct stat st;
    size_t got = 0;
    int fd, err = 0;

    *len = 0;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : device_file_unreadable(what, path, strerror(errno));
    if (S_ISDIR(st.st_mode))
        return device_file_unreadable(what, path, strerror(EISDIR));
    if (!S_ISREG(st.st_mode) && !(follow && S_ISLNK(st.st_mode)))
        return device_file_unreadable(what, path, "not a regular file");
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return device_file_unreadable(what, path, strerror(errno));
    if (fstat(fd, &st) != 0) {
        err = errno;
        close(fd);
        return device_file_unreadable(what, path, strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return device_file_unreadable(what, path, S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
    }
    while (got < max + 1) {
        ssize_t n = read(fd, text + got, max + 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (err != 0)
        return device_file_unreadable(what, path, strerror(err));
    text[got] = '\0';
    *len = got;
    return 1;
}

int load_device_keys(const char *path, struct device_keys *keys)
{
    /* one byte more than the longest file read, to see a longer one */
    char text[DEVICE_KEY_FILE_MAX + 2];
    size_t got;
    uint32_t bad_line;
    int found, result = -1;

    keys->count = 0;
    /* nothing at all at the path is the one way to have no key; a link is
     * followed (the device's /etc is root's) */
    found = read_device_file("device key", path, 1, text, DEVICE_KEY_FILE_MAX, &got);
    if (found <= 0)
        return found;
    if (got > DEVICE_KEY_FILE_MAX)
        printf("error of image: device key %s is malformed: longer than %u bytes \n", path, DEVICE_KEY_FILE_MAX);
    else if (parse_device_keys(text, got, keys, &bad_line) == 0)
        result = 1;
    else if (bad_line > 0)
        printf("error of image: device key %s is malformed: line %u is not 64 hexadecimal digits and one line "
               "end \n",
               path, bad_line);
    else if (keys->count == DEVICE_KEYS_MAX)
        printf("error of image: device key %s is malformed: more than %u keys \n", path, DEVICE_KEYS_MAX);
    else
        printf("error of image: device key %s is malformed: it holds no key \n", path);
    return result;
}

enum section_lookup find_unique_section(const uint8_t *image, uint32_t image_len, uint32_t type, uint32_t len,
                                        struct section_place *place)
{
    struct image_tail tail;
    int32_t sections;

    memset(place, 0, sizeof *place);
    place->index = -1;
    place->other = -1;
    memcpy(&tail, image + image_len - IMAGE_TAIL_LEN, sizeof tail);
    /* the entries the block-table search reads, and no others */
    sections = tail.count > IMAGE_TAIL_MAX_SECTIONS ? IMAGE_TAIL_MAX_SECTIONS : tail.count;
    for (int32_t k = 0; k < sections; k++) {
        if (tail.sections[k].type != type)
            continue;
        if (place->index >= 0) {
            place->other = k;
            return SECTION_SEVERAL;
        }
        place->index = k;
        place->offset = tail.sections[k].offset;
        place->len = tail.sections[k].len;
    }
    if (place->index < 0)
        return SECTION_ABSENT;
    if (place->len != len)
        return SECTION_BAD_LENGTH;
    /* inside the payload area: the trailer is never part of a section */
    if ((uint64_t)place->offset + len > (uint64_t)image_len - IMAGE_TAIL_LEN)
        return SECTION_BAD_POSITION;
    return SECTION_FOUND;
}

void image_signature_digest(const uint8_t *image, uint32_t image_len, uint32_t sig_offset,
                            uint8_t digest[IMAGE_DIGEST_LEN])
{
    crypto_hash_sha512_state state;
    uint32_t after = sig_offset + IMAGE_SIGNATURE_LEN;

    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, image, sig_offset);
    crypto_hash_sha512_update(&state, image + after, image_len - after);
    crypto_hash_sha512_final(&state, digest);
}

void report_section_fault(const struct section_place *place, const char *name, uint32_t type, uint32_t len,
                          uint32_t image_len)
{
    if (place->other >= 0)
        printf("error of image: section entries %d and %d are both %s sections (type 0x%x) \n", place->index,
               place->other, name, type);
    else if (place->len != len)
        printf("error of image: %s section %d: length 0x%x, not 0x%x \n", name, place->index, place->len, len);
    else
        printf("error of image: %s section %d: 0x%x+0x%x reaches past the payload area (0x%x bytes) \n", name,
               place->index, place->offset, len, image_len - IMAGE_TAIL_LEN);
}

int verify_image_signature(const uint8_t *image, uint32_t image_len, const struct device_keys *keys)
{
    struct section_place place;
    uint8_t digest[IMAGE_DIGEST_LEN];

    switch (find_unique_section(image, image_len, SECTION_TYPE_SIGNATURE, IMAGE_SIGNATURE_LEN, &place)) {
    case SECTION_FOUND:
        break;
    case SECTION_ABSENT:
        printf("error of image: unsigned: no signature section (type 0x%x) among the section entries \n",
               SECTION_TYPE_SIGNATURE);
        return -1;
    case SECTION_SEVERAL:
    case SECTION_BAD_LENGTH:
    case SECTION_BAD_POSITION:
        report_section_fault(&place, "signature", SECTION_TYPE_SIGNATURE, IMAGE_SIGNATURE_LEN, image_len);
        return -1;
    }
    image_signature_digest(image, image_len, place.offset, digest);
    for (uint32_t k = 0; k < keys->count; k++)
        if (crypto_sign_ed25519_verify_detached(image + place.offset, digest, sizeof digest, keys->key[k]) == 0)
            return 0;
    if (keys->count == 1)
        printf("error of image: signature section %d at 0x%x does not verify against the device key \n", place.index,
               place.offset);
    else
        printf("error of image: signature section %d at 0x%x does not verify against any of the %u device keys \n",
               place.index, place.offset, keys->count);
    return -1;
}

int check_image_signature(const struct image_head *handle, const char *key_path)
{
    struct device_keys keys;
    int loaded = load_device_keys(key_path, &keys);

    if (loaded < 0)
        return -1;
    if (loaded == 0) {
#ifdef UPDATER_REQUIRE_KEY
        printf("error of image: no device key at %s: this updater applies only signed images \n", key_path);
        return -1;
#else
        return 1;
#endif
    }
    return verify_image_signature(handle->data, (uint32_t)handle->len, &keys) == 0 ? 0 : -1;
}
