// flash_sim: simulated MTD flash partitions served as files through FUSE.
//
// Usage:
//   flash_sim MOUNTDIR --part NAME:SIZE:ERASESIZE[:FILL] [--part ...]
//             [--nand NAME:WRITESIZE] [--init NAME=FILE] [--fsync-einval]
//             [--journal FILE] [--help]
//
// Each partition appears as the regular file MOUNTDIR/NAME (mode 0666, size
// SIZE), backed by memory and filled with FILL (default 0xff) or with the
// bytes of FILE.  The file MOUNTDIR/control takes commands and reports
// statistics; the mount is ready as soon as it exists.  The program stays in
// the foreground, serves one request at a time, and unmounts on SIGTERM,
// SIGINT or SIGHUP.  Numbers are decimal or 0x hex, with an optional K or M
// suffix (x1024, x1048576).
//
// A partition behaves like a NOR MTD character device:
//   ioctl MEMGETINFO  type MTD_NORFLASH, flags MTD_CAP_NORFLASH, size,
//                     erasesize, writesize 1, oobsize 0.
//   ioctl MEMERASE    {start, length}: EINVAL when start >= size or
//                     start + length > size; length 0 is then a no-op
//                     (success); EINVAL when start or length is not a multiple
//                     of erasesize; EPERM on a descriptor opened read-only.
//                     Sets the range to 0xff.  An injected fault on any erase
//                     block of the range fails the whole request with EIO and
//                     changes nothing.
//   write             programs like NOR: new = old AND data.  At or past the
//                     end: ENOSPC.  Crossing the end: cut at the end (short
//                     count).  A write whose data has a 1 bit where the old
//                     content has a 0 bit is counted as a bad-bit write.
//   read              returns the contents; 0 at or past the end.
//   fsync             accepted and counted, or EINVAL in fsync-einval mode.
//   truncate (also open with O_TRUNC), create, mknod, unlink, mkdir, rmdir,
//   rename, link, symlink, chmod, chown: EPERM.
//   ioctl MEMGETBADBLOCK  {offset}: 0 (NOR: always 0).
//   ioctl MEMSETBADBLOCK  NOR: EOPNOTSUPP.
//   ioctl ECCGETSTATS     corrected and failed reads (NOR: all zero).
//
// A partition named by --nand NAME:WRITESIZE behaves like a NAND MTD device
// with pages of WRITESIZE bytes (a power of two dividing the erase size):
//   ioctl MEMGETINFO  type MTD_NANDFLASH, flags MTD_CAP_NANDFLASH, writesize
//                     WRITESIZE, oobsize WRITESIZE/32.
//   write             EINVAL when the offset or the length is not a multiple
//                     of WRITESIZE (the kernel's NAND layer refuses partial
//                     pages); EIO when it reaches into a bad erase block.
//   MEMERASE          EIO when the range holds a bad erase block (the kernel's
//                     "attempt to erase a bad block"); nothing changes.
//   MEMGETBADBLOCK    1 for a bad erase block, 0 for a good one; EINVAL
//                     outside the partition.
//   MEMSETBADBLOCK    marks the erase block bad (EPERM on a descriptor opened
//                     read-only, EINVAL outside the partition).
//   read              as the kernel's character device: the data comes back
//                     with success also after an ECC event, which only
//                     ECCGETSTATS shows (corrected: the data is right;
//                     failed: the data holds a flipped bit).
// Every open uses direct I/O, so each write(2) reaches the simulator as one
// request unless the kernel splits it: a request carries at most 1 MiB
// (256 pages), so a 1 MiB write from a buffer that is not page-aligned
// arrives as two requests.  lseek never reaches the simulator.
//
// Control commands: write one or more lines to MOUNTDIR/control.  The whole
// write is checked first; a bad line fails the write with EINVAL and nothing
// of it is applied.  Blank lines are ignored.
//   erase-fail NAME BLOCK [once|always]   erases that cover erase block index
//                                         BLOCK fail with EIO
//   write-fail NAME OFFSET [once|always]  a write request starting at byte
//                                         OFFSET fails with EIO, programs
//                                         nothing
//   write-short NAME OFFSET [once|always] a write request of LEN bytes
//                                         starting at OFFSET programs and
//                                         returns only LEN/2 bytes (rounded
//                                         down; 0 for a 1-byte write)
//   write-lost NAME OFFSET [once|always]  a write request starting at
//                                         OFFSET returns its full length but
//                                         programs nothing (a write that
//                                         failed silently)
//   bad NAME BLOCK                        (NAND) erase block BLOCK is bad, as
//                                         a factory-bad block is
//   read-corrected NAME BLOCK [once|always]      (NAND) a read covering
//                                         erase block BLOCK has a bit flip
//                                         that ECC corrects
//   read-uncorrectable NAME BLOCK [once|always]  (NAND) a read covering
//                                         erase block BLOCK fails its ECC:
//                                         its first byte read comes back with
//                                         bit 0 flipped
//   erase-delay-ms N                      each accepted erase request sleeps
//                                         N ms per erase block it covers
//   fsync-einval on|off                   fsync answers EINVAL, or is accepted
//   clear-faults                          drops all erase, write and read
//                                         faults (bad blocks stay bad)
//   reset-stats                           zeroes all counters and logs
//   journal FILE                          starts a journal in FILE (a host
//                                         path without blanks, created or
//                                         truncated when the line is checked;
//                                         replaces a running journal)
//   journal off                           ends the journal
// The mode defaults to always; "once" disarms the fault after it fires.
// Giving the same fault again replaces its mode.  When write-fail and
// write-short both match, write-fail wins.
//
// Statistics: reading MOUNTDIR/control returns one line per partition, in
// command-line order (a read at offset 0 takes a fresh snapshot):
//   part NAME size=N erasesize=N erases=N erase_fails=N erase_invalid=N
//   writes=N write_fails=N short_writes=N bytes=N fsyncs=N fsync_fails=N
//   bad_bit_writes=N reads=N write_sizes=S,S,... events=EV,EV,...
// (all on one line, fields separated by one blank, numbers in decimal); a
// NAND partition has, after reads=N:
//   writesize=N bad_blocks=O,O,... marked_bad=N ecc_corrected=N ecc_failed=N
//   bad_blocks      offsets (hex) of the bad erase blocks, in order
//   marked_bad      MEMSETBADBLOCK requests that marked a good block bad
//   ecc_corrected   reads with a corrected bit flip; ecc_failed: uncorrectable
//   erases          erase requests that erased (length 0 not counted)
//   erase_fails     erase requests failed by an injected fault (EIO)
//   erase_invalid   erase requests refused with EINVAL
//   writes          write requests received
//   write_fails     write requests that returned an error (EIO, ENOSPC)
//   short_writes    write requests that returned less than asked
//   bytes           bytes programmed
//   fsyncs          fsync requests received; fsync_fails: those refused
//   bad_bit_writes  writes that tried to set a 0 bit back to 1
//   reads           read requests received
//   (write_fails also counts writes refused as partial pages or into a bad
//   block; erase_fails also counts erases refused over a bad block)
//   write_sizes     requested length of each write request, in order
//   events          ordered log of erases, writes and fsyncs:
//                     E<start>            erase of one erase block
//                     E<start>+<length>   erase of any other length
//                     W<offset>+<length>  write programmed in full
//                     W<offset>+<length>=<done>  short write, done bytes
//                     F                   fsync
//                     B<start>            erase block marked bad
//                   a trailing '!' marks a request that failed (erase: EIO or
//                   EINVAL; write: EIO or ENOSPC; fsync: EINVAL).  Offsets
//                   and lengths are lower-case hex with 0x.  Reads are not
//                   logged.
// write_sizes and events keep their first 4096 entries; a last entry "..."
// shows that more were dropped.  An empty list is an empty value.
//
// Journal (for power cuts): from its start, every erase and write that
// changed flash is numbered K = 1, 2, ... and appended to the journal file
// with its data, so that the contents after a cut at operation K (K and
// everything before it done, everything after it lost) can be computed: the
// start contents, then operations 1..K replayed.  Lines (numbers in hex with
// 0x unless said otherwise):
//   # ...                          comment
//   part NAME size=N erasesize=N   each partition, in command-line order
//   fill NAME OFFSET LENGTH BYTE   start contents: LENGTH bytes of BYTE
//   data NAME OFFSET HEX           start contents: these bytes (hex digits)
//   K erase NAME START LENGTH      K in decimal: the range became 0xff
//   K write NAME OFFSET HEX        K in decimal: these bytes were programmed
//                                  (new = old AND data); a short write logs
//                                  the bytes it programmed
// Failed requests change nothing and are not logged; fsyncs are not logged.
// Each line is flushed to the file as it is written.

