// power_cut_fs: the device's flash file system with power cuts modelled.
//
// Usage:
//   power_cut_fs MOUNTDIR --trace FILE [--fixture DIR] [--fail-fsync SUFFIX] [--help]
//
// A FUSE file system held in memory, filled from DIR at start (files,
// directories and symbolic links with their modes and owners). Programs see
// an ordinary file system. Behind it, the model keeps what a power cut would
// leave on flash, in the manner of record-and-replay crash testers: every
// operation that changes the file system gets a number K (1, 2, ...), and
// after each one the simulator appends to FILE a record of what a cut right
// after operation K may leave. The record of the start state is K = 0.
// --fail-fsync SUFFIX: fsync and fdatasync of a file whose path ends with
// SUFFIX fail with EIO and make nothing durable (a flash that fails to
// program). Foreground, one request at a time; SIGTERM, SIGINT or SIGHUP unmount and
// end it. The mount is ready when MOUNTDIR is a mount point.
//
// The model
// ---------
// Every file, directory and symbolic link is an object with a number (its
// st_ino) and a list of versions. The first version is the durable one: what
// a cut leaves for sure. The last is the current one: what programs see.
// Every operation that changes an object appends one version to it.
//   file       mode, owner, contents
//   directory  mode, owner, entries (name -> object)
//   link       mode, owner, target
// Rules:
//   1. A file's contents, size, mode and owner become durable together, and
//      only through fsync or fdatasync on that file (fdatasync counts as a
//      full fsync). Closing a file does not make it durable.
//   2. A directory's entries (create, mkdir, symlink, unlink, rmdir, rename
//      into or out of it), mode and owner become durable only through
//      fsyncdir on that directory (fsync on an open directory). fsync on a
//      file does not make its name durable; fsyncdir does not make the
//      contents of the files it names durable.
//   3. A flush makes the object's current version durable and drops the
//      versions before it. A flush that completed is never lost.
//   4. A new object's first version (an empty file, an empty directory, a
//      link with its target) is durable from the start: it is only reached
//      through a directory entry, which rule 2 governs. A file that is
//      created, named durably and never flushed is found empty.
//   5. Until it is flushed, any of an object's changes may or may not have
//      reached flash when the power goes: a cut after K leaves each object
//      in its durable version or in any later version up to K, each object
//      independently of the others (no order between objects unless a flush
//      gave one). Within one object, changes reach flash in the order they
//      were made, one whole operation at a time: a cut never leaves part of
//      one write request, nor a mix of two operations' changes.
//   6. What a path holds after a cut: walk from the root, each directory in
//      the version the cut leaves it in, to the object and its version.
// Limits: sync(2) and syncfs(2) never reach a FUSE file system, so they are
// not modelled (a program that relies on them is judged as if it had not
// called them). Timestamps are not modelled (utimens is accepted and
// ignored; every time is the start time). Hard links, device nodes, FIFOs
// and sockets are refused with EPERM, RENAME_EXCHANGE with EINVAL. No space
// limit and no permission checks. Every version is a full copy: a file
// written in many requests costs memory for each.
//
// The trace
// ---------
// Lines starting with '#' are comments. Each record:
//   cut K OPERATION                   the operation and its arguments
//   durable PATH KIND MODE UID GID [DATA]
//                                     the durable view: one line per path,
//                                     walking from "/" through durable
//                                     versions only; DATA is a file's
//                                     contents or a link's target
//   object N KIND MODE UID GID PAYLOAD  object N's durable version
//   may N KIND MODE UID GID PAYLOAD   a later version of object N that a cut
//                                     may leave instead, oldest first; the
//                                     last one is the current version
//   end
// KIND is file, dir or link; MODE four octal digits; PAYLOAD is DATA for a
// file or a link, and "NAME"=N for each entry of a directory (blank
// separated). Object 1 is the root. Every object that some cut after K can
// reach is listed; one with no "may" line is fully durable. PATH, NAME and
// DATA are quoted: "..." with \\, \", \n and \xHH escapes for the other
// bytes outside 0x20..0x7e. Operations: create PATH MODE, write PATH
// OFFSET+LENGTH, truncate PATH SIZE, mkdir PATH MODE, symlink PATH TARGET,
// unlink PATH, rmdir PATH, rename FROM TO, chmod PATH MODE,
// chown PATH UID GID, fsync PATH, fdatasync PATH, fsyncdir PATH; the path
// is the request's (for a request on an open file, its path at open).

