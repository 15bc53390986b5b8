// flash_sim's UBI mode: UBI devices (an MTD partition attached as ubiX) and
// their volumes, each behaving like the kernel's volume character device
// /dev/ubiX_Y (drivers/mtd/ubi/cdev.c, upd.c and kapi.c): the users the
// kernel counts on a volume, the update that UBI_IOCVOLUP starts and the
// following writes feed, the update marker an interrupted update leaves, and
// the attributes of /sys/class/ubi. Every operation returns what the kernel's
// returns: a count, or minus an errno value. flash_sim.cpp serves all of it
// through FUSE; the full reference is the comment at its top.
#ifndef FLASH_UBI_H
#define FLASH_UBI_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flash_ubi
{

constexpr unsigned kMaxDevices = 32;  // UBI_MAX_DEVICES
constexpr unsigned kMaxVolumes = 128; // UBI_MAX_VOLUMES: volume ids 0..127
constexpr size_t kMaxNameLength = 127;
constexpr size_t kLogCap = 4096; // entries kept in write_sizes and events
// The eraseblocks UBI keeps for itself on every device: two for the layout
// volume, one for wear-levelling, one for atomic LEB changes.
constexpr uint64_t kInternalEraseblocks = 4;

enum class VolType { Dynamic, Static };

// A user that is no open file: the volume held as by a mounted UBIFS.
enum class Hold { None, Reader, Writer };

// How an open file uses its volume, as the kernel's volume descriptor does:
// a read-only or read-write open, switched to exclusive by UBI_IOCVOLUP
// until the update ends.
enum class Mode { ReadOnly, ReadWrite, Exclusive };

// Counters that reset-stats zeroes; the volume's state stays.
struct VolStats {
    uint64_t updates_started = 0;     // UBI_IOCVOLUP requests accepted
    uint64_t updates_completed = 0;   // updates that received all their bytes
    uint64_t updates_interrupted = 0; // updates whose file was closed first
    uint64_t opens = 0;               // opens accepted
    uint64_t busy = 0;                // opens and UBI_IOCVOLUP refused with EBUSY
    uint64_t writes = 0;              // write requests received
    uint64_t write_fails = 0;         // writes refused (EPERM)
    uint64_t bytes = 0;               // update bytes accepted
    uint64_t reads = 0;               // read requests received
    uint64_t read_fails = 0;          // reads refused (EBUSY, EBADF)
    std::vector<uint64_t> write_sizes;
    bool write_sizes_dropped = false;
    std::vector<std::string> events;
    bool events_dropped = false;
};

struct Volume {
    // What the command line gave.
    std::string node; // "ubiX_Y": the device node's and the sysfs folder's name
    unsigned ubi_num = 0;
    unsigned vol_id = 0;
    std::string name; // the volume's UBI name
    uint64_t reserved_ebs = 0;
    uint64_t usable_eb_size = 0; // the LEB size (alignment 1)
    VolType type = VolType::Dynamic;

    // The flash: reserved_ebs LEBs of usable_eb_size bytes; 0xff where a
    // LEB is unmapped. Erase counters are per LEB: one more each time a
    // mapped LEB is unmapped (its eraseblock erased).
    std::vector<uint8_t> data;
    std::vector<bool> mapped;
    std::vector<uint64_t> erase_counters;
    uint64_t used_bytes = 0; // data_bytes: a dynamic volume's whole size, a static one's data
    bool upd_marker = false;
    bool corrupted = false;

    // The update in progress.
    bool updating = false;
    uint64_t upd_bytes = 0;
    uint64_t upd_received = 0;
    std::vector<uint8_t> upd_buf; // the LEB being gathered; lost when the update is interrupted

    // Users, as the kernel counts them.
    unsigned readers = 0;
    unsigned writers = 0;
    bool exclusive = false;
    Hold hold = Hold::None;
    unsigned open_now = 0; // open files

    VolStats stats;

    uint64_t size() const { return reserved_ebs * usable_eb_size; }
};

struct Device {
    unsigned ubi_num = 0;
    std::string mtd; // "mtdN", the attached MTD device
    unsigned mtd_num = 0;
    bool mtd_served = false;      // flash_sim serves the MTD as a partition file
    uint64_t peb_count = 0;       // the MTD's eraseblocks (served), else the volumes' and UBI's own
    uint64_t min_io_size = 1;     // the served NAND partition's page, else 1
    uint64_t eraseblock_size = 0; // the LEB size: the volumes' usable size
};

struct Ubi {
    std::vector<Device> devices; // in command-line order
    std::vector<Volume> volumes; // in command-line order
    bool empty() const { return devices.empty(); }
    Volume *volume(const std::string &node);
    Device *device(unsigned ubi_num);
};

// Sets up a volume's flash: all LEBs unmapped, or the first bytes from an
// initial image (a static volume then holds exactly those bytes).
void init_volume(Volume &v, const std::vector<uint8_t> &initial);

// ---- the character device ----------------------------------------------------

// An open: a reader (write false) or a writer. EBUSY while an update holds
// the volume exclusively, and for a writer while another writer (an open
// file or a writing hold) has it.
int open_volume(Volume &v, bool write, Mode &mode);
// The file's last close. Closing the file of a running update ends it
// unfinished: the update marker stays set, the gathered LEB is lost.
void close_volume(Volume &v, Mode mode);
// UBI_IOCVOLUP with its int64 byte count: EROFS on a read-only file, EINVAL
// for a count below 0 or above the volume's size, EBUSY while anyone else
// uses the volume. Otherwise the marker is set, every LEB unmapped, and the
// file takes the volume exclusively until `bytes` have been written (a count
// of 0 completes at once).
int start_update(Volume &v, Mode &mode, int64_t bytes);
// A write: EPERM without a running update (direct writes are off); else the
// data is appended to the update, cut to what the update still expects.
// Returns the bytes taken.
long write_volume(Volume &v, Mode &mode, const uint8_t *buf, size_t len);
// A read: EBUSY while an update runs, EBADF while the update marker is set;
// else the volume's contents up to data_bytes (0 at or past it).
long read_volume(Volume &v, uint8_t *buf, size_t len, uint64_t off);
// The update marker, as an interrupted update leaves it (the control line
// "upd-marker").
void set_upd_marker(Volume &v);

// ---- the sysfs view --------------------------------------------------------

// One node of the sysfs tree flash_sim serves, by its path below the tree's
// top ("" the top itself, "class", "class/ubi", "class/ubi/ubi0_0/name").
struct SysfsNode {
    enum class Kind { None, Dir, Attr };
    Kind kind = Kind::None;
    std::vector<std::string> children; // a folder's entries
    std::string text;                  // an attribute's value, "...\n"
};
SysfsNode sysfs_lookup(const Ubi &ubi, const std::string &path);

// ---- statistics -----------------------------------------------------------

// One "ubi ubiX ..." line per device, then one "vol ubiX_Y ..." line per
// volume, each ending in "\n".
std::string stats_lines(const Ubi &ubi);
// reset-stats: the counters and logs; the state stays.
void reset_stats(Ubi &ubi);

} // namespace flash_ubi

#endif