#include "fuse_serve.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr const char *kProgram = "flash_sim";
constexpr const char *kControlName = "control";
constexpr size_t kLogCap = 4096;
constexpr unsigned kMaxWrite = 1u << 20;

const char kUsage[] = "Usage: flash_sim MOUNTDIR --part NAME:SIZE:ERASESIZE[:FILL] [--part ...]\n"
                      "                 [--nand NAME:WRITESIZE] [--init NAME=FILE] [--fsync-einval]\n"
                      "                 [--journal FILE] [--help]\n"
                      "\n"
                      "Serves simulated NOR flash partitions as files MOUNTDIR/NAME through FUSE,\n"
                      "backed by memory. Stays in the foreground; SIGTERM or SIGINT unmounts and\n"
                      "exits. MOUNTDIR is created when missing. The mount is ready when\n"
                      "MOUNTDIR/control exists.\n"
                      "\n"
                      "Options:\n"
                      "  --part NAME:SIZE:ERASESIZE[:FILL]\n"
                      "        add a partition. ERASESIZE must be nonzero and divide SIZE; SIZE\n"
                      "        fits in 32 bits. FILL is the initial byte (default 0xff). NAME is\n"
                      "        unique, not 'control', without '/', '=' or blanks.\n"
                      "  --nand NAME:WRITESIZE\n"
                      "        partition NAME is NAND flash with pages of WRITESIZE bytes (a power\n"
                      "        of two dividing the erase size): partial-page writes get EINVAL, a\n"
                      "        bad-block table answers MEMGETBADBLOCK/MEMSETBADBLOCK, erasing or\n"
                      "        writing a bad block gets EIO, ECCGETSTATS counts ECC events.\n"
                      "  --init NAME=FILE\n"
                      "        load FILE (at most SIZE bytes) at the start of partition NAME;\n"
                      "        the rest keeps FILL.\n"
                      "  --fsync-einval\n"
                      "        fsync on a partition fails with EINVAL, like a real MTD device.\n"
                      "  --journal FILE\n"
                      "        journal every erase and write from the start (see 'journal').\n"
                      "  --help  show this text.\n"
                      "Numbers: decimal or 0x hex, optional K (x1024) or M (x1048576) suffix.\n"
                      "\n"
                      "Partition files: ioctl MEMGETINFO (NOR, writesize 1) and MEMERASE (start\n"
                      "and length multiples of the erase size, inside the partition, else\n"
                      "EINVAL; length 0 does nothing; sets 0xff). Writes program NOR-style\n"
                      "(new = old AND data); at or past the end ENOSPC, across the end a short\n"
                      "count. Reads return the contents. Truncate, create, unlink, mkdir: EPERM.\n"
                      "\n"
                      "Control commands (lines written to MOUNTDIR/control; a bad line fails the\n"
                      "whole write with EINVAL and nothing is applied):\n"
                      "  erase-fail NAME BLOCK [once|always]    erase of block index BLOCK: EIO\n"
                      "  write-fail NAME OFFSET [once|always]   write starting at OFFSET: EIO\n"
                      "  write-short NAME OFFSET [once|always]  write of LEN starting at OFFSET\n"
                      "                                         programs and returns LEN/2\n"
                      "  write-lost NAME OFFSET [once|always]   write starting at OFFSET returns\n"
                      "                                         its length, programs nothing\n"
                      "  bad NAME BLOCK                         (NAND) erase block BLOCK is bad\n"
                      "  read-corrected NAME BLOCK [once|always]\n"
                      "                                         (NAND) a read of BLOCK has a\n"
                      "                                         corrected bit flip\n"
                      "  read-uncorrectable NAME BLOCK [once|always]\n"
                      "                                         (NAND) a read of BLOCK fails ECC:\n"
                      "                                         one bit comes back flipped\n"
                      "  erase-delay-ms N                       sleep N ms per erased block\n"
                      "  fsync-einval on|off                    fsync answers EINVAL or succeeds\n"
                      "  clear-faults                           drop erase/write/read faults\n"
                      "  reset-stats                            zero counters and logs\n"
                      "  journal FILE | journal off             start (replacing) or end a journal:\n"
                      "                                         numbered erases and writes with\n"
                      "                                         their data, after the start contents\n"
                      "Faults default to 'always'; 'once' fires one time.\n"
                      "\n"
                      "Reading MOUNTDIR/control gives one line per partition:\n"
                      "  part NAME size=N erasesize=N erases=N erase_fails=N erase_invalid=N\n"
                      "  writes=N write_fails=N short_writes=N bytes=N fsyncs=N fsync_fails=N\n"
                      "  bad_bit_writes=N reads=N write_sizes=S,S,... events=EV,EV,...\n"
                      "events: E<start> (one erase block), E<start>+<len>, W<off>+<len>,\n"
                      "W<off>+<len>=<done> (short), F (fsync); '!' appended on failure; hex with\n"
                      "0x; B<start> (marked bad). write_sizes and events keep 4096 entries,\n"
                      "then '...'. A NAND partition adds, after reads: writesize=N\n"
                      "bad_blocks=O,O,... marked_bad=N ecc_corrected=N ecc_failed=N.\n";

