/*
 * image_acceptance: the manifest, the device's family and its version floor.
 *
 * The manifest is copied out of the mapping before it is checked; everything
 * decided afterwards is decided on the copy. The device's files are opened
 * without blocking and checked on the open descriptor, so a FIFO at either
 * path never holds the run up.
 */
#include "image_acceptance.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The manifest is copied byte for byte out of the image, so the struct's size and the version's
// offset must match the on-disk layout exactly.
static_assert(sizeof(struct image_manifest) == IMAGE_MANIFEST_LEN, "the manifest is 72 bytes on disk");
static_assert(offsetof(struct image_manifest, version) == 64, "manifest version at offset 64");

/* The longest device file read: a family name or a floor, and a line end. */
#define DEVICE_TEXT_MAX 80
/* "18446744073709551615" */
#define FLOOR_DIGITS_MAX 20

static int printable(char c)
{
    return c >= 0x20 && c <= 0x7e;
}

// Accepts only 1 to MANIFEST_COMPATIBLE_LEN - 1 printable ASCII bytes followed by NUL padding to
// the field's end, so later strcmp and printf calls stay inside the field. why names the fault,
// and at gives its byte index, or -1 when no single byte is at fault.
int check_manifest_compatible(const struct image_manifest *manifest, const char **why, int32_t *at)
{
    const char *name = manifest->compatible;
    uint32_t end = 0;

    *why = NULL;
    *at = -1;
    // end stops at the first NUL; reaching MANIFEST_COMPATIBLE_LEN means the field has no NUL
    // anywhere.
    while (end < MANIFEST_COMPATIBLE_LEN && name[end] != '\0')
        end++;
    if (end == MANIFEST_COMPATIBLE_LEN) {
        *why = "holds no NUL byte";
        return -1;
    }
    if (end == 0) {
        *why = "is empty";
        return -1;
    }
    for (uint32_t k = 0; k < end; k++) {
        if (!printable(name[k])) {
            *why = "holds a byte that is not printable ASCII";
            *at = (int32_t)k;
            return -1;
        }
    }
    // Example: "abc" followed by a NUL and then 'x' at index 4 is refused with at set to 4.
    for (uint32_t k = end; k < MANIFEST_COMPATIBLE_LEN; k++) {
        if (name[k] != '\0') {
            *why = "holds a byte other than NUL after the name's end";
            *at = (int32_t)k;
            return -1;
        }
    }
    return 0;
}

// Returns 1 with the manifest copied out, 0 when the image has none, and -1 when it has several, a
// bad one or a malformed compatible field.
int read_image_manifest(const uint8_t *image, uint32_t image_len, struct image_manifest *manifest)
{
    struct section_place place;
    const char *why;
    int32_t at;

    switch (find_unique_section(image, image_len, SECTION_TYPE_MANIFEST, IMAGE_MANIFEST_LEN, &place)) {
    case SECTION_FOUND:
        break;
    case SECTION_ABSENT:
        return 0;
    case SECTION_SEVERAL:
    case SECTION_BAD_LENGTH:
    case SECTION_BAD_POSITION:
        report_section_fault(&place, "manifest", SECTION_TYPE_MANIFEST, IMAGE_MANIFEST_LEN, image_len);
        return -1;
    }
    /* checked and used on the private copy */
    memcpy(manifest, image + place.offset, sizeof *manifest);
    if (check_manifest_compatible(manifest, &why, &at) != 0) {
        if (at >= 0)
            printf("error of image: manifest section %d: compatible %s (byte %d is 0x%02x) \n", place.index, why, at,
                   (unsigned)(uint8_t)manifest->compatible[at]);
        else
            printf("error of image: manifest section %d: compatible %s \n", place.index, why);
        return -1;
    }
    return 1;
}