#include "fuse_serve.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace
{

constexpr const char *kProgram = "power_cut_fs";
constexpr uint64_t kRoot = 1;

const char kUsage[] = "Usage: power_cut_fs MOUNTDIR --trace FILE [--fixture DIR] [--fail-fsync SUFFIX] [--help]\n"
                      "\n"
                      "Serves an in-memory file system on MOUNTDIR through FUSE, filled from DIR\n"
                      "(files, directories, symbolic links, modes, owners). After every operation\n"
                      "that changes it, appends to FILE what a power cut right then may leave:\n"
                      "file contents are durable only after fsync/fdatasync on the file, directory\n"
                      "entries only after fsync on the directory; un-flushed changes may or may\n"
                      "not survive. Stays in the foreground; SIGTERM or SIGINT unmounts and exits.\n"
                      "The mount is ready when MOUNTDIR is a mount point. The rules and the trace\n"
                      "format are described at the top of power_cut_fs.cpp.\n"
                      "\n"
                      "  --fail-fsync SUFFIX  fsync of a file whose path ends with SUFFIX fails\n"
                      "                       with EIO and makes nothing durable\n";

enum class Kind { File, Dir, Link };

struct Version {
    unsigned mode = 0; // permission bits
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string data;                        // file contents or link target
    std::map<std::string, uint64_t> entries; // directory: name -> object
};

struct Object {
    Kind kind = Kind::File;
    std::vector<Version> versions; // [0] durable, back() current
};

struct Model {
    std::map<uint64_t, Object> objects;
    uint64_t next_number = kRoot + 1;
    uint64_t ops = 0;
    FILE *trace = nullptr;
    bool trace_failed = false;
    time_t start_time = 0;
};

Model g_model; // the FUSE loop is single-threaded

// One open file or directory.
struct Handle {
    uint64_t number = 0;
    std::string path; // at open, for the trace
};

std::set<Handle *> g_open_handles; // freed at shutdown if still open

// ---- objects ---------------------------------------------------------------

Object &object(uint64_t n)
{
    return g_model.objects.at(n);
}

const Version &current(uint64_t n)
{
    return object(n).versions.back();
}

// Appends a copy of the current version and returns it for changing.
Version &change(uint64_t n)
{
    std::vector<Version> &v = object(n).versions;
    v.push_back(v.back());
    return v.back();
}

// The current version becomes the durable one.
void flush_object(uint64_t n)
{
    std::vector<Version> &v = object(n).versions;
    v.erase(v.begin(), v.end() - 1);
}

uint64_t new_object(Kind kind, const Version &first)
{
    const uint64_t n = g_model.next_number++;
    Object &o = g_model.objects[n];
    o.kind = kind;
    o.versions.push_back(first);
    return n;
}

Version first_version(unsigned mode)
{
    Version v;
    v.mode = mode & 07777;
    const fuse_context *ctx = fuse_get_context();
    v.uid = ctx ? static_cast<uint32_t>(ctx->uid) : 0;
    v.gid = ctx ? static_cast<uint32_t>(ctx->gid) : 0;
    return v;
}

// ---- paths in the current view ---------------------------------------------

std::vector<std::string> components(const char *path)
{
    std::vector<std::string> out;
    std::string part;
    for (const char *p = path; *p; ++p) {
        if (*p != '/') {
            part += *p;
        } else if (!part.empty()) {
            out.push_back(part);
            part.clear();
        }
    }
    if (!part.empty())
        out.push_back(part);
    return out;
}

// Object number of path; 0 or -errno.
int lookup(const char *path, uint64_t &n)
{
    if (!path)
        return -ENOENT;
    n = kRoot;
    for (const std::string &name : components(path)) {
        if (object(n).kind != Kind::Dir)
            return -ENOTDIR;
        const auto &entries = current(n).entries;
        auto it = entries.find(name);
        if (it == entries.end())
            return -ENOENT;
        n = it->second;
    }
    return 0;
}

// The directory that holds path's last component, and that name.
int lookup_parent(const char *path, uint64_t &dir, std::string &name)
{
    std::vector<std::string> parts = path ? components(path) : std::vector<std::string>{};
    if (parts.empty())
        return -EBUSY; // the root itself
    name = parts.back();
    dir = kRoot;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (object(dir).kind != Kind::Dir)
            return -ENOTDIR;
        const auto &entries = current(dir).entries;
        auto it = entries.find(parts[i]);
        if (it == entries.end())
            return -ENOENT;
        dir = it->second;
    }
    return object(dir).kind == Kind::Dir ? 0 : -ENOTDIR;
}