struct Stats {
    uint64_t erases = 0;
    uint64_t erase_fails = 0;
    uint64_t erase_invalid = 0;
    uint64_t writes = 0;
    uint64_t write_fails = 0;
    uint64_t short_writes = 0;
    uint64_t bytes = 0;
    uint64_t fsyncs = 0;
    uint64_t fsync_fails = 0;
    uint64_t bad_bit_writes = 0;
    uint64_t reads = 0;
    uint64_t marked_bad = 0;
    uint64_t ecc_corrected = 0;
    uint64_t ecc_failed = 0;
    std::vector<uint64_t> write_sizes;
    bool write_sizes_dropped = false;
    std::vector<std::string> events;
    bool events_dropped = false;
};

struct Partition {
    std::string name;
    uint64_t size = 0;
    uint64_t erasesize = 0;
    uint8_t fill = 0xff;
    uint64_t writesize = 0; // NAND page size; 0 for NOR
    std::set<uint64_t> bad; // NAND: indices of the bad erase blocks
    std::vector<uint8_t> data;
    Stats stats;

    bool nand() const { return writesize != 0; }
    // Whether the byte range [first, last] touches a bad erase block.
    bool bad_in(uint64_t first, uint64_t last) const
    {
        auto it = bad.lower_bound(first / erasesize);
        return it != bad.end() && *it <= last / erasesize;
    }
};

enum class FaultKind { EraseFail, WriteFail, WriteShort, WriteLost, ReadCorrected, ReadUncorrectable };

struct Fault {
    FaultKind kind;
    size_t part;    // index into Sim::parts
    uint64_t where; // erase block index, or byte offset of the write
    bool once;
};

struct Sim {
    std::vector<Partition> parts;
    std::vector<Fault> faults;
    unsigned long erase_delay_ms = 0;
    bool fsync_einval = false;
    time_t start_time = 0;
    FILE *journal = nullptr; // see "Journal" above
    uint64_t journal_ops = 0;
};

Sim g_sim; // the FUSE loop is single-threaded

// One open file: a partition, or the control file with its statistics text.
struct Handle {
    Partition *part = nullptr;
    int open_flags = 0; // libfuse passes no flags to ioctl
    std::string snapshot;
};

Handle *handle_of(const fuse_file_info *fi)
{
    // FUSE keeps a file's handle in a 64-bit integer
    return reinterpret_cast<Handle *>(static_cast<uintptr_t>(fi->fh)); // NOLINT(performance-no-int-to-ptr)
}

// Open handles. A release the kernel sends after the loop has ended (a file
// still open when the simulator is stopped) never arrives: those are freed
// at shutdown.
std::set<Handle *> g_open_handles;

// Decimal or 0x hex, optional K/M suffix.  No sign, no blanks.
bool parse_number(const std::string &text, uint64_t &out)
{
    std::string s = text;
    uint64_t mult = 1;
    if (!s.empty()) {
        char last = s.back();
        if (last == 'K' || last == 'k') {
            mult = 1024;
            s.pop_back();
        } else if (last == 'M' || last == 'm') {
            mult = uint64_t{1024} * 1024;
            s.pop_back();
        }
    }
    int base = 10;
    size_t pos = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        pos = 2;
    }
    if (pos >= s.size())
        return false;
    uint64_t value = 0;
    for (; pos < s.size(); ++pos) {
        char c = s[pos];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (value > (UINT64_MAX - digit) / static_cast<unsigned>(base))
            return false;
        value = value * static_cast<unsigned>(base) + digit;
    }
    if (value > UINT64_MAX / mult)
        return false;
    out = value * mult;
    return true;
}

