// flash_sim: simulated MTD flash partitions served as files through FUSE.
//
// Usage:
//   flash_sim MOUNTDIR --part NAME:SIZE:ERASESIZE[:FILL] [--part ...]
//             [--nand NAME:WRITESIZE] [--init NAME=FILE] [--fsync-einval]
//             [--journal FILE] [--ubi-attach mtdN:ubiX]
//             [--ubi-volume ubiX_Y:NAME:LEBS:LEBSIZE[:dynamic|static]] [--help]
//
// Each partition appears as the regular file MOUNTDIR/NAME (mode 0666, size
// SIZE), backed by memory and filled with FILL (default 0xff) or with the
// bytes of FILE (--init NAME=FILE; NAME may also be a UBI volume's ubiX_Y).
// The file MOUNTDIR/control takes commands and reports statistics; the mount
// is ready as soon as it exists.  The program stays in the foreground, serves
// one request at a time, and unmounts on SIGTERM, SIGINT or SIGHUP.  Numbers
// are decimal or 0x hex, with an optional K or M suffix (x1024, x1048576).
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
// UBI (see "UBI volumes" below): --ubi-attach mtdN:ubiX says that MTD device
// mtdN is attached as UBI device ubiX; --ubi-volume adds volume Y of ubiX,
// served as MOUNTDIR/ubiX_Y.  Partitions are optional when UBI is given.
//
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
//   ubi-write-delay-ms N                  each write request a UBI volume's
//                                         update takes sleeps N ms before it
//                                         is answered (a slow volume, so that
//                                         a writer can be stopped mid-update)
//   fsync-einval on|off                   fsync answers EINVAL, or is accepted
//   clear-faults                          drops all erase, write and read
//                                         faults (bad blocks stay bad)
//   reset-stats                           zeroes all counters and logs
//   journal FILE                          starts a journal in FILE (a host
//                                         path without blanks, created or
//                                         truncated when the line is checked;
//                                         replaces a running journal)
//   journal off                           ends the journal
//   hold VOL [ro|rw]                      UBI volume VOL (ubiX_Y) is held as
//                                         by a mounted UBIFS: a user that is no
//                                         open file, reading (ro) or writing
//                                         (rw, the default); again: replaces
//   unhold VOL                            drops the hold
//   upd-marker VOL                        sets VOL's update marker, as an
//                                         interrupted update leaves it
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
// UBI volumes.  --ubi-attach mtdN:ubiX: MTD device mtdN (a partition of this
// simulator or not) is attached as UBI device ubiX (X 0..31).  A partition
// named mtdN stays an ordinary partition file, so an updater that erases or
// writes it shows in its statistics; only the sysfs view and the "ubi"
// statistics line say that it is attached.  --ubi-volume
// ubiX_Y:NAME:LEBS:LEBSIZE[:TYPE]: volume Y (0..127) of ubiX, named NAME (1
// to 127 characters, no blanks), of LEBS logical eraseblocks (reserved_ebs)
// of LEBSIZE bytes (usable_eb_size, e.g. 126976 for 128 KiB NAND blocks of
// 2 KiB pages, 65408 for 64 KiB NOR blocks), TYPE dynamic (default) or
// static.  ubiX must be attached; the volumes of one device share LEBSIZE.
// Each volume is the file MOUNTDIR/ubiX_Y (mode 0666, size data_bytes), which
// behaves like the kernel's volume character device /dev/ubiX_Y:
//   open              EBUSY while an update holds the volume, and for a
//                     writer (O_WRONLY, O_RDWR) while another writer (an open
//                     file or a "hold VOL rw") has it.  O_TRUNC does nothing.
//   ioctl UBI_IOCVOLUP  int64 byte count COUNT: EROFS on a file opened
//                     read-only; EINVAL when COUNT < 0 or COUNT >
//                     reserved_ebs * usable_eb_size; EBUSY while any other
//                     open file or a hold uses the volume.  Else the update
//                     marker is set, every LEB unmapped (reads 0xff; a mapped
//                     LEB's erase counter goes up by one), and the file has
//                     the volume to itself until COUNT bytes have been
//                     written.  COUNT 0 completes at once.  The same file may
//                     start over.
//   write             during the update: appended to it in order, whatever
//                     the file position; cut to what the update still expects
//                     (the count returned says so).  Gathered per LEB and
//                     written when the LEB is full or the update ends; a
//                     dynamic volume's LEB without its trailing 0xff bytes (all
//                     0xff: left unmapped).  The last byte clears the marker:
//                     a static volume then holds exactly COUNT bytes, a
//                     dynamic one reads 0xff after them.  Without an update:
//                     EPERM (the kernel's answer while direct writes are off).
//   read              EBUSY during the update; EBADF while the marker is set
//                     (an interrupted update); else the contents up to
//                     data_bytes (a dynamic volume: its whole size), 0 at or
//                     past it.
//   close             the last close of the file of a running update ends it
//                     unfinished: the marker stays set and the volume damaged
//                     until a later update completes; the LEB being gathered
//                     is lost.
//   fsync             accepted.
//   other ioctls      ENOTTY: MEMGETINFO, MEMERASE and every MTD request, as
//                     on a real volume; the other UBI volume requests
//                     (UBI_IOCEBER, UBI_IOCEBCH, ...) are not modelled.
// MOUNTDIR/lebs/ubiX_Y (read-only, for the host): the volume's LEBs whatever
// its state, reserved_ebs * usable_eb_size bytes, 0xff where unmapped.
// MOUNTDIR/sysfs (with any UBI device; the sandbox binds it at /sys): the
// kernel's sysfs view, read-only (mode 0444; opening for writing: EACCES),
// each value "VALUE\n" made when read:
//   sysfs/class/ubi/version   1
//   sysfs/class/ubi/ubiX/     dev (MAJOR:0, MAJOR = 250 - X), mtd_num,
//                             eraseblock_size (the volumes' LEBSIZE; without
//                             volumes the served partition's erase size less
//                             128, or two NAND pages), total_eraseblocks (the
//                             served partition's, else the volumes' plus 4),
//                             avail_eraseblocks (total less the volumes' and
//                             UBI's own 4, at least 0), volumes_count, max_ec
//                             (the largest erase counter), min_io_size (the
//                             served NAND partition's page, else 1),
//                             max_vol_count 128, bgt_enabled 1,
//                             reserved_for_bad 0, bad_peb_count 0, ro_mode 0
//   sysfs/class/ubi/ubiX_Y/   dev (MAJOR:Y+1), name, reserved_ebs,
//                             usable_eb_size, data_bytes, type (dynamic or
//                             static), upd_marker, corrupted (0), alignment (1)
// Statistics add, after the partitions, one line per UBI device and one per
// volume (all on one line each):
//   ubi ubiX mtd=mtdN mtd_num=N mtd_served=0|1 volumes=N eraseblock_size=N
//   total_eraseblocks=N reserved_ebs=N max_ec=N
//   vol ubiX_Y name=NAME type=dynamic|static reserved_ebs=N usable_eb_size=N
//   data_bytes=N upd_marker=0|1 updating=0|1 upd_bytes=N upd_received=N
//   updates_started=N updates_completed=N updates_interrupted=N open_now=N
//   opens=N held=no|ro|rw busy=N writes=N write_fails=N bytes=N reads=N
//   read_fails=N mapped=N ec_min=N ec_max=N ec=N,N,... write_sizes=S,...
//   events=EV,...
//   upd_bytes, upd_received  the last update's COUNT and the bytes it took
//   open_now        open files now; opens: opens accepted
//   busy            opens and UBI_IOCVOLUP refused with EBUSY
//   bytes           update bytes taken; write_fails: writes refused (EPERM)
//   read_fails      reads refused (EBUSY, EBADF)
//   mapped          LEBs that hold data; ec: each LEB's erase counter
//   events          U<count> update started, U<count>!ERRNO refused, W<len>
//                   write taken, W<len>=<taken> cut, W<len>!EPERM refused, D
//                   update done (marker cleared), X update interrupted (its
//                   file closed), O!EBUSY open refused, M marker set by
//                   "upd-marker" (hex with 0x; first 4096 kept, then "...")
// reset-stats zeroes the counters and logs of a volume, never its state:
// contents, marker, data_bytes, users, hold and erase counters stay (erase
// counters never go down).  Volumes are not journalled.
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

