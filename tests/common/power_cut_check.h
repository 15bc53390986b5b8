// Power-cut checks: reads what power_cut_fs (the flash file system's model)
// and flash_sim's journal recorded during an update, and checks what a power
// cut after each operation could leave on the device.
//
// File system: a trace (format at the top of sim/power_cut_fs.cpp) holds one
// Cut per operation K: the durable view, and every version of each object
// that a cut after K may leave. A path's possible states after a cut are
// found by walking from the root through every version of each directory.
//
// Flash: the journal (format at the top of sim/flash_sim.cpp) gives the
// contents after a cut at operation K: the start contents with operations
// 1..K replayed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace powercut
{

// One version of an object of the model.
struct Node {
    char type = 'f'; // 'f' file, 'd' directory, 'l' symbolic link
    unsigned mode = 0;
    unsigned uid = 0;
    unsigned gid = 0;
    std::string data;                        // file contents or link target
    std::map<std::string, uint64_t> entries; // directory: name -> object
    bool operator==(const Node &o) const;
};

Node file(const std::string &data, unsigned mode);
Node dir();
Node link(const std::string &target);

// What a cut right after one operation may leave (one record of the trace).
struct Cut {
    long number = 0;
    std::string op;                      // "write \"/etc/motd\" 0+24"
    std::map<std::string, Node> durable; // path ("" is the root, "etc/motd") -> durable version
    // object -> its durable version, then the versions a cut may leave instead
    std::map<uint64_t, std::vector<Node>> objects;
};

// Throws std::runtime_error on a malformed trace.
std::vector<Cut> parse_trace(const std::string &text);

// A path after a cut: absent, or one version of an object.
struct State {
    bool present = false;
    uint64_t object = 0;
    Node node;
    bool operator==(const State &o) const;
};

// Every state the path (relative to the model's root, "" for the root) may
// be in after the cut, each once.
std::vector<State> possible_states(const Cut &cut, const std::string &path);
// The path in the current view after the operation: what programs saw.
State current_state(const Cut &cut, const std::string &path);
// Every path that some cut state names.
std::set<std::string> possible_paths(const Cut &cut);

// One path the update changes (or must leave alone: before == after).
struct PathChange {
    std::string path;           // relative to the model's root: "etc/motd"
    std::optional<Node> before; // nullopt: absent
    std::optional<Node> after;
};

struct Finding {
    long cut = 0;
    std::string op;
    std::string path;
    std::string problem;
    State state; // the offending state, where there is one
};

// Every possible state of every listed path is its state before or after
// the update, exactly: the type, a file's contents and mode, a link's
// target (a directory's type only). Never empty, shorter or mixed.
std::vector<Finding> check_paths(const std::vector<Cut> &cuts, const std::vector<PathChange> &changes);
// Paths that some cut may leave and the list does not name; "<listed
// path>.new" (a replacement being written) is allowed.
std::vector<Finding> check_unlisted(const std::vector<Cut> &cuts, const std::vector<PathChange> &changes);
// After the last operation the current view holds every "after" state: the
// update was applied.
std::vector<Finding> check_applied(const std::vector<Cut> &cuts, const std::vector<PathChange> &changes);
// After the last operation the durable view holds every "after" state: the
// finished update survives a cut.
std::vector<Finding> check_final_durable(const std::vector<Cut> &cuts, const std::vector<PathChange> &changes);

// Sections and their keys that a readable version record holds.
using IniKeys = std::map<std::string, std::vector<std::string>>;
// Minimal INI reading: "[section]", "key = value", blank lines, ';' or '#'
// comments; any other line makes the text unreadable. Names compare without
// case; every required section and key must be there.
bool ini_readable(const std::string &text, const IniKeys &required);
// At every cut, for every state the record's directory may be in, the record
// or its backup (file names in the same directory) holds a readable record,
// whichever versions of the two files the cut leaves.
std::vector<Finding> check_version_record(const std::vector<Cut> &cuts, const std::string &record,
                                          const std::string &backup, const IniKeys &required);

std::string describe(const State &state);
// At most `limit` findings, one a line, then how many were left out.
std::string describe(const std::vector<Finding> &findings, size_t limit = 20);

// ---- flash ------------------------------------------------------------------

struct FlashJournal {
    struct Part {
        uint32_t size = 0;
        uint32_t erasesize = 0;
        std::vector<uint8_t> start;
    };
    struct Op {
        long number = 0;
        bool erase = false;
        std::string part;
        uint32_t offset = 0;
        uint32_t length = 0;       // erase length
        std::vector<uint8_t> data; // programmed bytes
    };
    std::map<std::string, Part> parts;
    std::vector<Op> ops;
};

// Throws std::runtime_error on a malformed journal.
FlashJournal parse_flash_journal(const std::string &text);
// The partition's contents after a cut at operation `cut` (0: the start).
std::vector<uint8_t> flash_after_cut(const FlashJournal &journal, const std::string &part, long cut);

enum class BlockState { Old, New, Erased, Partial, Other };

// Each erase block of the range [offset, offset + new_data.size()) of
// `flash`: its new contents, its old ones, erased (all 0xff), partial (a
// start of the new contents, the rest 0xff) or other.
std::vector<BlockState> block_states(const std::vector<uint8_t> &flash, const std::vector<uint8_t> &old,
                                     const std::vector<uint8_t> &new_data, uint32_t offset, uint32_t erasesize);
// The shape of writing in place erase block by erase block: new blocks, then
// at most one erased or partial block, then old blocks.
bool in_place_shape(const std::vector<BlockState> &states);
// One letter a block: N new, O old, E erased, P partial, X other.
std::string shape_text(const std::vector<BlockState> &states);

} // namespace powercut