/* The text's length without one line end ("\n" or "\r\n"). */
static size_t without_line_end(const char *text, size_t len)
{
    // Only one line end is dropped: "abc\n\n" keeps a '\n', which then fails the printable check.
    if (len >= 2 && text[len - 2] == '\r' && text[len - 1] == '\n')
        return len - 2;
    if (len >= 1 && text[len - 1] == '\n')
        return len - 1;
    return len;
}

// name is zero-filled before the copy, so it has the same NUL padding as a manifest's field and
// strcmp compares them alike; n below MANIFEST_COMPATIBLE_LEN leaves at least one NUL.
int parse_device_compatible(const char *text, size_t len, char name[MANIFEST_COMPATIBLE_LEN])
{
    size_t n = without_line_end(text, len);

    if (n == 0 || n >= MANIFEST_COMPATIBLE_LEN)
        return -1;
    for (size_t k = 0; k < n; k++)
        if (!printable(text[k]))
            return -1;
    memset(name, 0, MANIFEST_COMPATIBLE_LEN);
    memcpy(name, text, n);
    return 0;
}

int parse_image_floor(const char *text, size_t len, uint64_t *floor)
{
    uint64_t value = 0;

    // Only "\n" is dropped here: "5\r\n" leaves '\r', which fails the digit check.
    if (len >= 1 && text[len - 1] == '\n')
        len--;
    // 20 digits is the length of UINT64_MAX written out; leading zeros count toward it, so "007"
    // is read as 7.
    if (len == 0 || len > FLOOR_DIGITS_MAX)
        return -1;
    for (size_t k = 0; k < len; k++) {
        uint64_t digit;
        if (text[k] < '0' || text[k] > '9')
            return -1;
        digit = (uint64_t)(text[k] - '0');
        // Refuses before multiplying: with value 1844674407370955161 a digit of 5 gives exactly
        // UINT64_MAX and passes, while 6 makes value exceed (UINT64_MAX - 6) / 10 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return -1;
        value = value * 10 + digit;
    }
    *floor = value;
    return 0;
}

enum device_file_state load_device_compatible(const char *path, char name[MANIFEST_COMPATIBLE_LEN])
{
    char text[DEVICE_TEXT_MAX + 2];
    size_t len;
    // follow is 1, so the family file may be a symlink to a regular file, while the floor below
    // must itself be a regular file.
    enum device_file_state found = read_device_file("device family", path, 1, text, DEVICE_TEXT_MAX, &len);

    if (found != DEVICE_FILE_READ)
        return found;
    // len above DEVICE_TEXT_MAX means the read hit its extra byte, so the file was longer than any
    // allowed content.
    if (len > DEVICE_TEXT_MAX || parse_device_compatible(text, len, name) != 0) {
        printf("error of image: device family %s is malformed: not 1 to 63 printable ASCII bytes and one line "
               "end \n",
               path);
        return DEVICE_FILE_REFUSED;
    }
    return DEVICE_FILE_READ;
}

enum device_file_state load_image_floor(const char *path, uint64_t *floor)
{
    char text[DEVICE_TEXT_MAX + 2];
    size_t len;
    enum device_file_state found = read_device_file("version floor", path, 0, text, DEVICE_TEXT_MAX, &len);

    if (found != DEVICE_FILE_READ)
        return found;
    if (len > DEVICE_TEXT_MAX || parse_image_floor(text, len, floor) != 0) {
        printf("error of image: version floor %s is malformed: not a decimal number below 2^64 and one line "
               "end \n",
               path);
        return DEVICE_FILE_REFUSED;
    }
    return DEVICE_FILE_READ;
}