#include "flash_ubi.h"
#include "fuse_serve.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>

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
constexpr const char *kSysfsName = "sysfs"; // the sysfs view, with any UBI device
constexpr const char *kLebsName = "lebs";   // the volumes' raw LEBs, with any volume
constexpr size_t kLogCap = 4096;
constexpr unsigned kMaxWrite = 1u << 20;

const char kUsage[] = "Usage: flash_sim MOUNTDIR --part NAME:SIZE:ERASESIZE[:FILL] [--part ...]\n"
                      "                 [--nand NAME:WRITESIZE] [--init NAME=FILE] [--fsync-einval]\n"
                      "                 [--journal FILE] [--ubi-attach mtdN:ubiX]\n"
                      "                 [--ubi-volume ubiX_Y:NAME:LEBS:LEBSIZE[:dynamic|static]] [--help]\n"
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
                      "  --ubi-attach mtdN:ubiX\n"
                      "        MTD device mtdN is attached as UBI device ubiX (X 0..31); a partition\n"
                      "        named mtdN stays an ordinary partition file. Serves MOUNTDIR/sysfs,\n"
                      "        the sysfs view (class/ubi/version, ubiX/..., ubiX_Y/...).\n"
                      "  --ubi-volume ubiX_Y:NAME:LEBS:LEBSIZE[:dynamic|static]\n"
                      "        volume Y (0..127) of the attached ubiX: UBI name NAME (no blanks),\n"
                      "        LEBS eraseblocks of LEBSIZE usable bytes (the same for all volumes\n"
                      "        of a device), dynamic by default. Served as MOUNTDIR/ubiX_Y, a UBI\n"
                      "        volume character device (UBI_IOCVOLUP, then the data); its raw\n"
                      "        LEBs, for the host, as MOUNTDIR/lebs/ubiX_Y.\n"
                      "  --help  show this text.\n"
                      "Numbers: decimal or 0x hex, optional K (x1024) or M (x1048576) suffix.\n"
                      "\n"
                      "Partition files: ioctl MEMGETINFO (NOR, writesize 1) and MEMERASE (start\n"
                      "and length multiples of the erase size, inside the partition, else\n"
                      "EINVAL; length 0 does nothing; sets 0xff). Writes program NOR-style\n"
                      "(new = old AND data); at or past the end ENOSPC, across the end a short\n"
                      "count. Reads return the contents. Truncate, create, unlink, mkdir: EPERM.\n"
                      "\n"
                      "UBI volume files: UBI_IOCVOLUP (int64 count; EROFS read-only, EINVAL\n"
                      "below 0 or above the size, EBUSY while anyone else uses the volume) sets\n"
                      "the update marker and unmaps every LEB; the following writes append the\n"
                      "data until the count is reached, then the marker clears. Writes without\n"
                      "an update: EPERM. Reads during an update: EBUSY; with the marker set:\n"
                      "EBADF. Closing the file mid-update leaves the marker set. A second\n"
                      "writer, or anyone during an update, cannot open: EBUSY. MTD ioctls:\n"
                      "ENOTTY.\n"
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
                      "  ubi-write-delay-ms N                   sleep N ms per write a volume's\n"
                      "                                         update takes\n"
                      "  fsync-einval on|off                    fsync answers EINVAL or succeeds\n"
                      "  clear-faults                           drop erase/write/read faults\n"
                      "  reset-stats                            zero counters and logs\n"
                      "  journal FILE | journal off             start (replacing) or end a journal:\n"
                      "                                         numbered erases and writes with\n"
                      "                                         their data, after the start contents\n"
                      "  hold VOL [ro|rw]                       UBI volume VOL is held as by a\n"
                      "                                         mounted UBIFS (rw: a writer, default)\n"
                      "  unhold VOL                             drops the hold\n"
                      "  upd-marker VOL                         sets the update marker, as an\n"
                      "                                         interrupted update leaves it\n"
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
                      "bad_blocks=O,O,... marked_bad=N ecc_corrected=N ecc_failed=N.\n"
                      "Then one line per UBI device and one per volume:\n"
                      "  ubi ubiX mtd=mtdN mtd_num=N mtd_served=0|1 volumes=N eraseblock_size=N\n"
                      "  total_eraseblocks=N reserved_ebs=N max_ec=N\n"
                      "  vol ubiX_Y name=NAME type=T reserved_ebs=N usable_eb_size=N data_bytes=N\n"
                      "  upd_marker=0|1 updating=0|1 upd_bytes=N upd_received=N updates_started=N\n"
                      "  updates_completed=N updates_interrupted=N open_now=N opens=N\n"
                      "  held=no|ro|rw busy=N writes=N write_fails=N bytes=N reads=N read_fails=N\n"
                      "  mapped=N ec_min=N ec_max=N ec=N,... write_sizes=S,... events=EV,...\n"
                      "volume events: U<count> (update started; !ERRNO refused), W<len>,\n"
                      "W<len>=<taken>, W<len>!EPERM, D (done), X (interrupted), O!EBUSY, M.\n";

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
    unsigned long ubi_write_delay_ms = 0;
    bool fsync_einval = false;
    time_t start_time = 0;
    FILE *journal = nullptr; // see "Journal" above
    uint64_t journal_ops = 0;
    flash_ubi::Ubi ubi; // UBI devices and volumes (see "UBI volumes" above)
};