std::string hex(uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = s.find(sep, start);
        out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

std::vector<std::string> words_of(const std::string &line)
{
    std::istringstream in(line);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

Partition *find_part(const std::string &name)
{
    for (Partition &p : g_sim.parts)
        if (p.name == name)
            return &p;
    return nullptr;
}

void log_event(Partition &p, std::string event)
{
    if (p.stats.events.size() < kLogCap)
        p.stats.events.push_back(std::move(event));
    else
        p.stats.events_dropped = true;
}

void log_write_size(Partition &p, uint64_t size)
{
    if (p.stats.write_sizes.size() < kLogCap)
        p.stats.write_sizes.push_back(size);
    else
        p.stats.write_sizes_dropped = true;
}

// ---- journal ---------------------------------------------------------------

void journal_line(const std::string &line)
{
    if (!g_sim.journal)
        return;
    std::fputs(line.c_str(), g_sim.journal);
    std::fputc('\n', g_sim.journal);
    std::fflush(g_sim.journal);
}

std::string hex_bytes(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

void journal_data(const Partition &p, size_t from, size_t to)
{
    for (size_t at = from; at < to; at += 64) {
        const size_t n = std::min<size_t>(64, to - at);
        journal_line("data " + p.name + " " + hex(at) + " " + hex_bytes(p.data.data() + at, n));
    }
}

// Start contents: runs of 32 or more equal bytes as fill lines, the rest as
// data lines.
void journal_contents(const Partition &p)
{
    const size_t size = p.data.size();
    size_t pending = 0;
    size_t i = 0;
    while (i < size) {
        size_t j = i;
        while (j < size && p.data[j] == p.data[i])
            ++j;
        if (j - i >= 32) {
            journal_data(p, pending, i);
            journal_line("fill " + p.name + " " + hex(i) + " " + hex(j - i) + " " + hex(p.data[i]));
            pending = j;
        }
        i = j;
    }
    journal_data(p, pending, size);
}

void journal_stop()
{
    if (g_sim.journal)
        std::fclose(g_sim.journal);
    g_sim.journal = nullptr;
}

void journal_start(FILE *file)
{
    journal_stop();
    g_sim.journal = file;
    g_sim.journal_ops = 0;
    journal_line("# flash_sim journal: start contents, then numbered erases and writes; a cut at K keeps 1..K");
    for (const Partition &p : g_sim.parts) {
        journal_line("part " + p.name + " size=" + hex(p.size) + " erasesize=" + hex(p.erasesize));
        journal_contents(p);
    }
}

void journal_op(const std::string &what)
{
    if (g_sim.journal)
        journal_line(std::to_string(++g_sim.journal_ops) + " " + what);
}

// Fires the first matching fault of this kind; a "once" fault is disarmed.
bool take_fault(FaultKind kind, size_t part, uint64_t first, uint64_t last)
{
    for (auto it = g_sim.faults.begin(); it != g_sim.faults.end(); ++it) {
        if (it->kind == kind && it->part == part && it->where >= first && it->where <= last) {
            if (it->once)
                g_sim.faults.erase(it);
            return true;
        }
    }
    return false;
}

size_t part_index(const Partition &p)
{
    return static_cast<size_t>(&p - g_sim.parts.data());
}

std::string stats_text()
{
    std::string out;
    for (const Partition &p : g_sim.parts) {
        const Stats &s = p.stats;
        std::ostringstream line;
        line << "part " << p.name << " size=" << p.size << " erasesize=" << p.erasesize << " erases=" << s.erases
             << " erase_fails=" << s.erase_fails << " erase_invalid=" << s.erase_invalid << " writes=" << s.writes
             << " write_fails=" << s.write_fails << " short_writes=" << s.short_writes << " bytes=" << s.bytes
             << " fsyncs=" << s.fsyncs << " fsync_fails=" << s.fsync_fails << " bad_bit_writes=" << s.bad_bit_writes
             << " reads=" << s.reads;
        if (p.nand()) {
            line << " writesize=" << p.writesize << " bad_blocks=";
            const char *comma = "";
            for (uint64_t block : p.bad) {
                line << comma << hex(block * p.erasesize);
                comma = ",";
            }
            line << " marked_bad=" << s.marked_bad << " ecc_corrected=" << s.ecc_corrected
                 << " ecc_failed=" << s.ecc_failed;
        }
        line << " write_sizes=";
        const char *sep = "";
        for (uint64_t size : s.write_sizes) {
            line << sep << size;
            sep = ",";
        }
        if (s.write_sizes_dropped)
            line << sep << "...";
        line << " events=";
        sep = "";
        for (const std::string &e : s.events) {
            line << sep << e;
            sep = ",";
        }
        if (s.events_dropped)
            line << sep << "...";
        line << '\n';
        out += line.str();
    }
    return out;
}

// ---- control commands ----------------------------------------------------

struct Command {
    std::string verb;
    Fault fault{FaultKind::EraseFail, 0, 0, false};
    unsigned long number = 0;
    bool flag = false;
    std::string path;     // journal FILE; empty: journal off
    FILE *file = nullptr; // opened once the whole write is checked
};

bool parse_mode(const std::vector<std::string> &w, size_t at, bool &once)
{
    if (w.size() == at) {
        once = false;
        return true;
    }
    if (w.size() != at + 1)
        return false;
    if (w[at] == "once")
        once = true;
    else if (w[at] == "always")
        once = false;
    else
        return false;
    return true;
}

// Checks one command line; on failure sets why.
// The fault a verb injects, and whether it names an erase block (else a byte
// offset) and needs a NAND partition.
struct FaultVerb {
    const char *verb;
    FaultKind kind;
    bool block;
    bool nand_only;
};

const FaultVerb kFaultVerbs[] = {
    {"erase-fail", FaultKind::EraseFail, true, false},
    {"write-fail", FaultKind::WriteFail, false, false},
    {"write-short", FaultKind::WriteShort, false, false},
    {"write-lost", FaultKind::WriteLost, false, false},
    {"read-corrected", FaultKind::ReadCorrected, true, true},
    {"read-uncorrectable", FaultKind::ReadUncorrectable, true, true},
};

const FaultVerb *fault_verb(const std::string &verb)
{
    for (const FaultVerb &v : kFaultVerbs)
        if (verb == v.verb)
            return &v;
    return nullptr;
}

// NAME and BLOCK or OFFSET of a fault or bad-block line.
bool parse_place(const std::vector<std::string> &w, bool block, bool nand_only, Partition *&p, uint64_t &where,
                 std::string &why)
{
    p = find_part(w[1]);
    if (!p) {
        why = "no partition named '" + w[1] + "'";
        return false;
    }
    if (nand_only && !p->nand()) {
        why = "partition '" + w[1] + "' is not NAND (--nand)";
        return false;
    }
    if (!parse_number(w[2], where)) {
        why = "bad number '" + w[2] + "'";
        return false;
    }
    if (block ? where >= p->size / p->erasesize : where >= p->size) {
        why = block ? "erase block index out of range" : "offset out of range";
        return false;
    }
    return true;
}

bool parse_command(const std::vector<std::string> &w, Command &cmd, std::string &why)
{
    cmd.verb = w[0];
    if (const FaultVerb *v = fault_verb(w[0])) {
        if (w.size() < 3 || !parse_mode(w, 3, cmd.fault.once)) {
            why = "expected: " + w[0] + (v->block ? " NAME BLOCK" : " NAME OFFSET") + " [once|always]";
            return false;
        }
        Partition *p;
        uint64_t where;
        if (!parse_place(w, v->block, v->nand_only, p, where, why))
            return false;
        cmd.fault.kind = v->kind;
        cmd.fault.part = part_index(*p);
        cmd.fault.where = where;
        return true;
    }
    if (w[0] == "bad") {
        Partition *p;
        uint64_t where;
        if (w.size() != 3) {
            why = "expected: bad NAME BLOCK";
            return false;
        }
        if (!parse_place(w, true, true, p, where, why))
            return false;
        cmd.fault.part = part_index(*p);
        cmd.fault.where = where;
        return true;
    }
    if (w[0] == "erase-delay-ms") {
        uint64_t ms = 0;
        if (w.size() != 2 || !parse_number(w[1], ms) || ms > uint64_t{3600} * 1000) {
            why = "expected: erase-delay-ms N (at most 3600000)";
            return false;
        }
        cmd.number = static_cast<unsigned long>(ms);
        return true;
    }
    if (w[0] == "fsync-einval") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) {
            why = "expected: fsync-einval on|off";
            return false;
        }
        cmd.flag = w[1] == "on";
        return true;
    }
    if (w[0] == "journal") {
        if (w.size() != 2) {
            why = "expected: journal FILE|off";
            return false;
        }
        cmd.path = w[1] == "off" ? std::string() : w[1];
        return true;
    }
    if (w[0] == "clear-faults" || w[0] == "reset-stats") {
        if (w.size() != 1) {
            why = "expected no arguments";
            return false;
        }
        return true;
    }
    why = "unknown command";
    return false;
}

void apply_command(const Command &cmd)
{
    if (fault_verb(cmd.verb)) {
        for (Fault &f : g_sim.faults) {
            if (f.kind == cmd.fault.kind && f.part == cmd.fault.part && f.where == cmd.fault.where) {
                f.once = cmd.fault.once;
                return;
            }
        }
        g_sim.faults.push_back(cmd.fault);
    } else if (cmd.verb == "bad") {
        g_sim.parts[cmd.fault.part].bad.insert(cmd.fault.where);
    } else if (cmd.verb == "erase-delay-ms") {
        g_sim.erase_delay_ms = cmd.number;
    } else if (cmd.verb == "fsync-einval") {
        g_sim.fsync_einval = cmd.flag;
    } else if (cmd.verb == "clear-faults") {
        g_sim.faults.clear();
    } else if (cmd.verb == "reset-stats") {
        for (Partition &p : g_sim.parts)
            p.stats = Stats();
    } else if (cmd.verb == "journal") {
        if (cmd.file)
            journal_start(cmd.file);
        else
            journal_stop();
    }
}

// Creates the files of the journal commands; on failure none is kept open.
bool open_journals(std::vector<Command> &cmds)
{
    for (Command &cmd : cmds) {
        if (cmd.verb != "journal" || cmd.path.empty())
            continue;
        cmd.file = std::fopen(cmd.path.c_str(), "w");
        if (cmd.file)
            continue;
        std::fprintf(stderr, "%s: control: journal %s: %s\n", kProgram, cmd.path.c_str(), std::strerror(errno));
        for (Command &c : cmds)
            if (c.file) {
                std::fclose(c.file);
                c.file = nullptr;
            }
        return false;
    }
    return true;
}

int run_control(const std::string &text)
{
    std::vector<Command> cmds;
    for (const std::string &line : split(text, '\n')) {
        std::vector<std::string> w = words_of(line);
        if (w.empty())
            continue;
        Command cmd;
        std::string why;
        if (!parse_command(w, cmd, why)) {
            std::fprintf(stderr, "%s: control: %s: %s\n", kProgram, why.c_str(), line.c_str());
            return -EINVAL;
        }
        cmds.push_back(cmd);
    }
    if (!open_journals(cmds))
        return -EINVAL;
    for (const Command &cmd : cmds)
        apply_command(cmd);
    return 0;
}

// ---- partition operations ------------------------------------------------

int part_erase(Partition &p, const erase_info_user &req)
{
    const uint64_t start = req.start;
    const uint64_t length = req.length;
    std::string event = "E" + hex(start);
    if (length != p.erasesize)
        event += "+" + hex(length);
    if (start >= p.size || length > p.size - start) {
        ++p.stats.erase_invalid;
        log_event(p, event + "!");
        return -EINVAL;
    }
    if (length == 0)
        return 0;
    if (start % p.erasesize != 0 || length % p.erasesize != 0) {
        ++p.stats.erase_invalid;
        log_event(p, event + "!");
        return -EINVAL;
    }
    const uint64_t first = start / p.erasesize;
    const uint64_t count = length / p.erasesize;
    if (g_sim.erase_delay_ms != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_sim.erase_delay_ms * count));
    if (take_fault(FaultKind::EraseFail, part_index(p), first, first + count - 1) ||
        (p.nand() && p.bad_in(start, start + length - 1))) {
        ++p.stats.erase_fails;
        log_event(p, event + "!");
        return -EIO;
    }
    std::fill_n(p.data.begin() + static_cast<std::ptrdiff_t>(start), length, uint8_t{0xff});
    journal_op("erase " + p.name + " " + hex(start) + " " + hex(length));
    ++p.stats.erases;
    log_event(p, event);
    return 0;
}