Handle *handle_of(const fuse_file_info *fi)
{
    if (!fi)
        return nullptr;
    // FUSE keeps a file's handle in a 64-bit integer
    return reinterpret_cast<Handle *>(static_cast<uintptr_t>(fi->fh)); // NOLINT(performance-no-int-to-ptr)
}

// The object of a request: the open handle's when there is one.
int target_of(const char *path, const fuse_file_info *fi, uint64_t &n)
{
    if (Handle *h = handle_of(fi)) {
        n = h->number;
        return 0;
    }
    return lookup(path, n);
}

std::string path_of(const char *path, const fuse_file_info *fi)
{
    if (Handle *h = handle_of(fi))
        return h->path;
    return path ? path : "?";
}

// ---- the trace ---------------------------------------------------------------

std::string quote(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20 || u > 0x7e) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const char *kind_name(Kind k)
{
    return k == Kind::File ? "file" : k == Kind::Dir ? "dir" : "link";
}

std::string attributes(Kind kind, const Version &v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %04o %u %u", kind_name(kind), v.mode, v.uid, v.gid);
    return buf;
}

std::string payload(Kind kind, const Version &v)
{
    if (kind != Kind::Dir)
        return quote(v.data);
    std::string out;
    for (const auto &e : v.entries)
        out += (out.empty() ? "" : " ") + quote(e.first) + "=" + std::to_string(e.second);
    return out;
}

void write_durable(std::string &out, uint64_t n, const std::string &path)
{
    const Object &o = object(n);
    const Version &v = o.versions.front();
    out += "durable " + quote(path) + " " + attributes(o.kind, v);
    if (o.kind != Kind::Dir)
        out += " " + quote(v.data);
    out += "\n";
    if (o.kind != Kind::Dir)
        return;
    for (const auto &e : v.entries)
        write_durable(out, e.second, (path == "/" ? "" : path) + "/" + e.first);
}

// Every object that some version of a reachable directory names.
std::set<uint64_t> reachable()
{
    std::set<uint64_t> seen = {kRoot};
    std::vector<uint64_t> todo = {kRoot};
    while (!todo.empty()) {
        const Object &o = object(todo.back());
        todo.pop_back();
        for (const Version &v : o.versions)
            for (const auto &e : v.entries)
                if (seen.insert(e.second).second)
                    todo.push_back(e.second);
    }
    return seen;
}

void write_record(uint64_t k, const std::string &op)
{
    std::string out = "cut " + std::to_string(k) + " " + op + "\n";
    write_durable(out, kRoot, "/");
    for (uint64_t n : reachable()) {
        const Object &o = object(n);
        for (size_t i = 0; i < o.versions.size(); ++i) {
            const Version &v = o.versions[i];
            out += std::string(i == 0 ? "object " : "may ") + std::to_string(n) + " " + attributes(o.kind, v) + " " +
                   payload(o.kind, v) + "\n";
        }
    }
    out += "end\n";
    if (std::fputs(out.c_str(), g_model.trace) == EOF || std::fflush(g_model.trace) != 0) {
        if (!g_model.trace_failed)
            std::fprintf(stderr, "%s: cannot write the trace: %s\n", kProgram, std::strerror(errno));
        g_model.trace_failed = true;
    }
}

// Numbers one operation that changed the model and records the cut after it.
void record(const std::string &op)
{
    write_record(++g_model.ops, op);
}

// ---- FUSE callbacks: reading -------------------------------------------------

void fill_stat(uint64_t n, struct stat *st)
{
    const Object &o = object(n);
    const Version &v = o.versions.back();
    std::memset(st, 0, sizeof *st);
    st->st_ino = static_cast<ino_t>(n);
    st->st_uid = v.uid;
    st->st_gid = v.gid;
    st->st_atime = st->st_mtime = st->st_ctime = g_model.start_time;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(v.data.size());
    if (o.kind == Kind::File) {
        st->st_mode = S_IFREG | v.mode;
    } else if (o.kind == Kind::Link) {
        st->st_mode = S_IFLNK | v.mode;
    } else {
        st->st_mode = S_IFDIR | v.mode;
        st->st_nlink = 2;
        st->st_size = 4096;
        for (const auto &e : v.entries)
            if (object(e.second).kind == Kind::Dir)
                ++st->st_nlink;
    }
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_blksize = 4096;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *fi)
{
    uint64_t n;
    const int rc = target_of(path, fi, n);
    if (rc != 0)
        return rc;
    fill_stat(n, st);
    return 0;
}