Sim g_sim; // the FUSE loop is single-threaded

// What a path of the mount names.
enum class Node { None, Root, Control, Part, Volume, LebsDir, Lebs, SysDir, SysAttr };

// One open file: the control file or a sysfs attribute with its text, a
// partition, a UBI volume or its raw LEBs.
struct Handle {
    Node node = Node::None;
    Partition *part = nullptr;
    flash_ubi::Volume *vol = nullptr;
    flash_ubi::Mode mode = flash_ubi::Mode::ReadOnly; // a volume's: as the kernel's descriptor
    std::string sysfs_path;                           // a sysfs attribute's, below sysfs/
    int open_flags = 0;                               // libfuse passes no flags to ioctl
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
    return out + flash_ubi::stats_lines(g_sim.ubi);
}

// ---- control commands ----------------------------------------------------

struct Command {
    std::string verb;
    Fault fault{FaultKind::EraseFail, 0, 0, false};
    unsigned long number = 0;
    bool flag = false;
    std::string path;                             // journal FILE; empty: journal off
    FILE *file = nullptr;                         // opened once the whole write is checked
    flash_ubi::Volume *vol = nullptr;             // hold, unhold, upd-marker
    flash_ubi::Hold hold = flash_ubi::Hold::None; // hold: ro or rw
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
    if (w[0] == "erase-delay-ms" || w[0] == "ubi-write-delay-ms") {
        uint64_t ms = 0;
        if (w.size() != 2 || !parse_number(w[1], ms) || ms > uint64_t{3600} * 1000) {
            why = "expected: " + w[0] + " N (at most 3600000)";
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
    if (w[0] == "hold" || w[0] == "unhold" || w[0] == "upd-marker") {
        const bool hold = w[0] == "hold";
        if (w.size() < 2 || w.size() > (hold ? 3u : 2u) || (w.size() == 3 && w[2] != "ro" && w[2] != "rw")) {
            why = "expected: " + w[0] + (hold ? " VOL [ro|rw]" : " VOL");
            return false;
        }
        cmd.vol = g_sim.ubi.volume(w[1]);
        if (!cmd.vol) {
            why = "no UBI volume named '" + w[1] + "'";
            return false;
        }
        if (hold)
            cmd.hold = w.size() == 3 && w[2] == "ro" ? flash_ubi::Hold::Reader : flash_ubi::Hold::Writer;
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
    } else if (cmd.verb == "ubi-write-delay-ms") {
        g_sim.ubi_write_delay_ms = cmd.number;
    } else if (cmd.verb == "fsync-einval") {
        g_sim.fsync_einval = cmd.flag;
    } else if (cmd.verb == "clear-faults") {
        g_sim.faults.clear();
    } else if (cmd.verb == "reset-stats") {
        for (Partition &p : g_sim.parts)
            p.stats = Stats();
        flash_ubi::reset_stats(g_sim.ubi);
    } else if (cmd.verb == "hold" || cmd.verb == "unhold") {
        cmd.vol->hold = cmd.hold;
    } else if (cmd.verb == "upd-marker") {
        flash_ubi::set_upd_marker(*cmd.vol);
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

// What path names: the node, and its partition, volume or sysfs node.
struct Entry {
    Node node = Node::None;
    Partition *part = nullptr;
    flash_ubi::Volume *vol = nullptr;
    std::string sysfs_path; // below sysfs/
    flash_ubi::SysfsNode sys;
};

Entry resolve(const char *path)
{
    Entry e;
    if (std::strcmp(path, "/") == 0) {
        e.node = Node::Root;
        return e;
    }
    if (path[0] != '/')
        return e;
    const std::string name(path + 1);
    const std::string sysfs = std::string(kSysfsName) + "/", lebs = std::string(kLebsName) + "/";
    if (name == kControlName) {
        e.node = Node::Control;
    } else if (!g_sim.ubi.empty() && (name == kSysfsName || name.compare(0, sysfs.size(), sysfs) == 0)) {
        e.sysfs_path = name == kSysfsName ? std::string() : name.substr(sysfs.size());
        e.sys = flash_ubi::sysfs_lookup(g_sim.ubi, e.sysfs_path);
        if (e.sys.kind == flash_ubi::SysfsNode::Kind::Dir)
            e.node = Node::SysDir;
        else if (e.sys.kind == flash_ubi::SysfsNode::Kind::Attr)
            e.node = Node::SysAttr;
    } else if (!g_sim.ubi.volumes.empty() && name == kLebsName) {
        e.node = Node::LebsDir;
    } else if (!g_sim.ubi.volumes.empty() && name.compare(0, lebs.size(), lebs) == 0) {
        e.vol = g_sim.ubi.volume(name.substr(lebs.size()));
        if (e.vol)
            e.node = Node::Lebs;
    } else if ((e.part = find_part(name)) != nullptr) {
        e.node = Node::Part;
    } else if ((e.vol = g_sim.ubi.volume(name)) != nullptr) {
        e.node = Node::Volume;
    }
    return e;
}

bool is_dir(Node node)
{
    return node == Node::Root || node == Node::LebsDir || node == Node::SysDir;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    const Entry e = resolve(path);
    std::memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atime = st->st_mtime = st->st_ctime = g_sim.start_time;
    uint64_t size = 0;
    switch (e.node) {
    case Node::None:
        return -ENOENT;
    case Node::Root:
    case Node::LebsDir:
    case Node::SysDir:
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    case Node::Control:
        st->st_mode = S_IFREG | 0666;
        break;
    case Node::Part:
        st->st_mode = S_IFREG | 0666;
        size = e.part->size;
        break;
    case Node::Volume:
        st->st_mode = S_IFREG | 0666;
        size = e.vol->used_bytes;
        break;
    case Node::Lebs:
        st->st_mode = S_IFREG | 0444;
        size = e.vol->size();
        break;
    case Node::SysAttr:
        st->st_mode = S_IFREG | 0444;
        size = 4096; // what sysfs reports for every attribute
        break;
    }
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(size);
    st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *, fuse_readdir_flags)
{
    const Entry e = resolve(path);
    if (!is_dir(e.node))
        return -ENOTDIR;
    std::vector<std::string> names;
    if (e.node == Node::SysDir) {
        names = e.sys.children;
    } else if (e.node == Node::LebsDir) {
        for (const flash_ubi::Volume &v : g_sim.ubi.volumes)
            names.push_back(v.node);
    } else {
        names.emplace_back(kControlName);
        for (const Partition &p : g_sim.parts)
            names.push_back(p.name);
        for (const flash_ubi::Volume &v : g_sim.ubi.volumes)
            names.push_back(v.node);
        if (!g_sim.ubi.volumes.empty())
            names.emplace_back(kLebsName);
        if (!g_sim.ubi.empty())
            names.emplace_back(kSysfsName);
    }
    const auto none = static_cast<fuse_fill_dir_flags>(0);
    filler(buf, ".", nullptr, 0, none);
    filler(buf, "..", nullptr, 0, none);
    for (const std::string &name : names)
        filler(buf, name.c_str(), nullptr, 0, none);
    return 0;
}

int fs_open(const char *path, fuse_file_info *fi)
{
    const Entry e = resolve(path);
    const bool write = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (e.node == Node::None)
        return -ENOENT;
    if (is_dir(e.node))
        return -EISDIR;
    if (e.node == Node::Part && (fi->flags & O_TRUNC))
        return -EPERM;
    if ((e.node == Node::Lebs || e.node == Node::SysAttr) && write)
        return -EACCES;
    Handle *h = new (std::nothrow) Handle;
    if (!h)
        return -ENOMEM;
    h->node = e.node;
    h->part = e.part;
    h->vol = e.vol;
    h->sysfs_path = e.sysfs_path;
    h->open_flags = fi->flags;
    if (e.node == Node::Volume) {
        const int rc = flash_ubi::open_volume(*e.vol, write, h->mode);
        if (rc < 0) {
            delete h;
            return rc;
        }
    }
    g_open_handles.insert(h);
    fi->fh = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int fs_release(const char *, fuse_file_info *fi)
{
    Handle *h = handle_of(fi);
    if (h->node == Node::Volume)
        flash_ubi::close_volume(*h->vol, h->mode);
    g_open_handles.erase(h);
    delete h;
    fi->fh = 0;
    return 0;
}

// A text file (control, a sysfs attribute): made anew by a read at offset 0,
// the same text for the reads that follow it.
int read_text(Handle &h, char *buf, size_t size, uint64_t offset)
{
    if (offset == 0)
        h.snapshot = h.node == Node::Control ? stats_text() : flash_ubi::sysfs_lookup(g_sim.ubi, h.sysfs_path).text;
    if (offset >= h.snapshot.size())
        return 0;
    const size_t n = std::min<size_t>(size, h.snapshot.size() - offset);
    std::copy_n(h.snapshot.data() + offset, n, buf);
    return static_cast<int>(n);
}

int fs_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    Handle *h = handle_of(fi);
    if (off < 0)
        return -EINVAL;
    const uint64_t offset = static_cast<uint64_t>(off);
    switch (h->node) {
    case Node::Control:
    case Node::SysAttr:
        return read_text(*h, buf, size, offset);
    case Node::Volume:
        return static_cast<int>(flash_ubi::read_volume(*h->vol, reinterpret_cast<uint8_t *>(buf), size, offset));
    case Node::Lebs: {
        const flash_ubi::Volume &v = *h->vol;
        if (offset >= v.data.size())
            return 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, v.data.size() - offset));
        std::memcpy(buf, v.data.data() + offset, n);
        return static_cast<int>(n);
    }
    case Node::Part:
        break;
    default:
        return -EBADF;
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
    switch (h->node) {
    case Node::Control: {
        const int rc = run_control(std::string(buf, size));
        return rc < 0 ? rc : static_cast<int>(size);
    }
    case Node::Part:
        return part_write(*h->part, buf, size, off);
    case Node::Volume: {
        const long taken = flash_ubi::write_volume(*h->vol, h->mode, reinterpret_cast<const uint8_t *>(buf), size);
        if (taken > 0 && g_sim.ubi_write_delay_ms != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(g_sim.ubi_write_delay_ms));
        return static_cast<int>(taken);
    }
    default:
        return -EBADF;
    }
}

// A UBI volume's requests: UBI_IOCVOLUP; everything else, the MTD requests
// too, is no request of a volume.
int volume_ioctl(Handle &h, unsigned int cmd, const void *data)
{
    if (cmd != static_cast<unsigned int>(UBI_IOCVOLUP))
        return -ENOTTY;
    int64_t bytes;
    std::memcpy(&bytes, data, sizeof bytes);
    return flash_ubi::start_update(*h.vol, h.mode, bytes);
}

int fs_ioctl(const char *, unsigned int cmd, void *, fuse_file_info *fi, unsigned int flags, void *data)
{
    Handle *h = handle_of(fi);
    if ((flags & FUSE_IOCTL_DIR) || !h)
        return -ENOTTY;
    if (h->node == Node::Volume)
        return volume_ioctl(*h, cmd, data);
    if (h->node != Node::Part)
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
    if (!h || h->node != Node::Part)
        return 0; // a UBI volume's fsync syncs the device: accepted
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
    switch (resolve(path).node) {
    case Node::Control: // "> control" truncates before writing commands
    case Node::Volume:  // O_TRUNC on a character device does nothing
        return 0;
    case Node::Part:
        return -EPERM;
    case Node::Lebs:
    case Node::SysAttr:
        return -EACCES;
    case Node::Root:
    case Node::LebsDir:
    case Node::SysDir:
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
    std::vector<std::string> ubi_attach; // mtdN:ubiX
    std::vector<std::string> ubi_volume; // ubiX_Y:NAME:LEBS:LEBSIZE[:TYPE]
    flash_ubi::Ubi ubi;                  // built from both once the partitions are known
    bool help = false;
};

bool valid_name(const std::string &name, std::string &why)
{
    if (name.empty() || name == "." || name == ".." || name == kControlName || name == kSysfsName ||
        name == kLebsName) {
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

// Decimal digits as the kernel prints a number (no sign, no leading zero),
// below limit.
bool decimal_below(const std::string &digits, uint64_t limit, unsigned &n)
{
    if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const uint64_t value = std::stoull(digits);
    if (value >= limit)
        return false;
    n = static_cast<unsigned>(value);
    return true;
}

// --ubi-attach mtdN:ubiX
bool parse_attach(const std::string &arg, flash_ubi::Device &d, std::string &why)
{
    const std::vector<std::string> f = split(arg, ':');
    if (f.size() != 2 || f[0].compare(0, 3, "mtd") != 0 || f[1].compare(0, 3, "ubi") != 0 ||
        !decimal_below(f[0].substr(3), UINT32_MAX, d.mtd_num) ||
        !decimal_below(f[1].substr(3), flash_ubi::kMaxDevices, d.ubi_num)) {
        why = "--ubi-attach wants mtdN:ubiX (X 0 to 31), got '" + arg + "'";
        return false;
    }
    d.mtd = f[0];
    return true;
}

// --ubi-volume ubiX_Y:NAME:LEBS:LEBSIZE[:dynamic|static]
bool parse_volume(const std::string &arg, flash_ubi::Volume &v, std::string &why)
{
    const std::vector<std::string> f = split(arg, ':');
    if (f.size() != 4 && f.size() != 5) {
        why = "--ubi-volume wants ubiX_Y:NAME:LEBS:LEBSIZE[:dynamic|static], got '" + arg + "'";
        return false;
    }
    const size_t underscore = f[0].find('_');
    if (f[0].compare(0, 3, "ubi") != 0 || underscore == std::string::npos ||
        !decimal_below(f[0].substr(3, underscore - 3), flash_ubi::kMaxDevices, v.ubi_num) ||
        !decimal_below(f[0].substr(underscore + 1), flash_ubi::kMaxVolumes, v.vol_id)) {
        why = "bad volume node '" + f[0] + "' (ubiX_Y, X 0 to 31, Y 0 to 127)";
        return false;
    }
    v.node = f[0];
    v.name = f[1];
    if (v.name.empty() || v.name.size() > flash_ubi::kMaxNameLength ||
        std::any_of(v.name.begin(), v.name.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
        why = "bad volume name '" + v.name + "' for " + v.node + " (1 to 127 characters, no blanks)";
        return false;
    }
    if (!parse_number(f[2], v.reserved_ebs) || v.reserved_ebs == 0 || v.reserved_ebs > UINT32_MAX) {
        why = "bad LEB count '" + f[2] + "' for " + v.node;
        return false;
    }
    if (!parse_number(f[3], v.usable_eb_size) || v.usable_eb_size == 0 ||
        v.usable_eb_size > UINT32_MAX / v.reserved_ebs) {
        why = "bad LEB size '" + f[3] + "' for " + v.node + " (nonzero; LEBS * LEBSIZE fits in 32 bits)";
        return false;
    }
    if (f.size() == 5 && f[4] != "dynamic" && f[4] != "static") {
        why = "bad volume type '" + f[4] + "' for " + v.node + " (dynamic or static)";
        return false;
    }
    v.type = f.size() == 5 && f[4] == "static" ? flash_ubi::VolType::Static : flash_ubi::VolType::Dynamic;
    return true;
}

// A device's geometry: from its volumes, and from the attached partition
// when this simulator serves it.
bool device_geometry(const Options &opt, flash_ubi::Device &d, std::string &why)
{
    uint64_t reserved = 0;
    for (const flash_ubi::Volume &v : opt.ubi.volumes) {
        if (v.ubi_num != d.ubi_num)
            continue;
        reserved += v.reserved_ebs;
        d.eraseblock_size = v.usable_eb_size;
    }
    d.peb_count = reserved + flash_ubi::kInternalEraseblocks;
    auto part = std::find_if(opt.parts.begin(), opt.parts.end(), [&](const Partition &p) { return p.name == d.mtd; });
    d.mtd_served = part != opt.parts.end();
    if (!d.mtd_served) {
        if (d.eraseblock_size == 0) {
            why = "ubi" + std::to_string(d.ubi_num) + " has no volume and " + d.mtd +
                  " is no partition here: its eraseblock size is unknown";
            return false;
        }
        return true;
    }
    d.peb_count = part->size / part->erasesize;
    d.min_io_size = part->nand() ? part->writesize : 1;
    const uint64_t headers = part->nand() ? 2 * part->writesize : 128; // the EC and VID headers
    if (d.eraseblock_size == 0) {
        if (part->erasesize <= headers) {
            why = "ubi" + std::to_string(d.ubi_num) + ": the erase blocks of " + d.mtd + " are too small for UBI";
            return false;
        }
        d.eraseblock_size = part->erasesize - headers;
    }
    return true;
}

bool build_ubi(Options &opt, std::string &why)
{
    flash_ubi::Ubi &ubi = opt.ubi;
    for (const std::string &arg : opt.ubi_attach) {
        flash_ubi::Device d;
        if (!parse_attach(arg, d, why))
            return false;
        for (const flash_ubi::Device &e : ubi.devices) {
            if (e.ubi_num == d.ubi_num || e.mtd_num == d.mtd_num) {
                why = "--ubi-attach: " + (e.ubi_num == d.ubi_num ? "ubi" + std::to_string(d.ubi_num) : d.mtd) +
                      " given twice";
                return false;
            }
        }
        ubi.devices.push_back(d);
    }
    for (const std::string &arg : opt.ubi_volume) {
        flash_ubi::Volume v;
        if (!parse_volume(arg, v, why))
            return false;
        if (!ubi.device(v.ubi_num)) {
            why = "volume " + v.node + ": ubi" + std::to_string(v.ubi_num) + " is not attached (--ubi-attach mtdN:ubi" +
                  std::to_string(v.ubi_num) + ")";
            return false;
        }
        for (const flash_ubi::Volume &e : ubi.volumes) {
            if (e.node == v.node || (e.ubi_num == v.ubi_num && e.name == v.name)) {
                why = "volume " + (e.node == v.node ? v.node : "name '" + v.name + "'") + " given twice";
                return false;
            }
            if (e.ubi_num == v.ubi_num && e.usable_eb_size != v.usable_eb_size) {
                why = "volumes " + e.node + " and " + v.node + " of one device have different LEB sizes";
                return false;
            }
        }
        if (std::any_of(opt.parts.begin(), opt.parts.end(), [&](const Partition &p) { return p.name == v.node; })) {
            why = "volume " + v.node + " has the name of a partition";
            return false;
        }
        ubi.volumes.push_back(v);
    }
    for (flash_ubi::Device &d : ubi.devices)
        if (!device_geometry(opt, d, why))
            return false;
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
        } else if (arg == "--ubi-attach" || arg == "--ubi-volume") {
            if (!need_value())
                return false;
            (arg == "--ubi-attach" ? opt.ubi_attach : opt.ubi_volume).push_back(value);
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
    if (opt.parts.empty() && opt.ubi_attach.empty()) {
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
    if (!build_ubi(opt, why))
        return false;
    for (size_t i = 0; i < opt.inits.size(); ++i) {
        const std::string &name = opt.inits[i].first;
        if (std::none_of(opt.parts.begin(), opt.parts.end(), [&](const Partition &p) { return p.name == name; }) &&
            !opt.ubi.volume(name)) {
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

// A volume's flash: unmapped, or FILE's bytes from its start.
bool load_volume(flash_ubi::Volume &v, const std::string &file, std::string &why)
{
    std::vector<char> bytes;
    if (!file.empty() && !read_whole_file(file, bytes, why))
        return false;
    if (bytes.size() > v.size()) {
        why = file + " (" + std::to_string(bytes.size()) + " bytes) is larger than volume " + v.node + " (" +
              std::to_string(v.size()) + " bytes)";
        return false;
    }
    flash_ubi::init_volume(v, std::vector<uint8_t>(bytes.begin(), bytes.end()));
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
                             " partition(s) and " + std::to_string(g_sim.ubi.volumes.size()) + " UBI volume(s) on " +
                             mountdir,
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
        for (flash_ubi::Volume &v : opt.ubi.volumes)
            flash_ubi::init_volume(v, {});
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "%s: not enough memory for the partitions\n", kProgram);
        return 1;
    }
    g_sim.parts = std::move(opt.parts);
    g_sim.ubi = std::move(opt.ubi);
    for (const auto &init : opt.inits) {
        flash_ubi::Volume *v = g_sim.ubi.volume(init.first);
        if (v ? !load_volume(*v, init.second, why) : !load_init(*find_part(init.first), init.second, why)) {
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
