/*
 * Simulates a UBI flash layer in memory: volumes are split into logical eraseblocks (LEBs), can be
 * opened and closed with reader, writer and exclusive counts, and can be rewritten by a volume
 * update. The update path runs open_volume, then start_update (which turns a writer handle into an
 * Exclusive one and unmaps every LEB), then write_volume, which buffers bytes per LEB and flushes
 * each through write_leb, then finish_update once all declared bytes have arrived. Closing the
 * Exclusive handle earlier abandons the update with upd_marker still set, so read_volume keeps
 * failing. sysfs_lookup builds a sysfs-like tree from device and volume state. stats_lines dumps
 * the counters and capped event logs kept in each Volume's stats.
 */
#include "flash_ubi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace flash_ubi
{

namespace
{

// Names only the five codes this file returns, for the event log; any other code logs as "E?".
const char *errno_name(int e)
{
    switch (e) {
    case EBUSY:
        return "EBUSY";
    case EINVAL:
        return "EINVAL";
    case EROFS:
        return "EROFS";
    case EPERM:
        return "EPERM";
    case EBADF:
        return "EBADF";
    default:
        return "E?";
    }
}

// Formats as lowercase hex with a 0x prefix, so 4096 becomes "0x1000"; 32 bytes is more than the
// 18 a 64-bit value needs.
std::string hex(uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Keeps at most kLogCap events; later ones are discarded and the flag makes stats_lines end the
// list with "...".
void log_event(Volume &v, std::string event)
{
    if (v.stats.events.size() < kLogCap)
        v.stats.events.push_back(std::move(event));
    else
        v.stats.events_dropped = true;
}

// Same cap and overflow flag as log_event, applied to the write_sizes list.
void log_write_size(Volume &v, uint64_t size)
{
    if (v.stats.write_sizes.size() < kLogCap)
        v.stats.write_sizes.push_back(size);
    else
        v.stats.write_sizes_dropped = true;
}

// A mapped LEB gives its eraseblock back to be erased: it reads 0xff again.
void unmap_leb(Volume &v, uint64_t lnum)
{
    // An already unmapped LEB is skipped, so erase_counters count only real erases, not repeated
    // unmaps.
    if (!v.mapped[lnum])
        return;
    v.mapped[lnum] = false;
    ++v.erase_counters[lnum];
    // LEB lnum occupies bytes lnum * usable_eb_size onward in the flat buffer; with 1024-byte
    // LEBs, LEB 2 is bytes 2048 to 3071.
    std::fill_n(v.data.begin() + static_cast<std::ptrdiff_t>(lnum * v.usable_eb_size), v.usable_eb_size, uint8_t{0xff});
}

// The kernel's write_leb of an update: a dynamic volume's LEB is written
// without its trailing 0xff bytes (a LEB of 0xff only stays unmapped, so
// that a file system can still write there); a static volume's always.
void write_leb(Volume &v, uint64_t lnum, const std::vector<uint8_t> &buf)
{
    size_t len = buf.size();
    if (v.type == VolType::Dynamic) {
        // For "ab ff ff" only one byte is copied; the trimmed bytes are already 0xff because
        // start_update unmapped the LEB.
        while (len > 0 && buf[len - 1] == 0xff)
            --len;
        if (len == 0)
            return;
    }
    // A static volume reaches this even for an all-0xff buffer, so its LEB is mapped regardless of
    // content.
    v.mapped[lnum] = true;
    std::copy_n(buf.begin(), len, v.data.begin() + static_cast<std::ptrdiff_t>(lnum * v.usable_eb_size));
}

// The users of a volume besides none: open files and the hold.
unsigned users(const Volume &v)
{
    // start_update refuses when this exceeds 1, because the caller's own handle is already one of
    // these users.
    return v.readers + v.writers + (v.exclusive ? 1u : 0u) + (v.hold != Hold::None ? 1u : 0u);
}

// The marker cleared: a static volume now holds exactly the update's bytes.
void finish_update(Volume &v, Mode &mode)
{
    v.upd_marker = false;
    if (v.type == VolType::Static) {
        // A dynamic volume keeps the used_bytes set by init_volume (its full size); only a static
        // volume takes the update's length and loses its corrupted flag.
        v.used_bytes = v.upd_bytes;
        v.corrupted = false;
    }
    v.updating = false;
    v.upd_buf.clear();
    // Releases the buffer's capacity as well as its contents.
    v.upd_buf.shrink_to_fit();
    // the kernel's revoke_exclusive: the file is a writer again
    v.exclusive = false;
    // Because the handle's mode returns to ReadWrite, its later close_volume decrements writers,
    // matching this increment.
    ++v.writers;
    mode = Mode::ReadWrite;
    ++v.stats.updates_completed;
    log_event(v, "D");
}

unsigned major_of(unsigned ubi_num)
{
    // ubi0 gets 250, ubi1 gets 249.
    return 250 - ubi_num; // a number of the dynamic range, one per device
}

std::string line(uint64_t n)
{
    return std::to_string(n) + "\n";
}

// Listing order of a device directory in sysfs_lookup; device_attr must answer each of these
// names.
const char *const kDeviceAttrs[] = {"avail_eraseblocks", "bad_peb_count",    "bgt_enabled",   "dev",
                                    "eraseblock_size",   "max_ec",           "max_vol_count", "min_io_size",
                                    "mtd_num",           "reserved_for_bad", "ro_mode",       "total_eraseblocks",
                                    "volumes_count"};
const char *const kVolumeAttrs[] = {"alignment",    "corrupted", "data_bytes", "dev",           "name",
                                    "reserved_ebs", "type",      "upd_marker", "usable_eb_size"};

struct DeviceSums {
    uint64_t volumes = 0, reserved = 0, max_ec = 0;
};

// Totals over every volume on the device; max_ec stays 0 when it has none.
DeviceSums sums_of(const Ubi &ubi, unsigned ubi_num)
{
    DeviceSums s;
    for (const Volume &v : ubi.volumes) {
        if (v.ubi_num != ubi_num)
            continue;
        ++s.volumes;
        s.reserved += v.reserved_ebs;
        for (uint64_t ec : v.erase_counters)
            s.max_ec = std::max(s.max_ec, ec);
    }
    return s;
}

bool device_attr(const Ubi &ubi, const Device &d, const std::string &attr, std::string &text)
{
    const DeviceSums s = sums_of(ubi, d.ubi_num);
    // used counts internal eraseblocks as well as reserved ones; avail_eraseblocks reports 0
    // instead of wrapping when used exceeds peb_count.
    const uint64_t used = s.reserved + kInternalEraseblocks;
    if (attr == "dev")
        text = std::to_string(major_of(d.ubi_num)) + ":0\n";
    else if (attr == "eraseblock_size")
        text = line(d.eraseblock_size);
    else if (attr == "avail_eraseblocks")
        text = line(d.peb_count > used ? d.peb_count - used : 0);
    else if (attr == "total_eraseblocks")
        text = line(d.peb_count);
    else if (attr == "volumes_count")
        text = line(s.volumes);
    else if (attr == "max_ec")
        text = line(s.max_ec);
    else if (attr == "reserved_for_bad" || attr == "bad_peb_count" || attr == "ro_mode")
        text = line(0);
    else if (attr == "max_vol_count")
        text = line(kMaxVolumes);
    else if (attr == "min_io_size")
        text = line(d.min_io_size);
    else if (attr == "bgt_enabled")
        text = line(1);
    else if (attr == "mtd_num")
        text = line(d.mtd_num);
    else
        return false;
    return true;
}

bool volume_attr(const Volume &v, const std::string &attr, std::string &text)
{
    if (attr == "dev")
        text = std::to_string(major_of(v.ubi_num)) + ":" + std::to_string(v.vol_id + 1) + "\n";
    else if (attr == "name")
        text = v.name + "\n";
    else if (attr == "reserved_ebs")
        text = line(v.reserved_ebs);
    else if (attr == "type")
        text = v.type == VolType::Dynamic ? "dynamic\n" : "static\n";
    else if (attr == "corrupted")
        text = line(v.corrupted ? 1 : 0);
    else if (attr == "alignment")
        text = line(1);
    else if (attr == "usable_eb_size")
        text = line(v.usable_eb_size);
    else if (attr == "data_bytes")
        text = line(v.used_bytes);
    else if (attr == "upd_marker")
        text = line(v.upd_marker ? 1 : 0);
    else
        return false;
    return true;
}

SysfsNode dir(std::vector<std::string> children)
{
    SysfsNode n;
    n.kind = SysfsNode::Kind::Dir;
    n.children = std::move(children);
    return n;
}

SysfsNode attr_node(std::string text)
{
    SysfsNode n;
    n.kind = SysfsNode::Kind::Attr;
    n.text = std::move(text);
    return n;
}

// Copies a fixed array of names into a vector; N is deduced from the array type.
template <size_t N>
std::vector<std::string> names(const char *const (&list)[N])
{
    return std::vector<std::string>(std::begin(list), std::end(list));
}

template <typename T>
void list_field(std::ostringstream &out, const char *key, const std::vector<T> &items, bool more)
{
    out << " " << key << "=";
    const char *sep = "";
    for (const T &item : items) {
        out << sep << item;
        sep = ",";
    }
    if (more)
        out << sep << "...";
}

} // namespace

// Linear search by node name; nullptr when no volume matches.
Volume *Ubi::volume(const std::string &node)
{
    for (Volume &v : volumes)
        if (v.node == node)
            return &v;
    return nullptr;
}

Device *Ubi::device(unsigned ubi_num)
{
    for (Device &d : devices)
        if (d.ubi_num == ubi_num)
            return &d;
    return nullptr;
}

// Expects reserved_ebs and usable_eb_size already set and initial no larger than size(). With
// 1024-byte LEBs, a 1500-byte image maps LEBs 0 and 1. A dynamic volume reports its whole size as
// data; a static one reports only the image length.
void init_volume(Volume &v, const std::vector<uint8_t> &initial)
{
    v.data.assign(v.size(), 0xff);
    v.mapped.assign(v.reserved_ebs, false);
    v.erase_counters.assign(v.reserved_ebs, 0);
    std::copy(initial.begin(), initial.end(), v.data.begin());
    for (uint64_t lnum = 0; lnum * v.usable_eb_size < initial.size(); ++lnum)
        v.mapped[lnum] = true;
    v.used_bytes = v.type == VolType::Dynamic ? v.size() : initial.size();
}

int open_volume(Volume &v, bool write, Mode &mode)
{
    // While an update holds the volume nobody may open it; otherwise readers may join a writer,
    // but a second writer, or any writer while a Writer hold is present, gets EBUSY.
    if (v.exclusive || (write && (v.writers > 0 || v.hold == Hold::Writer))) {
        ++v.stats.busy;
        log_event(v, "O!EBUSY");
        return -EBUSY;
    }
    if (write)
        ++v.writers;
    else
        ++v.readers;
    // The caller must pass this mode back to close_volume so the right counter is decremented.
    mode = write ? Mode::ReadWrite : Mode::ReadOnly;
    ++v.open_now;
    ++v.stats.opens;
    return 0;
}

void close_volume(Volume &v, Mode mode)
{
    // An Exclusive close during an update leaves upd_marker set, so reads return EBADF until a
    // later update completes.
    if (mode == Mode::Exclusive) {
        if (v.updating) {
            // the kernel: "update of volume N not finished, volume is damaged"
            v.updating = false;
            v.upd_buf.clear();
            v.upd_buf.shrink_to_fit();
            ++v.stats.updates_interrupted;
            log_event(v, "X");
        }
        // writers is not touched here because start_update already moved this handle out of the
        // writer count.
        v.exclusive = false;
    } else if (mode == Mode::ReadWrite) {
        --v.writers;
    } else {
        --v.readers;
    }
    --v.open_now;
}

int start_update(Volume &v, Mode &mode, int64_t bytes)
{
    const std::string event = "U" + hex(static_cast<uint64_t>(bytes));
    int err = 0;
    // Checks run in a fixed order: a read-only handle asking for a negative size gets EROFS, not
    // EINVAL.
    if (mode == Mode::ReadOnly)
        err = EROFS;
    else if (bytes < 0 || static_cast<uint64_t>(bytes) > v.size())
        err = EINVAL;
    else if (users(v) > 1)
        err = EBUSY;
    if (err != 0) {
        if (err == EBUSY)
            ++v.stats.busy;
        log_event(v, event + "!" + errno_name(err));
        return -err;
    }
    // A handle that is already Exclusive, restarting an update, keeps its mode and does not touch
    // writers again.
    if (mode == Mode::ReadWrite) {
        --v.writers;
        v.exclusive = true;
        mode = Mode::Exclusive;
    }
    ++v.stats.updates_started;
    log_event(v, event);
    v.updating = true;
    v.upd_marker = true;
    // Every LEB is erased before any data arrives; each previously mapped LEB adds one to its
    // erase counter.
    for (uint64_t lnum = 0; lnum < v.reserved_ebs; ++lnum)
        unmap_leb(v, lnum);
    v.upd_bytes = static_cast<uint64_t>(bytes);
    v.upd_received = 0;
    v.upd_buf.clear();
    // A zero-byte update completes at once, leaving a static volume empty with the marker cleared.
    if (bytes == 0)
        finish_update(v, mode);
    return 0;
}

long write_volume(Volume &v, Mode &mode, const uint8_t *buf, size_t len)
{
    ++v.stats.writes;
    log_write_size(v, len);
    const std::string event = "W" + hex(len);
    // Only the Exclusive handle of a running update may write; ordinary ReadWrite handles get
    // EPERM.
    if (!v.updating || mode != Mode::Exclusive) {
        ++v.stats.write_fails;
        log_event(v, event + "!EPERM");
        return -EPERM;
    }
    // Bytes beyond the declared size are dropped and show up as a short count: with upd_bytes
    // 1000, 900 received and len 300, take is 100.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(len, v.upd_bytes - v.upd_received));
    size_t done = 0;
    while (done < take) {
        // room is what the current LEB buffer still lacks; each loop pass fills it or uses up the
        // input.
        const size_t room = static_cast<size_t>(v.usable_eb_size - v.upd_buf.size());
        const size_t n = std::min(room, take - done);
        v.upd_buf.insert(v.upd_buf.end(), buf + done, buf + done + n);
        done += n;
        v.upd_received += n;
        if (v.upd_buf.size() == v.usable_eb_size || v.upd_received == v.upd_bytes) {
            // The LEB index comes from the last byte received: with 1024-byte LEBs, 1024 received
            // flushes LEB 0, and a final total of 1500 flushes a short LEB 1.
            write_leb(v, (v.upd_received - 1) / v.usable_eb_size, v.upd_buf);
            v.upd_buf.clear();
        }
    }
    v.stats.bytes += take;
    // A shortened write is logged as "W<len>=<take>".
    log_event(v, take < len ? event + "=" + hex(take) : event);
    if (v.upd_received == v.upd_bytes)
        finish_update(v, mode);
    return static_cast<long>(take);
}

long read_volume(Volume &v, uint8_t *buf, size_t len, uint64_t off)
{
    ++v.stats.reads;
    // EBUSY while an update is running; EBADF after an interrupted update or set_upd_marker, until
    // an update completes.
    if (v.updating || v.upd_marker) {
        ++v.stats.read_fails;
        return v.updating ? -EBUSY : -EBADF;
    }
    // Reads stop at used_bytes, which for a static volume is the last update's length.
    if (off >= v.used_bytes)
        return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, v.used_bytes - off));
    std::memcpy(buf, v.data.data() + off, n);
    return static_cast<long>(n);
}