// Either device file being refused stops everything. With no manifest the image is accepted only
// if the device has neither file; with one, the family must match when present and the version
// must be at least the floor, equal passing. On acceptance raise_to is the manifest's version even
// when no floor file exists.
int check_manifest_acceptance(const struct image_manifest *manifest, const char *absent, const char *compatible_path,
                              const char *floor_path, uint64_t *raise_to, int *has_version)
{
    char family[MANIFEST_COMPATIBLE_LEN];
    uint64_t floor = 0;
    enum device_file_state family_file, floor_file;
    int has_family, has_floor;

    *raise_to = 0;
    *has_version = 0;
    family_file = load_device_compatible(compatible_path, family);
    if (family_file == DEVICE_FILE_REFUSED)
        return -1;
    floor_file = load_image_floor(floor_path, &floor);
    if (floor_file == DEVICE_FILE_REFUSED)
        return -1;
    has_family = family_file == DEVICE_FILE_READ;
    has_floor = floor_file == DEVICE_FILE_READ;
    if (!manifest) {
        if (has_family || has_floor) {
            printf("error of image: %s, and this device has %s \n", absent, has_family ? compatible_path : floor_path);
            return -1;
        }
        return 0;
    }
    if (has_family && strcmp(manifest->compatible, family) != 0) {
        printf("error of image: made for %s, this device is %s \n", manifest->compatible, family);
        return -1;
    }
    if (has_floor && manifest->version < floor) {
        printf("error of image: version %" PRIu64 " is older than this device's %" PRIu64 " \n", manifest->version,
               floor);
        return -1;
    }
    *raise_to = manifest->version;
    *has_version = 1;
    return 0;
}

int check_image_acceptance(const struct image_head *handle, const char *compatible_path, const char *floor_path,
                           uint64_t *raise_to, int *has_version)
{
    struct image_manifest manifest;
    char absent[96];
    int found;

    *raise_to = 0;
    *has_version = 0;
    // found is 0 when the image has no manifest; a NULL manifest is then passed so the device
    // files decide, and absent is the text reported if they exist.
    found = read_image_manifest(handle->data, (uint32_t)handle->len, &manifest);
    if (found < 0)
        return -1;
    snprintf(absent, sizeof absent, "no manifest section (type 0x%x) among the section entries", SECTION_TYPE_MANIFEST);
    return check_manifest_acceptance(found ? &manifest : NULL, absent, compatible_path, floor_path, raise_to,
                                     has_version);
}

static int floor_not_raised(const char *path, uint64_t version, const char *reason)
{
    printf("error of version floor %s: not raised to %" PRIu64 ": %s \n", path, version, reason);
    return -1;
}

/* The floor's replacement, written and flushed before the first block. */
static struct {
    // Set only while the temp file exists, written, synced and open in file.fd.
    int prepared;
    // Directory of the floor path that file's names are resolved in; owned here and -1 when none
    // is open.
    int dir;
    struct file_replacement file;
    // Identity of the temp file when it was made, compared later to see whether the same file is
    // still at the temp name.
    dev_t dev;
    ino_t ino;
    uint64_t version;
} floor_next = {0, -1, {-1, -1, {0}, {0}}, 0, 0, 0};

/* The floor's replacement holding version: written, flushed, left open in
 * floor->fd. 0, or -1 with errno set and nothing left behind. */
static int write_floor_replacement(int dir, const char *name, uint64_t version, struct file_replacement *floor)
{
    char text[FLOOR_DIGITS_MAX + 2];

    // The longest text is 20 digits and '\n', which with the NUL fills the FLOOR_DIGITS_MAX + 2
    // bytes exactly.
    snprintf(text, sizeof text, "%" PRIu64 "\n", version);
    if (replacement_open(floor, dir, name, 0644) != 0)
        return -1;
    // The content is synced here so that the rename at commit can only ever expose a complete
    // floor.
    if (replacement_write(floor, text, strlen(text)) != 0 || fsync(floor->fd) != 0) {
        replacement_discard(floor);
        return -1;
    }
    return 0;
}

// Returns floor_next to its empty state; it can be called any number of times, since each part is
// released only if held.
void abandon_image_floor(void)
{
    if (floor_next.prepared)
        replacement_discard(&floor_next.file);
    if (floor_next.dir >= 0)
        close(floor_next.dir);
    floor_next.prepared = 0;
    floor_next.dir = -1;
}