int fs_readlink(const char *path, char *buf, size_t size)
{
    uint64_t n;
    const int rc = lookup(path, n);
    if (rc != 0)
        return rc;
    if (object(n).kind != Kind::Link)
        return -EINVAL;
    if (size == 0)
        return -EINVAL;
    const std::string &target = current(n).data;
    const size_t len = std::min(target.size(), size - 1);
    std::memcpy(buf, target.data(), len);
    buf[len] = 0;
    return 0;
}

int open_handle(uint64_t n, const char *path, fuse_file_info *fi)
{
    Handle *h = new (std::nothrow) Handle;
    if (!h)
        return -ENOMEM;
    h->number = n;
    h->path = path ? path : "?";
    g_open_handles.insert(h);
    fi->fh = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
    return 0;
}

int close_handle(fuse_file_info *fi)
{
    Handle *h = handle_of(fi);
    g_open_handles.erase(h);
    delete h;
    fi->fh = 0;
    return 0;
}

int fs_opendir(const char *path, fuse_file_info *fi)
{
    uint64_t n;
    const int rc = lookup(path, n);
    if (rc != 0)
        return rc;
    if (object(n).kind != Kind::Dir)
        return -ENOTDIR;
    return open_handle(n, path, fi);
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *fi, fuse_readdir_flags)
{
    uint64_t n;
    const int rc = target_of(path, fi, n);
    if (rc != 0)
        return rc;
    if (object(n).kind != Kind::Dir)
        return -ENOTDIR;
    const auto none = static_cast<fuse_fill_dir_flags>(0);
    filler(buf, ".", nullptr, 0, none);
    filler(buf, "..", nullptr, 0, none);
    for (const auto &e : current(n).entries) {
        struct stat st;
        fill_stat(e.second, &st);
        filler(buf, e.first.c_str(), &st, 0, none);
    }
    return 0;
}

int fs_releasedir(const char *, fuse_file_info *fi)
{
    return close_handle(fi);
}

int fs_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    const std::string &data = current(handle_of(fi)->number).data;
    if (off < 0)
        return -EINVAL;
    if (static_cast<uint64_t>(off) >= data.size())
        return 0;
    const size_t n = std::min(size, data.size() - static_cast<size_t>(off));
    std::copy_n(data.data() + off, n, buf);
    return static_cast<int>(n);
}

int fs_statfs(const char *, struct statvfs *st)
{
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = 1u << 20;
    st->f_bfree = st->f_bavail = 1u << 19;
    st->f_files = 1u << 16;
    st->f_ffree = st->f_favail = (1u << 16) - g_model.objects.size();
    st->f_namemax = 255;
    return 0;
}

// ---- FUSE callbacks: file contents ---------------------------------------------

int truncate_object(uint64_t n, off_t size, const std::string &path)
{
    if (object(n).kind == Kind::Dir)
        return -EISDIR;
    if (object(n).kind != Kind::File || size < 0)
        return -EINVAL;
    change(n).data.resize(static_cast<size_t>(size));
    record("truncate " + quote(path) + " " + std::to_string(size));
    return 0;
}