// Sets the marker without touching data, so reads fail with EBADF as after an interrupted update.
void set_upd_marker(Volume &v)
{
    v.upd_marker = true;
    log_event(v, "M");
}

// Paths are relative with no leading slash; the empty path is the root. Any unknown path returns a
// default-constructed SysfsNode.
SysfsNode sysfs_lookup(const Ubi &ubi, const std::string &path)
{
    if (path.empty())
        return dir({"class"});
    if (path == "class")
        return dir({"ubi"});
    if (path == "class/ubi") {
        std::vector<std::string> children;
        for (const Device &d : ubi.devices)
            children.push_back("ubi" + std::to_string(d.ubi_num));
        for (const Volume &v : ubi.volumes)
            children.push_back(v.node);
        children.emplace_back("version");
        return dir(children);
    }
    if (path == "class/ubi/version")
        return attr_node("1\n"); // UBI_VERSION
    const std::string prefix = "class/ubi/";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return {};
    const std::string rest = path.substr(prefix.size());
    const size_t slash = rest.find('/');
    const std::string entry = rest.substr(0, slash);
    // "X/name" gives entry "X" and attr "name". A path with no slash lists the entry's directory;
    // a deeper path leaves a slash in attr, which matches no attribute.
    const std::string attr = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    std::string text;
    // Volumes are searched before devices, so a volume whose node equals "ubiN" hides that device.
    for (const Volume &v : ubi.volumes) {
        if (v.node != entry)
            continue;
        if (attr.empty())
            return dir(names(kVolumeAttrs));
        return volume_attr(v, attr, text) ? attr_node(text) : SysfsNode();
    }
    for (const Device &d : ubi.devices) {
        if ("ubi" + std::to_string(d.ubi_num) != entry)
            continue;
        if (attr.empty())
            return dir(names(kDeviceAttrs));
        return device_attr(ubi, d, attr, text) ? attr_node(text) : SysfsNode();
    }
    return {};
}

