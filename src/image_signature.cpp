/*
 * image_signature: the signature check of the image validation step.
 *
 * The digest is computed straight over the read-only mapping, in two
 * stretches around the signature bytes: no copy of the image is made and the
 * memory used does not depend on the image's size.
 */
#include "image_signature.h"

#include <sodium/crypto_hash_sha512.h>
#include <sodium/crypto_sign_ed25519.h>
#include <stdio.h>
#include <string.h>

// These checks tie the header's lengths to libsodium's Ed25519 and SHA-512 sizes, so buffers sized
// by the header always match what the library reads or writes.
static_assert(crypto_sign_ed25519_BYTES == IMAGE_SIGNATURE_LEN, "Ed25519 signatures are 64 bytes");
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == DEVICE_KEY_LEN, "Ed25519 public keys are 32 bytes");
static_assert(crypto_hash_sha512_BYTES == IMAGE_DIGEST_LEN, "SHA-512 digests are 64 bytes");

// Value of one hexadecimal digit in either case, or -1 for any other character, which makes
// parse_device_key refuse the key.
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

// Needs exactly 2*DEVICE_KEY_LEN hex digits (64 for a 32-byte key), optionally followed by a
// single "\n" or "\r\n" and nothing else, so 64, 65 or 66 bytes. Returns 0 with key filled, else
// -1, and key may already be partly written.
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
        // High digit first: the text "a7" gives the byte 0xa7.
        key[k] = (uint8_t)(hi << 4 | lo);
    }
    return 0;
}

// One key per line; empty lines and lines starting with '#' are skipped. On failure bad_line is
// the 1-based number of the offending line, or 0 when there are more than DEVICE_KEYS_MAX keys or
// none at all; keys->count then tells which of those two it was.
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
        // at moves past the '\n'; a last line without one takes the rest of the text and ends the
        // loop.
        at += nl ? n + 1 : n;
        /* "\r\n" ends a line as "\n" does; a "\r" at the very end is no line end */
        if (nl && n > 0 && start[n - 1] == '\r')
            n--;
        // A bare "\r\n" line shrinks to n == 0 here; blank and comment lines still count toward
        // the reported line number.
        if (n == 0 || start[0] == '#')
            continue;
        // The line must be exactly the digits, since n already excludes its line end; a line with
        // a leading space has n == 65 and is refused.
        if (n != 2 * (size_t)DEVICE_KEY_LEN || keys->count == DEVICE_KEYS_MAX ||
            parse_device_key(start, n, keys->key[keys->count]) != 0) {
            *bad_line = keys->count == DEVICE_KEYS_MAX ? 0 : line;
            return -1;
        }
        keys->count++;
    }
    return keys->count > 0 ? 0 : -1;
}

// KEYS_ABSENT only when read_device_file finds nothing at the path, KEYS_LOADED after a complete
// parse, and KEYS_REFUSED for anything else, each refusal after one printed line.
enum key_file_state load_device_keys(const char *path, struct device_keys *keys)
{
    /* one byte more than the longest file read, to see a longer one */
    char text[DEVICE_KEY_FILE_MAX + 2];
    size_t got;
    uint32_t bad_line;
    enum device_file_state found;
    enum key_file_state result = KEYS_REFUSED;

    keys->count = 0;
    /* nothing at all at the path is the one way to have no key; a link is
     * followed (the device's /etc is root's) */
    found = read_device_file("device key", path, 1, text, DEVICE_KEY_FILE_MAX, &got);
    if (found != DEVICE_FILE_READ)
        return found == DEVICE_FILE_ABSENT ? KEYS_ABSENT : KEYS_REFUSED;
    if (got > DEVICE_KEY_FILE_MAX)
        printf("error of image: device key %s is malformed: longer than %u bytes \n", path, DEVICE_KEY_FILE_MAX);
    else if (parse_device_keys(text, got, keys, &bad_line) == 0)
        result = KEYS_LOADED;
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

// Hashes the image with the IMAGE_SIGNATURE_LEN signature bytes left out. For a 0x1000-byte image
// with the signature at 0x100, bytes 0..0xff and 0x140..0xfff are hashed. The caller must keep
// sig_offset + IMAGE_SIGNATURE_LEN within image_len.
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

// Tries the keys in order and returns the index of the first one that verifies the detached
// signature over message, or -1 when none does, including when keys->count is 0.
int signature_key_index(const uint8_t signature[IMAGE_SIGNATURE_LEN], const uint8_t *message, size_t len,
                        const struct device_keys *keys)
{
    for (uint32_t k = 0; k < keys->count; k++)
        if (crypto_sign_ed25519_verify_detached(signature, message, len, keys->key[k]) == 0)
            return (int)k;
    return -1;
}

// The signature section must appear exactly once, with the expected length and a valid place,
// before anything is verified. Returns 0 on success, or -1 after one report.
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
    // The message that was signed is the 64-byte digest, not the image, so a signer must sign the
    // digest computed the same way.
    if (signature_key_index(image + place.offset, digest, sizeof digest, keys) >= 0)
        return 0;
    if (keys->count == 1)
        printf("error of image: signature section %d at 0x%x does not verify against the device key \n", place.index,
               place.offset);
    else
        printf("error of image: signature section %d at 0x%x does not verify against any of the %u device keys \n",
               place.index, place.offset, keys->count);
    return -1;
}

enum key_file_state load_update_keys(const char *key_path, struct device_keys *keys)
{
    enum key_file_state state = load_device_keys(key_path, keys);

#ifdef UPDATER_REQUIRE_KEY
    // In a build with UPDATER_REQUIRE_KEY, a missing key file is reported and turned into
    // KEYS_REFUSED, so callers never see KEYS_ABSENT.
    if (state == KEYS_ABSENT) {
        printf("error of image: no device key at %s: this updater applies only signed images \n", key_path);
        return KEYS_REFUSED;
    }
#endif
    return state;
}

// With no key file the image is not examined at all (SIGNATURE_NO_KEY); a malformed key file or a
// signature that does not verify both give SIGNATURE_REFUSED.
enum signature_check check_image_signature(const struct image_head *handle, const char *key_path)
{
    struct device_keys keys;

    switch (load_update_keys(key_path, &keys)) {
    case KEYS_LOADED:
        break;
    case KEYS_ABSENT:
        return SIGNATURE_NO_KEY;
    case KEYS_REFUSED:
        return SIGNATURE_REFUSED;
    }
    return verify_image_signature(handle->data, (uint32_t)handle->len, &keys) == 0 ? SIGNATURE_VERIFIED
                                                                                   : SIGNATURE_REFUSED;
}