int fs_open(const char *path, fuse_file_info *fi)
{
    uint64_t n;
    const int rc = lookup(path, n);
    if (rc != 0)
        return rc;
    if (object(n).kind == Kind::Dir)
        return -EISDIR;
    // The kernel truncates with a separate request unless told otherwise;
    // an O_TRUNC here is honoured all the same.
    if ((fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY && !current(n).data.empty()) {
        const int t = truncate_object(n, 0, path);
        if (t != 0)
            return t;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return open_handle(n, path, fi);
}

int fs_create(const char *path, mode_t mode, fuse_file_info *fi)
{
    uint64_t dir;
    std::string name;
    const int rc = lookup_parent(path, dir, name);
    if (rc != 0)
        return rc;
    if (current(dir).entries.count(name))
        return -EEXIST;
    if (!S_ISREG(mode) && (mode & S_IFMT) != 0)
        return -EPERM;
    const uint64_t n = new_object(Kind::File, first_version(mode));
    change(dir).entries[name] = n;
    char m[16];
    std::snprintf(m, sizeof m, " %04o", static_cast<unsigned>(mode & 07777));
    record("create " + quote(path) + m);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return open_handle(n, path, fi);
}

int fs_write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    Handle *h = handle_of(fi);
    if (off < 0)
        return -EINVAL;
    if (size > static_cast<size_t>(INT32_MAX))
        size = INT32_MAX;
    std::string &data = change(h->number).data;
    const size_t end = static_cast<size_t>(off) + size;
    if (data.size() < end)
        data.resize(end);
    data.replace(static_cast<size_t>(off), size, buf, size);
    record("write " + quote(h->path) + " " + std::to_string(off) + "+" + std::to_string(size));
    return static_cast<int>(size);
}

int fs_truncate(const char *path, off_t size, fuse_file_info *fi)
{
    uint64_t n;
    const int rc = target_of(path, fi, n);
    if (rc != 0)
        return rc;
    return truncate_object(n, size, path_of(path, fi));
}

// --fail-fsync: the suffix of the paths whose flush fails; empty: none.
std::string g_fail_fsync;

bool flush_fails(const std::string &path)
{
    return !g_fail_fsync.empty() && path.size() >= g_fail_fsync.size() &&
           path.compare(path.size() - g_fail_fsync.size(), g_fail_fsync.size(), g_fail_fsync) == 0;
}

int fs_fsync(const char *path, int datasync, fuse_file_info *fi)
{
    uint64_t n;
    const int rc = target_of(path, fi, n);
    if (rc != 0)
        return rc;
    if (flush_fails(path_of(path, fi)))
        return -EIO;
    flush_object(n);
    record(std::string(datasync ? "fdatasync " : "fsync ") + quote(path_of(path, fi)));
    return 0;
}

int fs_fsyncdir(const char *path, int, fuse_file_info *fi)
{
    uint64_t n;
    const int rc = target_of(path, fi, n);
    if (rc != 0)
        return rc;
    flush_object(n);
    record("fsyncdir " + quote(path_of(path, fi)));
    return 0;
}

int fs_flush(const char *, fuse_file_info *)
{
    return 0; // closing makes nothing durable
}

int fs_release(const char *, fuse_file_info *fi)
{
    return close_handle(fi);
}

// ---- FUSE callbacks: names -------------------------------------------------------

int add_entry(const char *path, Kind kind, const Version &first, const std::string &op)
{
    uint64_t dir;
    std::string name;
    const int rc = lookup_parent(path, dir, name);
    if (rc != 0)
        return rc == -EBUSY ? -EEXIST : rc;
    if (current(dir).entries.count(name))
        return -EEXIST;
    const uint64_t n = new_object(kind, first);
    change(dir).entries[name] = n;
    record(op);
    return 0;
}

int fs_mkdir(const char *path, mode_t mode)
{
    char m[16];
    std::snprintf(m, sizeof m, " %04o", static_cast<unsigned>(mode & 07777));
    return add_entry(path, Kind::Dir, first_version(mode), "mkdir " + quote(path) + m);
}

int fs_symlink(const char *target, const char *path)
{
    Version v = first_version(0777);
    v.data = target;
    return add_entry(path, Kind::Link, v, "symlink " + quote(path) + " " + quote(target));
}

int remove_entry(const char *path, bool want_dir)
{
    uint64_t dir;
    std::string name;
    const int rc = lookup_parent(path, dir, name);
    if (rc != 0)
        return rc;
    auto it = current(dir).entries.find(name);
    if (it == current(dir).entries.end())
        return -ENOENT;
    const Object &o = object(it->second);
    if (want_dir && o.kind != Kind::Dir)
        return -ENOTDIR;
    if (!want_dir && o.kind == Kind::Dir)
        return -EISDIR;
    if (want_dir && !o.versions.back().entries.empty())
        return -ENOTEMPTY;
    change(dir).entries.erase(name);
    record(std::string(want_dir ? "rmdir " : "unlink ") + quote(path));
    return 0;
}

int fs_unlink(const char *path)
{
    return remove_entry(path, false);
}

int fs_rmdir(const char *path)
{
    return remove_entry(path, true);
}

// Whether `to` (object n, or 0 when absent) may be replaced by object src.
int check_replace(uint64_t src, uint64_t n, unsigned int flags)
{
    if (n == 0)
        return 0;
    if (flags & RENAME_NOREPLACE)
        return -EEXIST;
    const bool src_dir = object(src).kind == Kind::Dir;
    const Object &o = object(n);
    if (src_dir && o.kind != Kind::Dir)
        return -ENOTDIR;
    if (!src_dir && o.kind == Kind::Dir)
        return -EISDIR;
    if (o.kind == Kind::Dir && !o.versions.back().entries.empty())
        return -ENOTEMPTY;
    return 0;
}

int fs_rename(const char *from, const char *to, unsigned int flags)
{
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE))
        return -EINVAL;
    uint64_t from_dir, to_dir;
    std::string from_name, to_name;
    int rc = lookup_parent(from, from_dir, from_name);
    if (rc == 0)
        rc = lookup_parent(to, to_dir, to_name);
    if (rc != 0)
        return rc == -EBUSY ? -EINVAL : rc;
    const auto &from_entries = current(from_dir).entries;
    auto src = from_entries.find(from_name);
    if (src == from_entries.end())
        return -ENOENT;
    const uint64_t n = src->second;
    auto dst = current(to_dir).entries.find(to_name);
    const uint64_t old = dst == current(to_dir).entries.end() ? 0 : dst->second;
    if (old == n)
        return 0;
    rc = check_replace(n, old, flags);
    if (rc != 0)
        return rc;
    Version &fv = change(from_dir);
    fv.entries.erase(from_name);
    Version &tv = to_dir == from_dir ? fv : change(to_dir);
    tv.entries[to_name] = n;
    record("rename " + quote(from) + " " + quote(to));
    return 0;
}