int part_write(Partition &p, const char *buf, size_t len, off_t off)
{
    Stats &s = p.stats;
    ++s.writes;
    log_write_size(p, len);
    const uint64_t offset = static_cast<uint64_t>(off);
    const std::string event = "W" + hex(offset) + "+" + hex(len);
    if (off < 0 || offset >= p.size) {
        ++s.write_fails;
        log_event(p, event + "!");
        return -ENOSPC;
    }
    if (p.nand() && (offset % p.writesize != 0 || len % p.writesize != 0)) {
        ++s.write_fails;
        log_event(p, event + "!");
        return -EINVAL;
    }
    if (take_fault(FaultKind::WriteFail, part_index(p), offset, offset) ||
        (p.nand() && len > 0 && p.bad_in(offset, std::min<uint64_t>(offset + len, p.size) - 1))) {
        ++s.write_fails;
        log_event(p, event + "!");
        return -EIO;
    }
    size_t done = static_cast<size_t>(std::min<uint64_t>(len, p.size - offset));
    if (take_fault(FaultKind::WriteShort, part_index(p), offset, offset))
        done = std::min(done, len / 2);
    if (take_fault(FaultKind::WriteLost, part_index(p), offset, offset)) {
        // reported as written in full; nothing reaches the cells
        s.bytes += done;
        log_event(p, done < len ? event + "=" + hex(done) : event);
        if (done < len)
            ++s.short_writes;
        return static_cast<int>(done);
    }
    bool bad_bits = false;
    uint8_t *cell = p.data.data() + offset;
    const auto *in = reinterpret_cast<const uint8_t *>(buf);
    for (size_t i = 0; i < done; ++i) {
        if ((in[i] & ~cell[i] & 0xff) != 0)
            bad_bits = true;
        cell[i] = static_cast<uint8_t>(cell[i] & in[i]);
    }
    if (bad_bits)
        ++s.bad_bit_writes;
    if (done > 0)
        journal_op("write " + p.name + " " + hex(offset) + " " + hex_bytes(in, done));
    s.bytes += done;
    if (done < len) {
        ++s.short_writes;
        log_event(p, event + "=" + hex(done));
    } else {
        log_event(p, event);
    }
    return static_cast<int>(done);
}

