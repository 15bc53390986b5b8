// Scratch file system of the image fuzz targets.
//
// While the engine runs under a fuzz target, every path it passes to open
// (open64), opendir, mkdir, remove, access or rename, and every *at call
// given AT_FDCWD or an absolute name, resolves inside a private scratch
// folder (a name relative to a directory descriptor is already inside it:
// the engine reaches its directories from an open of "/"). The path is
// taken apart lexically against "/" (relative paths too, ".." stops at the
// top) and appended to the folder's own path. Nothing in the folder can be
// a symbolic link (the engine only creates regular files
// and directories), so the lexical result is where the kernel lands as well.
// The calls are redirected with the linker's --wrap, and only while a
// Redirect object lives; libFuzzer's own files are never touched.
//
// The folder holds the simulated flash partitions /dev/mtd0 to /dev/mtd3
// (16 MiB regular files that answer MEMGETINFO and MEMERASE, refuse what the
// kernel refuses, and end writes at their end like an MTD device), an empty
// /mnt/mtd and whatever the engine writes. reset() empties it between inputs
// in which the engine created, truncated or removed anything.
//
// The image under test can be placed in a guarded buffer: its last byte is
// the last byte of a read-only page followed by an inaccessible page, and the
// page in front of it is poisoned for ASan. Any read past either end faults;
// reads by the kernel are checked too: every write() whose source lies in the
// guarded region but not wholly inside the image aborts the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzfs
{

// Creates the scratch folder (once per process) and the flash partitions.
void init();
// The scratch folder's real path.
const std::string &root();
// Empties the scratch folder and recreates the flash partitions, unless
// nothing was changed since the last reset.
void reset();
// Number of redirected calls since the last reset: opens, directory and
// file operations, flash requests; the reads of the watched path aside.
unsigned long touched();
// Looks at one path (lstat, which the engine does once before it opens the
// file read-only) are counted apart, and its read-only opens do not count as
// touching: the image targets watch the device key file, which the engine
// reads before anything else.
void watch_reads(const char *path);
// Number of such looks since the process started.
unsigned long watched_reads();
// Read-only opens of this path do not count as touching either: the device
// files the engine reads before it accepts an image (its family, its
// version floor).
void allow_reads(const char *path);

// Redirects the engine's file-system calls into the scratch folder while it
// lives.
class Redirect
{
public:
    Redirect();
    ~Redirect();
    Redirect(const Redirect &) = delete;
    Redirect &operator=(const Redirect &) = delete;
};

// A copy of an image whose end touches an inaccessible page. One at a time.
class GuardedImage
{
public:
    GuardedImage(const uint8_t *data, size_t len);
    ~GuardedImage();
    GuardedImage(const GuardedImage &) = delete;
    GuardedImage &operator=(const GuardedImage &) = delete;
    const uint8_t *data() const { return data_; }

private:
    uint8_t *region_ = nullptr; // the poisoned bytes in front of the image
    size_t region_len_ = 0;
    const uint8_t *data_ = nullptr;
};

// Ends the process with a message; the fuzzer records the input.
[[noreturn]] void fail(const char *what);

} // namespace fuzzfs