int fs_chmod(const char *path, mode_t mode, fuse_file_info *fi)
{
    uint64_t n;
    const int rc = target_of(path, fi, n);
    if (rc != 0)
        return rc;
    change(n).mode = mode & 07777;
    char m[16];
    std::snprintf(m, sizeof m, " %04o", static_cast<unsigned>(mode & 07777));
    record("chmod " + quote(path_of(path, fi)) + m);
    return 0;
}

int fs_chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi)
{
    uint64_t n;
    const int rc = target_of(path, fi, n);
    if (rc != 0)
        return rc;
    Version &v = change(n);
    if (uid != static_cast<uid_t>(-1))
        v.uid = static_cast<uint32_t>(uid);
    if (gid != static_cast<gid_t>(-1))
        v.gid = static_cast<uint32_t>(gid);
    record("chown " + quote(path_of(path, fi)) + " " + std::to_string(v.uid) + " " + std::to_string(v.gid));
    return 0;
}

int fs_utimens(const char *path, const struct timespec *, fuse_file_info *fi)
{
    uint64_t n;
    return target_of(path, fi, n); // times are not modelled
}

int fs_mknod(const char *, mode_t, dev_t)
{
    return -EPERM;
}

int fs_link(const char *, const char *)
{
    return -EPERM;
}

void *fs_init(fuse_conn_info *conn, fuse_config *cfg)
{
    // Every write and truncation reaches the model as its own request.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_DONT_MASK);
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    cfg->use_ino = 1;
    cfg->hard_remove = 1; // an open file that is removed is not renamed
    cfg->nullpath_ok = 1; // requests on it carry no path
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

fuse_operations operations()
{
    fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.mknod = fs_mknod;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.symlink = fs_symlink;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.truncate = fs_truncate;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.statfs = fs_statfs;
    ops.flush = fs_flush;
    ops.release = fs_release;
    ops.fsync = fs_fsync;
    ops.opendir = fs_opendir;
    ops.readdir = fs_readdir;
    ops.releasedir = fs_releasedir;
    ops.fsyncdir = fs_fsyncdir;
    ops.init = fs_init;
    ops.create = fs_create;
    ops.utimens = fs_utimens;
    return ops;
}

// ---- start -----------------------------------------------------------------------

Version host_version(const struct stat &st)
{
    Version v;
    v.mode = st.st_mode & 07777;
    v.uid = static_cast<uint32_t>(st.st_uid);
    v.gid = static_cast<uint32_t>(st.st_gid);
    return v;
}

// A fixture file's contents; false with errno set.
bool read_host_file(const std::string &path, std::string &out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
    }
    close(fd);
    return true;
}