// ---- FUSE callbacks --------------------------------------------------------

// ECC events of a NAND read of n bytes at offset into buf: counted as the
// kernel counts them; an uncorrectable block flips bit 0 of its first byte
// read. The read itself succeeds, as the character device's does.
void read_ecc_events(Partition &p, char *buf, uint64_t offset, size_t n)
{
    const size_t index = part_index(p);
    for (uint64_t block = offset / p.erasesize; block <= (offset + n - 1) / p.erasesize; ++block) {
        if (take_fault(FaultKind::ReadUncorrectable, index, block, block)) {
            ++p.stats.ecc_failed;
            const uint64_t at = std::max(offset, block * p.erasesize) - offset;
            buf[at] = static_cast<char>(buf[at] ^ 1);
        } else if (take_fault(FaultKind::ReadCorrected, index, block, block)) {
            ++p.stats.ecc_corrected;
        }
    }
}

enum class Node { None, Root, Control, Part };

Node resolve(const char *path, Partition **part)
{
    *part = nullptr;
    if (std::strcmp(path, "/") == 0)
        return Node::Root;
    if (path[0] != '/')
        return Node::None;
    const std::string name(path + 1);
    if (name == kControlName)
        return Node::Control;
    *part = find_part(name);
    return *part ? Node::Part : Node::None;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    Partition *part;
    const Node node = resolve(path, &part);
    std::memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atime = st->st_mtime = st->st_ctime = g_sim.start_time;
    switch (node) {
    case Node::Root:
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    case Node::Control:
        st->st_mode = S_IFREG | 0666;
        st->st_nlink = 1;
        return 0;
    case Node::Part:
        st->st_mode = S_IFREG | 0666;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(part->size);
        st->st_blocks = static_cast<blkcnt_t>((part->size + 511) / 512);
        return 0;
    case Node::None:
        break;
    }
    return -ENOENT;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *, fuse_readdir_flags)
{
    Partition *part;
    if (resolve(path, &part) != Node::Root)
        return -ENOTDIR;
    const auto none = static_cast<fuse_fill_dir_flags>(0);
    filler(buf, ".", nullptr, 0, none);
    filler(buf, "..", nullptr, 0, none);
    filler(buf, kControlName, nullptr, 0, none);
    for (const Partition &p : g_sim.parts)
        filler(buf, p.name.c_str(), nullptr, 0, none);
    return 0;
}

int fs_open(const char *path, fuse_file_info *fi)
{
    Partition *part;
    const Node node = resolve(path, &part);
    if (node == Node::None)
        return -ENOENT;
    if (node == Node::Root)
        return -EISDIR;
    if (node == Node::Part && (fi->flags & O_TRUNC))
        return -EPERM;
    Handle *h = new (std::nothrow) Handle;
    if (!h)
        return -ENOMEM;
    h->part = part;
    h->open_flags = fi->flags;
    g_open_handles.insert(h);
    fi->fh = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int fs_release(const char *, fuse_file_info *fi)
{
    g_open_handles.erase(handle_of(fi));
    delete handle_of(fi);
    fi->fh = 0;
    return 0;
}

int fs_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    Handle *h = handle_of(fi);
    if (off < 0)
        return -EINVAL;
    const uint64_t offset = static_cast<uint64_t>(off);
    if (!h->part) {
        if (offset == 0)
            h->snapshot = stats_text();
        if (offset >= h->snapshot.size())
            return 0;
        const size_t n = std::min<size_t>(size, h->snapshot.size() - offset);
        std::copy_n(h->snapshot.data() + offset, n, buf);
        return static_cast<int>(n);
    }
    Partition &p = *h->part;
    ++p.stats.reads;
    if (offset >= p.size)
        return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, p.size - offset));
    std::memcpy(buf, p.data.data() + offset, n);
    if (p.nand() && n > 0)
        read_ecc_events(p, buf, offset, n);
    return static_cast<int>(n);
}

int fs_write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    Handle *h = handle_of(fi);
    if (!h->part) {
        const int rc = run_control(std::string(buf, size));
        return rc < 0 ? rc : static_cast<int>(size);
    }
    return part_write(*h->part, buf, size, off);
}