int prepare_floor_before_blocks(const char *path, uint64_t version)
{
    uint64_t floor = 0;

    /* the floor must be able to take the new version before anything is
     * written: a success reported for an image whose version the floor does
     * not then hold would let that older image back in */
    switch (load_image_floor(path, &floor)) {
    case DEVICE_FILE_REFUSED:
        return -1;
    case DEVICE_FILE_READ:
        // The floor already holds this version or a higher one, so nothing needs preparing and
        // nothing will be written.
        if (floor >= version)
            return 0;
        break;
    case DEVICE_FILE_ABSENT:
        break;
    }
    return prepare_image_floor(path, version);
}

int prepare_image_floor(const char *path, uint64_t version)
{
    const char *name;
    struct stat st;

    // Any earlier preparation, perhaps for another version, is dropped first, so at most one temp
    // file is held.
    abandon_image_floor();
    floor_next.dir = open_parent_dir(path, &name);
    if (floor_next.dir >= 0 && write_floor_replacement(floor_next.dir, name, version, &floor_next.file) == 0 &&
        fstat(floor_next.file.fd, &st) == 0) {
        floor_next.prepared = 1;
        floor_next.dev = st.st_dev;
        floor_next.ino = st.st_ino;
        floor_next.version = version;
        return 0;
    }
    printf("error of image: version floor %s cannot be raised to %" PRIu64 ": %s; nothing written \n", path, version,
           strerror(errno));
    abandon_image_floor();
    return -1;
}

/* The prepared replacement for version, still where it was put (a file set
 * of the image may have removed or replaced it since). */
static int floor_prepared_for(uint64_t version)
{
    struct stat st;

    // fstatat with AT_SYMLINK_NOFOLLOW checks the entry itself; a temp file removed, or replaced
    // by another file or link, no longer matches dev and ino, so the prepared one is not
    // committed.
    return floor_next.prepared && floor_next.version == version &&
           fstatat(floor_next.dir, floor_next.file.temp, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == floor_next.dev && st.st_ino == floor_next.ino;
}

// Returns 1 when the floor was replaced with version, 0 when it already read at least as high, and
// -1 on failure with a report printed. The old floor is read directly in one read rather than
// through load_image_floor, so a bad one prints nothing and is simply replaced.
int raise_image_floor(const char *path, uint64_t version)
{
    struct file_replacement fresh;
    struct file_replacement *floor = &fresh;
    const char *name;
    uint64_t current;
    int dir = -1, result = 1;

    /* a floor that reads at least as high stays; anything else is replaced */
    {
        char old[DEVICE_TEXT_MAX + 2];
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
            int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) {
                ssize_t got = read(fd, old, DEVICE_TEXT_MAX + 1);
                close(fd);
                if (got > 0 && parse_image_floor(old, (size_t)got, &current) == 0 && current >= version) {
                    abandon_image_floor();
                    return 0;
                }
            }
        }
    }
    if (floor_prepared_for(version)) {
        // prepared is cleared before commit so the final abandon_image_floor only closes the
        // directory and does not try to unlink a temp file already renamed into place.
        floor = &floor_next.file;
        floor_next.prepared = 0;
    } else {
        abandon_image_floor();
        dir = open_parent_dir(path, &name);
        if (dir < 0 || write_floor_replacement(dir, name, version, &fresh) != 0)
            result = -1;
    }
    // REPLACEMENT_SYNC counts as failure here, even though the new floor has been renamed into
    // place.
    if (result == 1 && replacement_commit(floor) != REPLACEMENT_DONE)
        result = -1;
    if (result == 1)
        printf("version floor %s raised to %" PRIu64 " \n", path, version);
    else
        floor_not_raised(path, version, strerror(errno));
    if (dir >= 0)
        close(dir);
    // Closes floor_next.dir, which the commit of a prepared file still needed, and clears any
    // other preparation.
    abandon_image_floor();
    return result;
}