// A fixture link's target; false with errno set.
bool read_host_link(const std::string &path, std::string &out)
{
    std::vector<char> buf(4096);
    const ssize_t len = readlink(path.c_str(), buf.data(), buf.size());
    if (len < 0)
        return false;
    if (static_cast<size_t>(len) >= buf.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    out.assign(buf.data(), static_cast<size_t>(len));
    return true;
}

bool load_tree(const std::string &host, uint64_t dir, std::string &why);

// One fixture entry as a new object; 0 after setting why.
uint64_t load_entry(const std::string &host, std::string &why)
{
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) {
        why = host + ": " + std::strerror(errno);
        return 0;
    }
    Version v = host_version(st);
    if (S_ISDIR(st.st_mode)) {
        const uint64_t n = new_object(Kind::Dir, v);
        return load_tree(host, n, why) ? n : 0;
    }
    if (S_ISREG(st.st_mode) && read_host_file(host, v.data))
        return new_object(Kind::File, v);
    if (S_ISLNK(st.st_mode) && read_host_link(host, v.data))
        return new_object(Kind::Link, v);
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
        why = host + ": cannot read it: " + std::strerror(errno);
    else
        why = host + ": not a file, directory or link";
    return 0;
}

bool load_tree(const std::string &host, uint64_t dir, std::string &why)
{
    DIR *d = opendir(host.c_str());
    if (!d) {
        why = host + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const uint64_t n = load_entry(std::string(host).append("/").append(name), why);
        if (n == 0) {
            ok = false;
            break;
        }
        object(dir).versions.front().entries[name] = n;
    }
    closedir(d);
    return ok;
}

// The root object, from the fixture folder or empty.
bool load_root(const std::string &fixture, std::string &why)
{
    Version root;
    root.mode = 0755;
    struct stat st;
    if (!fixture.empty()) {
        if (stat(fixture.c_str(), &st) != 0) {
            why = "--fixture " + fixture + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            why = "--fixture " + fixture + " is not a directory";
            return false;
        }
        root = host_version(st);
    }
    Object &o = g_model.objects[kRoot];
    o.kind = Kind::Dir;
    o.versions.push_back(root);
    return fixture.empty() || load_tree(fixture, kRoot, why);
}

struct Options {
    std::string mountdir, fixture, trace, fail_fsync;
    bool help = false;
};

bool parse_args(int argc, char **argv, Options &opt, std::string &why)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            opt.help = true;
        } else if (arg == "--fixture" || arg == "--trace" || arg == "--fail-fsync") {
            if (i + 1 >= argc) {
                why = arg + " needs a value";
                return false;
            }
            (arg == "--fixture" ? opt.fixture : arg == "--trace" ? opt.trace : opt.fail_fsync) = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            why = "unknown option '" + arg + "'";
            return false;
        } else if (opt.mountdir.empty()) {
            opt.mountdir = arg;
        } else {
            why = "more than one mount directory";
            return false;
        }
    }
    if (!opt.help && (opt.mountdir.empty() || opt.trace.empty())) {
        why = opt.mountdir.empty() ? "no mount directory given" : "no --trace FILE given";
        return false;
    }
    return true;
}

int serve(const std::string &mountdir)
{
    const fuse_operations ops = operations();
    int rc = 0;
    if (!sim::serve_fuse(kProgram, mountdir, ops, std::string(kProgram) + ": serving on " + mountdir, &rc))
        return 1;
    for (Handle *h : g_open_handles)
        delete h;
    g_open_handles.clear();
    return rc < 0 ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    std::string why;
    if (!parse_args(argc, argv, opt, why)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, why.c_str(), kProgram);
        return 2;
    }
    if (opt.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    g_model.start_time = time(nullptr);
    g_fail_fsync = opt.fail_fsync;
    if (!load_root(opt.fixture, why)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
        return 2;
    }
    g_model.trace = std::fopen(opt.trace.c_str(), "w");
    if (!g_model.trace) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, opt.trace.c_str(), std::strerror(errno));
        return 2;
    }
    std::fputs("# power_cut_fs trace: one record per operation; the rules and the format are\n"
               "# described at the top of sim/power_cut_fs.cpp\n",
               g_model.trace);
    write_record(0, "start");
    struct stat st;
    if (stat(opt.mountdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: %s is not a directory\n", kProgram, opt.mountdir.c_str());
        return 1;
    }
    const int rc = serve(opt.mountdir);
    std::fclose(g_model.trace);
    return rc;
}