int fs_ioctl(const char *, unsigned int cmd, void *, fuse_file_info *fi, unsigned int flags, void *data)
{
    Handle *h = handle_of(fi);
    if ((flags & FUSE_IOCTL_DIR) || !h || !h->part)
        return -ENOTTY;
    Partition &p = *h->part;
    switch (cmd) {
    case MEMGETINFO: {
        mtd_info_user info;
        std::memset(&info, 0, sizeof info);
        info.type = p.nand() ? MTD_NANDFLASH : MTD_NORFLASH;
        info.flags = p.nand() ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
        info.size = static_cast<uint32_t>(p.size);
        info.erasesize = static_cast<uint32_t>(p.erasesize);
        info.writesize = p.nand() ? static_cast<uint32_t>(p.writesize) : 1;
        info.oobsize = p.nand() ? static_cast<uint32_t>(p.writesize / 32) : 0;
        std::memcpy(data, &info, sizeof info);
        return 0;
    }
    case MEMGETBADBLOCK:
    case MEMSETBADBLOCK: {
        int64_t at;
        std::memcpy(&at, data, sizeof at);
        if (cmd == MEMSETBADBLOCK && (h->open_flags & O_ACCMODE) == O_RDONLY)
            return -EPERM;
        if (cmd == MEMSETBADBLOCK && !p.nand())
            return -EOPNOTSUPP;
        if (at < 0 || static_cast<uint64_t>(at) >= p.size)
            return -EINVAL;
        const uint64_t block = static_cast<uint64_t>(at) / p.erasesize;
        if (cmd == MEMGETBADBLOCK)
            return p.nand() && p.bad.count(block) ? 1 : 0;
        if (p.bad.insert(block).second)
            ++p.stats.marked_bad;
        log_event(p, "B" + hex(block * p.erasesize));
        return 0;
    }
    case ECCGETSTATS: {
        mtd_ecc_stats ecc;
        std::memset(&ecc, 0, sizeof ecc);
        ecc.corrected = static_cast<uint32_t>(p.stats.ecc_corrected);
        ecc.failed = static_cast<uint32_t>(p.stats.ecc_failed);
        ecc.badblocks = static_cast<uint32_t>(p.bad.size());
        std::memcpy(data, &ecc, sizeof ecc);
        return 0;
    }
    case MEMERASE: {
        if ((h->open_flags & O_ACCMODE) == O_RDONLY)
            return -EPERM;
        erase_info_user req;
        std::memcpy(&req, data, sizeof req);
        return part_erase(p, req);
    }
    default:
        return -ENOTTY;
    }
}

int fs_fsync(const char *, int, fuse_file_info *fi)
{
    Handle *h = handle_of(fi);
    if (!h || !h->part)
        return 0;
    Stats &s = h->part->stats;
    ++s.fsyncs;
    if (g_sim.fsync_einval) {
        ++s.fsync_fails;
        log_event(*h->part, "F!");
        return -EINVAL;
    }
    log_event(*h->part, "F");
    return 0;
}

int fs_flush(const char *, fuse_file_info *)
{
    return 0;
}

int fs_truncate(const char *path, off_t, fuse_file_info *)
{
    Partition *part;
    switch (resolve(path, &part)) {
    case Node::Control:
        return 0; // "> control" truncates before writing commands
    case Node::Part:
        return -EPERM;
    case Node::Root:
        return -EISDIR;
    case Node::None:
        break;
    }
    return -ENOENT;
}

int fs_create(const char *, mode_t, fuse_file_info *)
{
    return -EPERM;
}
int fs_mknod(const char *, mode_t, dev_t)
{
    return -EPERM;
}
int fs_mkdir(const char *, mode_t)
{
    return -EPERM;
}
int fs_unlink(const char *)
{
    return -EPERM;
}
int fs_rmdir(const char *)
{
    return -EPERM;
}
int fs_rename(const char *, const char *, unsigned int)
{
    return -EPERM;
}
int fs_link(const char *, const char *)
{
    return -EPERM;
}
int fs_symlink(const char *, const char *)
{
    return -EPERM;
}
int fs_chmod(const char *, mode_t, fuse_file_info *)
{
    return -EPERM;
}
int fs_chown(const char *, uid_t, gid_t, fuse_file_info *)
{
    return -EPERM;
}

void *fs_init(fuse_conn_info *conn, fuse_config *cfg)
{
    // libfuse lowers this to what its buffers and the kernel allow.
    conn->max_write = kMaxWrite;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    return fuse_get_context()->private_data;
}

// ---- command line --------------------------------------------------------

struct Options {
    std::string mountdir;
    std::vector<Partition> parts;
    std::vector<std::pair<std::string, std::string>> inits;
    std::vector<std::pair<std::string, std::string>> nands; // NAME, WRITESIZE
    bool fsync_einval = false;
    std::string journal;
    bool help = false;
};

bool valid_name(const std::string &name, std::string &why)
{
    if (name.empty() || name == "." || name == ".." || name == kControlName) {
        why = "partition name '" + name + "' is not allowed";
        return false;
    }
    if (name.size() > 255) {
        why = "partition name is too long";
        return false;
    }
    for (char c : name) {
        if (c == '/' || c == '=' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            why = "partition name '" + name + "' contains '/', '=' or a blank";
            return false;
        }
    }
    return true;
}

bool parse_part(const std::string &arg, Partition &p, std::string &why)
{
    const std::vector<std::string> f = split(arg, ':');
    if (f.size() != 3 && f.size() != 4) {
        why = "--part wants NAME:SIZE:ERASESIZE[:FILL], got '" + arg + "'";
        return false;
    }
    if (!valid_name(f[0], why))
        return false;
    p.name = f[0];
    if (!parse_number(f[1], p.size) || p.size == 0 || p.size > UINT32_MAX) {
        why = "bad size '" + f[1] + "' for partition " + p.name + " (1 to 0xffffffff)";
        return false;
    }
    if (!parse_number(f[2], p.erasesize) || p.erasesize == 0 || p.size % p.erasesize != 0) {
        why = "bad erase size '" + f[2] + "' for partition " + p.name + " (nonzero, must divide the size)";
        return false;
    }
    if (f.size() == 4) {
        uint64_t fill;
        if (!parse_number(f[3], fill) || fill > 0xff) {
            why = "bad fill byte '" + f[3] + "' for partition " + p.name;
            return false;
        }
        p.fill = static_cast<uint8_t>(fill);
    }
    return true;
}