// Emits one line per device, then one per volume with its counters, erase counts, write sizes and
// events.
std::string stats_lines(const Ubi &ubi)
{
    std::string out;
    for (const Device &d : ubi.devices) {
        const DeviceSums s = sums_of(ubi, d.ubi_num);
        std::ostringstream l;
        l << "ubi ubi" << d.ubi_num << " mtd=" << d.mtd << " mtd_num=" << d.mtd_num
          << " mtd_served=" << (d.mtd_served ? 1 : 0) << " volumes=" << s.volumes
          << " eraseblock_size=" << d.eraseblock_size << " total_eraseblocks=" << d.peb_count
          << " reserved_ebs=" << s.reserved << " max_ec=" << s.max_ec << "\n";
        out += l.str();
    }
    for (const Volume &v : ubi.volumes) {
        const VolStats &s = v.stats;
        std::ostringstream l;
        const auto ec = std::minmax_element(v.erase_counters.begin(), v.erase_counters.end());
        const char *held = v.hold == Hold::None ? "no" : v.hold == Hold::Reader ? "ro" : "rw";
        l << "vol " << v.node << " name=" << v.name << " type=" << (v.type == VolType::Dynamic ? "dynamic" : "static")
          << " reserved_ebs=" << v.reserved_ebs << " usable_eb_size=" << v.usable_eb_size
          << " data_bytes=" << v.used_bytes << " upd_marker=" << (v.upd_marker ? 1 : 0)
          << " updating=" << (v.updating ? 1 : 0) << " upd_bytes=" << v.upd_bytes << " upd_received=" << v.upd_received
          << " updates_started=" << s.updates_started << " updates_completed=" << s.updates_completed
          << " updates_interrupted=" << s.updates_interrupted << " open_now=" << v.open_now << " opens=" << s.opens
          << " held=" << held << " busy=" << s.busy << " writes=" << s.writes << " write_fails=" << s.write_fails
          << " bytes=" << s.bytes << " reads=" << s.reads << " read_fails=" << s.read_fails
          << " mapped=" << std::count(v.mapped.begin(), v.mapped.end(), true) << " ec_min=" << *ec.first
          << " ec_max=" << *ec.second;
        list_field(l, "ec", v.erase_counters, false);
        list_field(l, "write_sizes", s.write_sizes, s.write_sizes_dropped);
        list_field(l, "events", s.events, s.events_dropped);
        l << "\n";
        out += l.str();
    }
    return out;
}

// Clears only the per-volume counters and logs; data, mapping, erase counters and update state
// stay as they are.
void reset_stats(Ubi &ubi)
{
    for (Volume &v : ubi.volumes)
        v.stats = VolStats();
}

} // namespace flash_ubi