// Returns false with why set on a usage error.
bool parse_args(int argc, char **argv, Options &opt, std::string &why)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        if (arg.rfind("--", 0) == 0) {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                has_value = true;
            }
        }
        auto need_value = [&]() -> bool {
            if (has_value)
                return true;
            if (i + 1 >= argc) {
                why = arg + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            opt.help = true;
        } else if (arg == "--part") {
            if (!need_value())
                return false;
            Partition p;
            if (!parse_part(value, p, why))
                return false;
            for (const Partition &q : opt.parts) {
                if (q.name == p.name) {
                    why = "partition name '" + p.name + "' given twice";
                    return false;
                }
            }
            opt.parts.push_back(std::move(p));
        } else if (arg == "--init") {
            if (!need_value())
                return false;
            const size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
                why = "--init wants NAME=FILE, got '" + value + "'";
                return false;
            }
            opt.inits.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else if (arg == "--nand") {
            if (!need_value())
                return false;
            const size_t colon = value.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
                why = "--nand wants NAME:WRITESIZE, got '" + value + "'";
                return false;
            }
            opt.nands.emplace_back(value.substr(0, colon), value.substr(colon + 1));
        } else if (arg == "--fsync-einval" && !has_value) {
            opt.fsync_einval = true;
        } else if (arg == "--journal") {
            if (!need_value())
                return false;
            opt.journal = value;
        } else if (!arg.empty() && arg[0] == '-') {
            why = "unknown option '" + std::string(argv[i]) + "'";
            return false;
        } else if (opt.mountdir.empty()) {
            opt.mountdir = arg;
        } else {
            why = "more than one mount directory ('" + opt.mountdir + "', '" + arg + "')";
            return false;
        }
    }
    if (opt.help)
        return true;
    if (opt.mountdir.empty()) {
        why = "no mount directory given";
        return false;
    }
    if (opt.parts.empty()) {
        why = "no partition given (--part NAME:SIZE:ERASESIZE[:FILL])";
        return false;
    }
    for (const auto &nand : opt.nands) {
        auto it =
            std::find_if(opt.parts.begin(), opt.parts.end(), [&](const Partition &p) { return p.name == nand.first; });
        if (it == opt.parts.end()) {
            why = "--nand names unknown partition '" + nand.first + "'";
            return false;
        }
        uint64_t writesize;
        if (!parse_number(nand.second, writesize) || writesize == 0 || (writesize & (writesize - 1)) != 0 ||
            it->erasesize % writesize != 0) {
            why = "bad write size '" + nand.second + "' for partition " + nand.first +
                  " (a power of two dividing the erase size)";
            return false;
        }
        if (it->nand()) {
            why = "--nand given twice for partition '" + nand.first + "'";
            return false;
        }
        it->writesize = writesize;
    }
    for (size_t i = 0; i < opt.inits.size(); ++i) {
        const std::string &name = opt.inits[i].first;
        if (std::none_of(opt.parts.begin(), opt.parts.end(), [&](const Partition &p) { return p.name == name; })) {
            why = "--init names unknown partition '" + name + "'";
            return false;
        }
        for (size_t j = 0; j < i; ++j) {
            if (opt.inits[j].first == name) {
                why = "--init given twice for partition '" + name + "'";
                return false;
            }
        }
    }
    return true;
}

// The whole contents of a host file; false with why naming the file and the
// system's reason.
bool read_whole_file(const std::string &file, std::vector<char> &bytes, std::string &why)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open " + file + ": " + std::strerror(errno);
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            bytes.insert(bytes.end(), buf, buf + n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            why = "cannot read " + file + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

bool load_init(Partition &p, const std::string &file, std::string &why)
{
    std::vector<char> bytes;
    if (!read_whole_file(file, bytes, why))
        return false;
    if (bytes.size() > p.size) {
        why = file + " (" + std::to_string(bytes.size()) + " bytes) is larger than partition " + p.name + " (" +
              std::to_string(p.size) + " bytes)";
        return false;
    }
    std::memcpy(p.data.data(), bytes.data(), bytes.size());
    return true;
}

void report_stale(const std::string &dir)
{
    std::fprintf(stderr,
                 "%s: %s is a stale FUSE mount (transport endpoint is not connected: its "
                 "server is gone)\n%s: unmount it first: fusermount3 -u %s\n",
                 kProgram, dir.c_str(), kProgram, dir.c_str());
}

// Creates dir and its missing parents.  Returns 0, or an errno value.
int make_dirs(const std::string &dir)
{
    std::string path;
    for (const std::string &part : split(dir, '/')) {
        path += part;
        if (!path.empty() && path != "/" && !part.empty()) {
            if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
                return errno;
        }
        path += '/';
    }
    return 0;
}

// Checks or creates the mount directory.  Returns false after reporting.
bool prepare_mountdir(const std::string &dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT)
            err = make_dirs(dir);
        if (err == 0 && stat(dir.c_str(), &st) != 0)
            err = errno;
        if (err == ENOTCONN) {
            report_stale(dir);
            return false;
        }
        if (err != 0) {
            std::fprintf(stderr, "%s: cannot use mount directory %s: %s\n", kProgram, dir.c_str(), std::strerror(err));
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: %s is not a directory\n", kProgram, dir.c_str());
        return false;
    }
    return true;
}

int serve(const std::string &mountdir)
{
    fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.release = fs_release;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.ioctl = fs_ioctl;
    ops.fsync = fs_fsync;
    ops.flush = fs_flush;
    ops.truncate = fs_truncate;
    ops.create = fs_create;
    ops.mknod = fs_mknod;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.symlink = fs_symlink;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.init = fs_init;

    int rc = 0;
    if (!sim::serve_fuse(kProgram, mountdir, ops,
                         std::string(kProgram) + ": serving " + std::to_string(g_sim.parts.size()) +
                             " partition(s) on " + mountdir,
                         &rc))
        return 1;
    for (Handle *h : g_open_handles)
        delete h;
    g_open_handles.clear();
    journal_stop();
    if (rc < 0) {
        std::fprintf(stderr, "%s: FUSE loop failed: %s\n", kProgram, std::strerror(-rc));
        return 1;
    }
    return 0;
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
    try {
        for (Partition &p : opt.parts)
            p.data.assign(p.size, p.fill);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "%s: not enough memory for the partitions\n", kProgram);
        return 1;
    }
    g_sim.parts = std::move(opt.parts);
    for (const auto &init : opt.inits) {
        if (!load_init(*find_part(init.first), init.second, why)) {
            std::fprintf(stderr, "%s: --init %s: %s\n", kProgram, init.first.c_str(), why.c_str());
            return 2;
        }
    }
    g_sim.fsync_einval = opt.fsync_einval;
    g_sim.start_time = time(nullptr);
    if (!opt.journal.empty()) {
        FILE *journal = std::fopen(opt.journal.c_str(), "w");
        if (!journal) {
            std::fprintf(stderr, "%s: --journal %s: %s\n", kProgram, opt.journal.c_str(), std::strerror(errno));
            return 2;
        }
        journal_start(journal);
    }
    if (!prepare_mountdir(opt.mountdir))
        return 1;
    return serve(opt.mountdir);
}
