/*
 * Reads the power-cut model's trace and checks what a power cut could leave behind. parse_trace
 * turns the text into Cuts, each with the durable nodes by path and, for each object number, the
 * versions the object may hold after that cut. possible_states walks from root object 1 through
 * every version of every object on the path, while current_state follows only the last version of
 * each. The check_* functions compare those states with each changed path's before and after, with
 * the unlisted paths and with a version record and its backup, and return Findings that describe()
 * turns into text. The flash part replays a journal of erase and write operations onto the
 * partitions' start contents and sorts the erase blocks into states.
 */
#include "power_cut_check.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace powercut
{

namespace
{

// Directory entries name objects by number; every walk starts from object 1.
constexpr uint64_t kRoot = 1; // object 1 is the root

[[noreturn]] void malformed(const std::string &what, const std::string &line)
{
    throw std::runtime_error("power-cut trace: " + what + ": " + line);
}

// A blank-separated word; a quoted one is unescaped, and what follows its
// closing quote up to the next blank is kept apart ("name"=5).
struct Token {
    std::string text;
    std::string suffix;
    bool quoted = false;
};

// `at` points at the opening quote, and the return value is the index after the closing quote. \n
// becomes a newline, \xHH a byte, and any other escaped character stands for itself, so "a\"b"
// gives a"b. A line that ends before the closing quote throws.
size_t unquote(const std::string &line, size_t at, std::string &out)
{
    for (++at; at < line.size(); ++at) {
        char c = line[at];
        if (c == '"')
            return at + 1;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++at >= line.size())
            break;
        c = line[at];
        if (c == 'n') {
            out += '\n';
        } else if (c == 'x' && at + 2 < line.size()) {
            out += static_cast<char>(std::stoi(line.substr(at + 1, 2), nullptr, 16));
            at += 2;
        } else {
            out += c;
        }
    }
    malformed("unterminated quote", line);
}

// Splits on single spaces and skips runs of them. For a quoted word, the text is unescaped and
// what follows the closing quote up to the next space goes into suffix. For example, "etc"=7 file
// gives {text etc, suffix =7, quoted} and then {text file}.
std::vector<Token> tokens(const std::string &line)
{
    std::vector<Token> out;
    size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        Token t;
        if (line[at] == '"') {
            t.quoted = true;
            at = unquote(line, at, t.text);
        }
        // find gives npos at the end of the line; min turns that into line.size().
        const size_t end = std::min(line.find(' ', at), line.size());
        (t.quoted ? t.suffix : t.text) = line.substr(at, end - at);
        at = end;
        out.push_back(t);
    }
    return out;
}

// The whole token must be used up. stoul's invalid_argument and out_of_range both derive from
// logic_error, and both become a malformed-line error.
unsigned number_of(const Token &t, int base, const std::string &line)
{
    try {
        size_t used = 0;
        const unsigned long v = std::stoul(t.text, &used, base);
        if (used != t.text.size())
            malformed("bad number", line);
        return static_cast<unsigned>(v);
    } catch (const std::logic_error &) {
        malformed("bad number", line);
    }
}

// KIND MODE UID GID PAYLOAD, starting at t[at].
Node node_from(const std::vector<Token> &t, size_t at, const std::string &line)
{
    // Needs at least KIND MODE UID GID from position at.
    if (t.size() < at + 4)
        malformed("too few fields", line);
    Node n;
    const std::string &kind = t[at].text;
    n.type = kind == "file" ? 'f' : kind == "dir" ? 'd' : kind == "link" ? 'l' : '?';
    if (n.type == '?')
        malformed("unknown kind", line);
    // The mode is read as octal, uid and gid as decimal.
    n.mode = number_of(t[at + 1], 8, line);
    n.uid = number_of(t[at + 2], 10, line);
    n.gid = number_of(t[at + 3], 10, line);
    // For files and links each quoted field replaces data, so the last one wins. For directories
    // each field must be "NAME"=N, mapping an entry name to an object number, e.g. dir 755 0 0
    // "mtd"=4.
    for (size_t i = at + 4; i < t.size(); ++i) {
        if (!t[i].quoted)
            malformed("expected a quoted field", line);
        if (n.type != 'd') {
            n.data = t[i].text;
            continue;
        }
        if (t[i].suffix.size() < 2 || t[i].suffix[0] != '=')
            malformed("expected \"NAME\"=N", line);
        n.entries[t[i].text] = std::stoull(t[i].suffix.substr(1));
    }
    return n;
}

std::string relative(const std::string &path)
{
    // "/" gives "", "/mnt/a" gives "mnt/a", and a path without a leading '/' is kept as is.
    // Durable keys therefore look like "mnt/a".
    return path == "/" ? std::string() : path.substr(path.front() == '/' ? 1 : 0);
}

// A "cut" line starts a new Cut, and every later durable, object or may line belongs to the most
// recent one. Any other word throws, except "end".
void parse_line(const std::string &line, std::vector<Cut> &cuts)
{
    const std::vector<Token> t = tokens(line);
    if (t.empty())
        return;
    const std::string &word = t[0].text;
    if (word == "cut") {
        if (t.size() < 3)
            malformed("too few fields", line);
        Cut c;
        c.number = static_cast<long>(number_of(t[1], 10, line));
        // The operation text is everything after the space that follows the cut number ("cut " is
        // four characters), e.g. "cut 12 write /a" gives "write /a".
        c.op = line.substr(line.find(' ', 4) + 1);
        cuts.push_back(c);
        return;
    }
    if (cuts.empty())
        malformed("a line before the first cut", line);
    Cut &c = cuts.back();
    if (word == "durable" && t.size() >= 2) {
        c.durable[relative(t[1].text)] = node_from(t, 2, line);
    } else if ((word == "object" || word == "may") && t.size() >= 2) {
        std::vector<Node> &versions = c.objects[std::stoull(t[1].text)];
        // The first line for an object must be "object" and later ones "may", so a second "object"
        // or a leading "may" throws. The versions stay in trace order.
        if ((word == "object") != versions.empty())
            malformed("\"may\" without \"object\", or two \"object\" lines", line);
        versions.push_back(node_from(t, 2, line));
    } else if (word != "end") {
        malformed("unknown line", line);
    }
}

// Throws when a cut's directory entry names an object that the cut does not list.
const std::vector<Node> &versions_of(const Cut &cut, uint64_t n)
{
    auto it = cut.objects.find(n);
    if (it == cut.objects.end())
        throw std::runtime_error("power-cut trace: cut " + std::to_string(cut.number) + " names object " +
                                 std::to_string(n) + " but does not list it");
    return it->second;
}

// Splits on '/' and drops empty parts, so "//mnt/a/" gives mnt, a and "" gives nothing.
std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(path);
    std::string part;
    while (std::getline(in, part, '/'))
        if (!part.empty())
            out.push_back(part);
    return out;
}

// Keeps the list free of duplicates (by State::operator==) in first-seen order.
void add_once(std::vector<State> &states, const State &s)
{
    if (std::find(states.begin(), states.end(), s) == states.end())
        states.push_back(s);
}

// The states one step further down, through `name`.
std::vector<State> step(const Cut &cut, const std::vector<State> &states, const std::string &name)
{
    // An absent state, a non-directory or a missing entry each lead to one absent state; a present
    // entry leads to one state for each version of its object.
    std::vector<State> next;
    for (const State &s : states) {
        auto it = s.present && s.node.type == 'd' ? s.node.entries.find(name) : s.node.entries.end();
        if (!s.present || s.node.type != 'd' || it == s.node.entries.end()) {
            add_once(next, State());
            continue;
        }
        for (const Node &v : versions_of(cut, it->second))
            add_once(next, State{true, it->second, v});
    }
    return next;
}

bool matches(const State &s, const std::optional<Node> &want)
{
    // Absence matches only an expected absence. Otherwise types must agree. Directories match
    // whatever their mode and entries, links compare only their target, and files compare contents
    // and mode. Owners are never compared.
    if (!want || !s.present)
        return !want && !s.present;
    if (s.node.type != want->type)
        return false;
    if (want->type == 'd')
        return true;
    return s.node.data == want->data && (want->type == 'l' || s.node.mode == want->mode);
}

std::string describe(const std::optional<Node> &n)
{
    // Object 0 fills the slot, since only the node is described.
    return describe(n ? State{true, 0, *n} : State());
}

// Shows at most 48 bytes. A newline appears as \n and other bytes outside printable ASCII as \xHH;
// longer data ends in "...".
std::string preview(const std::string &data)
{
    std::string out = "\"";
    for (size_t i = 0; i < data.size() && i < 48; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        char buf[8];
        std::snprintf(buf, sizeof buf, c == '\n' ? "\\n" : (c < 0x20 || c > 0x7e) ? "\\x%02x" : "%c", c);
        out += buf;
    }
    return out + (data.size() > 48 ? "...\"" : "\"");
}

} // namespace

bool Node::operator==(const Node &o) const
{
    // Compares every field, including directory entries.
    return type == o.type && mode == o.mode && uid == o.uid && gid == o.gid && data == o.data && entries == o.entries;
}

bool State::operator==(const State &o) const
{
    // Two absent states are equal whatever their nodes hold; the object number is always compared.
    return present == o.present && object == o.object && (!present || node == o.node);
}

Node file(const std::string &data, unsigned mode)
{
    Node n;
    n.type = 'f';
    n.mode = mode;
    n.data = data;
    return n;
}

// These defaults (0755 here, 0777 for links) do not affect matches(), which ignores directory and
// link modes.
Node dir()
{
    Node n;
    n.type = 'd';
    n.mode = 0755;
    return n;
}

Node link(const std::string &target)
{
    Node n;
    n.type = 'l';
    n.mode = 0777;
    n.data = target;
    return n;
}

// Skips empty lines and lines starting with '#'. A trace with no cut line throws.
std::vector<Cut> parse_trace(const std::string &text)
{
    std::vector<Cut> cuts;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            parse_line(line, cuts);
    if (cuts.empty())
        throw std::runtime_error("power-cut trace: no cut recorded");
    return cuts;
}

// Starts from every version of the root, then each path component replaces the set with the states
// one level down. The result can mix present and absent states.
std::vector<State> possible_states(const Cut &cut, const std::string &path)
{
    std::vector<State> states;
    for (const Node &v : versions_of(cut, kRoot))
        add_once(states, State{true, kRoot, v});
    for (const std::string &name : components(path))
        states = step(cut, states, name);
    return states;
}

State current_state(const Cut &cut, const std::string &path)
{
    // Only the last listed version of each object is followed, so the result is a single state; a
    // missing entry or a non-directory along the way gives absent.
    State s{true, kRoot, versions_of(cut, kRoot).back()};
    for (const std::string &name : components(path)) {
        auto it = s.node.entries.find(name);
        if (s.node.type != 'd' || it == s.node.entries.end())
            return State();
        s = State{true, it->second, versions_of(cut, it->second).back()};
    }
    return s;
}

// Depth-first over every version of every reachable directory. The (path, object) pairs in seen
// stop revisits, so cycles end. The root itself ("") is not among the paths.
std::set<std::string> possible_paths(const Cut &cut)
{
    std::set<std::string> paths;
    std::set<std::pair<std::string, uint64_t>> seen;
    std::vector<std::pair<std::string, uint64_t>> todo = {{"", kRoot}};
    while (!todo.empty()) {
        const auto [path, n] = todo.back();
        todo.pop_back();
        for (const Node &v : versions_of(cut, n)) {
            for (const auto &e : v.entries) {
                const std::string child = path.empty() ? e.first : path + "/" + e.first;
                paths.insert(child);
                if (seen.insert({child, e.second}).second)
                    todo.push_back({child, e.second});
            }
        }
    }
    return paths;
}

// At every cut, each possible state of a changed path must equal its before or its after. Every
// other state, e.g. a file with half-new contents, is one Finding.
std::vector<Finding> check_paths(const std::vector<Cut> &cuts, const std::vector<PathChange> &changes)
{
    std::vector<Finding> out;
    for (const Cut &cut : cuts) {
        for (const PathChange &c : changes) {
            for (const State &s : possible_states(cut, c.path)) {
                if (matches(s, c.before) || matches(s, c.after))
                    continue;
                out.push_back(Finding{cut.number, cut.op, c.path,
                                      "may hold " + describe(s) + " (before: " + describe(c.before) +
                                          "; after: " + describe(c.after) + ")",
                                      s});
            }
        }
    }
    return out;
}

// Allowed paths are the listed ones and their ".new" siblings. Each other path is reported once,
// at the first cut where it may exist. A parent directory such as "mnt" appears in possible_paths,
// so it must be listed too.
std::vector<Finding> check_unlisted(const std::vector<Cut> &cuts, const std::vector<PathChange> &changes)
{
    std::set<std::string> allowed;
    for (const PathChange &c : changes) {
        allowed.insert(c.path);
        allowed.insert(c.path + ".new");
    }
    std::vector<Finding> out;
    std::set<std::string> reported;
    for (const Cut &cut : cuts)
        for (const std::string &p : possible_paths(cut))
            if (!allowed.count(p) && reported.insert(p).second)
                out.push_back(Finding{cut.number, cut.op, p, "may exist but is neither listed nor a .new file", {}});
    return out;
}

// Judged only at the last cut, using the last version of each object.
std::vector<Finding> check_applied(const std::vector<Cut> &cuts, const std::vector<PathChange> &changes)
{
    std::vector<Finding> out;
    const Cut &last = cuts.back();
    for (const PathChange &c : changes) {
        const State s = current_state(last, c.path);
        if (!matches(s, c.after))
            out.push_back(Finding{last.number, last.op, c.path,
                                  "holds " + describe(s) + " after the update, not " + describe(c.after), s});
    }
    return out;
}

// Uses the last cut's durable map, where a path missing from the map counts as absent. The keys
// come from relative(), so c.path must be in that form, e.g. "mnt/a".
std::vector<Finding> check_final_durable(const std::vector<Cut> &cuts, const std::vector<PathChange> &changes)
{
    std::vector<Finding> out;
    const Cut &last = cuts.back();
    for (const PathChange &c : changes) {
        auto it = last.durable.find(c.path);
        // Object 0, because durable entries carry no object number.
        const State s = it == last.durable.end() ? State() : State{true, 0, it->second};
        if (!matches(s, c.after))
            out.push_back(Finding{last.number, last.op, c.path,
                                  "is durably " + describe(s) + " after the update, not " + describe(c.after), s});
    }
    return out;
}

std::string describe(const State &s)
{
    if (!s.present)
        return "absent";
    char mode[8];
    // Four octal digits, e.g. 420 prints as 0644.
    std::snprintf(mode, sizeof mode, "%04o", s.node.mode);
    if (s.node.type == 'd')
        return std::string("directory ") + mode;
    if (s.node.type == 'l')
        return "link to " + preview(s.node.data);
    return std::string("file ") + mode + " " + preview(s.node.data) + " (" + std::to_string(s.node.data.size()) +
           " bytes)";
}

// One line per finding, up to limit, then a count of the rest: with 5 findings and limit 3 the
// last line is "... and 2 more".
std::string describe(const std::vector<Finding> &findings, size_t limit)
{
    std::string out;
    for (size_t i = 0; i < findings.size() && i < limit; ++i) {
        const Finding &f = findings[i];
        out += "cut " + std::to_string(f.cut) + " (after " + f.op + "): " + f.path + " " + f.problem + "\n";
    }
    if (findings.size() > limit)
        out += "... and " + std::to_string(findings.size() - limit) + " more\n";
    return out;
}

// ---- the version record --------------------------------------------------------

namespace
{

// Trims spaces, tabs and CR at both ends and lowercases; an all-blank string gives "".
std::string lower_trimmed(const std::string &s)
{
    const size_t from = s.find_first_not_of(" \t\r");
    const size_t to = s.find_last_not_of(" \t\r");
    std::string out = from == std::string::npos ? std::string() : s.substr(from, to - from + 1);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Section -> keys found; false on a line that is none of the known kinds.
bool read_ini(const std::string &text, std::map<std::string, std::set<std::string>> &found)
{
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        const std::string l = lower_trimmed(line);
        if (l.empty() || l[0] == ';' || l[0] == '#')
            continue;
        if (l.front() == '[' && l.back() == ']') {
            section = lower_trimmed(l.substr(1, l.size() - 2));
            found[section];
            continue;
        }
        const size_t eq = l.find('=');
        if (eq == std::string::npos || eq == 0)
            return false;
        found[section].insert(lower_trimmed(l.substr(0, eq)));
    }
    return true;
}

// How the named file may fail to hold a readable record, or nothing.
std::optional<std::string> may_be_unreadable(const Cut &cut, const Node &dir_node, const std::string &name,
                                             const IniKeys &required)
{
    auto it = dir_node.entries.find(name);
    if (it == dir_node.entries.end())
        return std::string("absent");
    for (const Node &v : versions_of(cut, it->second))
        if (v.type != 'f' || !ini_readable(v.data, required))
            return describe(State{true, it->second, v});
    return std::nullopt;
}

// "mnt/mtd/v.ini" gives {"mnt/mtd", "v.ini"}; a path without '/' gives {"", path}.
std::pair<std::string, std::string> split_path(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

// Every required section and key must be present, compared case-insensitively, and extra ones are
// allowed. With nothing required, any text that parses passes, including empty text.
bool ini_readable(const std::string &text, const IniKeys &required)
{
    std::map<std::string, std::set<std::string>> found;
    if (!read_ini(text, found))
        return false;
    for (const auto &section : required) {
        auto it = found.find(lower_trimmed(section.first));
        if (it == found.end())
            return false;
        for (const std::string &key : section.second)
            if (!it->second.count(lower_trimmed(key)))
                return false;
    }
    return true;
}

// At each cut, every possible state of the shared directory is checked. A state that is absent or
// not a directory is a finding. Otherwise it is a finding when the record and the backup may both
// be unreadable, each judged over all versions of its own object.
std::vector<Finding> check_version_record(const std::vector<Cut> &cuts, const std::string &record,
                                          const std::string &backup, const IniKeys &required)
{
    const auto [dir_path, record_name] = split_path(record);
    const std::string backup_name = split_path(backup).second;
    // Both files must be in the same directory, or invalid_argument is thrown.
    if (split_path(backup).first != dir_path)
        throw std::invalid_argument("the record and its backup must share a directory");
    std::vector<Finding> out;
    for (const Cut &cut : cuts) {
        for (const State &d : possible_states(cut, dir_path)) {
            if (!d.present || d.node.type != 'd') {
                out.push_back(Finding{cut.number, cut.op, dir_path, "may be " + describe(d), d});
                continue;
            }
            const auto rec = may_be_unreadable(cut, d.node, record_name, required);
            const auto bak = may_be_unreadable(cut, d.node, backup_name, required);
            if (rec && bak)
                out.push_back(Finding{cut.number, cut.op, record,
                                      "and its backup may both be unreadable: record " + *rec + ", backup " + *bak, d});
        }
    }
    return out;
}

// ---- flash ----------------------------------------------------------------------

namespace
{

[[noreturn]] void bad_journal(const std::string &line)
{
    throw std::runtime_error("flash journal: malformed line: " + line);
}

// Base 0 reads "0x10" as hex, "10" as decimal and a leading 0 as octal. The value must use the
// whole word and fit in 32 bits.
uint32_t hex_number(const std::string &word, const std::string &line)
{
    try {
        size_t used = 0;
        const unsigned long v = std::stoul(word, &used, 0);
        if (used != word.size() || v > 0xffffffffUL)
            bad_journal(line);
        return static_cast<uint32_t>(v);
    } catch (const std::logic_error &) {
        bad_journal(line);
    }
}

// Two hex digits per byte, e.g. "00ff" gives {0x00, 0xff}; an odd length is malformed. The "0x"
// prefix makes hex_number's base 0 read hex.
std::vector<uint8_t> hex_bytes(const std::string &hex, const std::string &line)
{
    if (hex.size() % 2 != 0)
        bad_journal(line);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(hex_number("0x" + hex.substr(i, 2), line)));
    return out;
}

// The partition must have been declared by an earlier "part" line.
FlashJournal::Part &part_of(FlashJournal &j, const std::string &name, const std::string &line)
{
    auto it = j.parts.find(name);
    if (it == j.parts.end())
        bad_journal(line);
    return it->second;
}

// "part", "fill" and "data" lines: the partitions and their start contents.
void parse_start_line(FlashJournal &j, const std::vector<std::string> &w, const std::string &line)
{
    // Accepted forms: "part NAME size=N erasesize=N" declares a partition, "fill NAME OFFSET COUNT
    // BYTE" and "data NAME OFFSET HEX" set parts of its start contents.
    if (w[0] == "part" && w.size() == 4 && w[2].rfind("size=", 0) == 0 && w[3].rfind("erasesize=", 0) == 0) {
        FlashJournal::Part &p = j.parts[w[1]];
        p.size = hex_number(w[2].substr(5), line);
        p.erasesize = hex_number(w[3].substr(10), line);
        // Start contents begin fully erased (0xff) before any fill or data line.
        p.start.assign(p.size, 0xff);
        return;
    }
    if (w.size() < 4)
        bad_journal(line);
    FlashJournal::Part &p = part_of(j, w[1], line);
    const uint32_t offset = hex_number(w[2], line);
    std::vector<uint8_t> bytes = w[0] == "data" && w.size() == 4 ? hex_bytes(w[3], line) : std::vector<uint8_t>();
    if (w[0] == "fill" && w.size() == 5)
        bytes.assign(hex_number(w[3], line), static_cast<uint8_t>(hex_number(w[4], line)));
    else if (w[0] != "data" || w.size() != 4)
        bad_journal(line);
    // Written as a subtraction so it cannot overflow. With size 0x1000 and offset 0xff0, 16 bytes
    // fit and 17 do not.
    if (offset > p.size || bytes.size() > p.size - offset)
        bad_journal(line);
    std::copy(bytes.begin(), bytes.end(), p.start.begin() + offset);
}

void parse_op_line(FlashJournal &j, const std::vector<std::string> &w, const std::string &line)
{
    // The form is "NUMBER erase PART OFFSET LENGTH" or "NUMBER write PART OFFSET HEX".
    if (w.size() != 5 || (w[1] != "erase" && w[1] != "write"))
        bad_journal(line);
    FlashJournal::Op op;
    op.number = static_cast<long>(hex_number(w[0], line));
    op.erase = w[1] == "erase";
    op.part = w[2];
    op.offset = hex_number(w[3], line);
    if (op.erase)
        op.length = hex_number(w[4], line);
    else
        op.data = hex_bytes(w[4], line);
    const FlashJournal::Part &p = part_of(j, op.part, line);
    // Summed in 64 bits so that offset plus length cannot wrap before the comparison.
    const uint64_t end = static_cast<uint64_t>(op.offset) + (op.erase ? op.length : op.data.size());
    if (end > p.size)
        bad_journal(line);
    j.ops.push_back(op);
}

} // namespace

FlashJournal parse_flash_journal(const std::string &text)
{
    FlashJournal j;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        if (w.empty() || w[0][0] == '#')
            continue;
        // A leading digit marks an operation line; anything else is a start line.
        if (std::isdigit(static_cast<unsigned char>(w[0][0])))
            parse_op_line(j, w, line);
        else
            parse_start_line(j, w, line);
    }
    return j;
}

// Starts from the partition's start contents and applies, in journal order, every operation on it
// numbered at or below cut. An erase sets bytes to 0xff, and a write ANDs each byte because
// programming flash only clears bits: 0x3c written over 0xff gives 0x3c, and 0x0f written over
// that gives 0x0c. An unknown partition throws.
std::vector<uint8_t> flash_after_cut(const FlashJournal &journal, const std::string &part, long cut)
{
    auto it = journal.parts.find(part);
    if (it == journal.parts.end())
        throw std::invalid_argument("flash journal: no partition " + part);
    std::vector<uint8_t> flash = it->second.start;
    for (const FlashJournal::Op &op : journal.ops) {
        if (op.number > cut || op.part != part)
            continue;
        if (op.erase)
            std::fill_n(flash.begin() + op.offset, op.length, uint8_t{0xff});
        for (size_t i = 0; i < op.data.size(); ++i)
            flash[op.offset + i] &= op.data[i];
    }
    return flash;
}

std::vector<BlockState> block_states(const std::vector<uint8_t> &flash, const std::vector<uint8_t> &old,
                                     const std::vector<uint8_t> &new_data, uint32_t offset, uint32_t erasesize)
{
    std::vector<BlockState> out;
    // new_data covers the range starting at offset, cut into erasesize blocks with a shorter last
    // one, while flash and old are whole-partition images indexed from offset + at.
    for (size_t at = 0; at < new_data.size(); at += erasesize) {
        const size_t len = std::min<size_t>(erasesize, new_data.size() - at);
        const auto f = flash.begin() + static_cast<std::ptrdiff_t>(offset + at);
        const auto n = new_data.begin() + static_cast<std::ptrdiff_t>(at);
        const auto o = old.begin() + static_cast<std::ptrdiff_t>(offset + at);
        const auto ff = [](uint8_t b) { return b == 0xff; };
        const size_t same = static_cast<size_t>(std::mismatch(f, f + static_cast<std::ptrdiff_t>(len), n).first - f);
        // New is tried first, so a block where old and new agree counts as New. Partial means the
        // block matches new for `same` bytes and is all 0xff after that.
        if (same == len)
            out.push_back(BlockState::New);
        else if (std::equal(f, f + static_cast<std::ptrdiff_t>(len), o))
            out.push_back(BlockState::Old);
        else if (std::all_of(f, f + static_cast<std::ptrdiff_t>(len), ff))
            out.push_back(BlockState::Erased);
        else if (std::all_of(f + static_cast<std::ptrdiff_t>(same), f + static_cast<std::ptrdiff_t>(len), ff))
            out.push_back(BlockState::Partial);
        else
            out.push_back(BlockState::Other);
    }
    return out;
}

bool in_place_shape(const std::vector<BlockState> &s)
{
    // Accepts blocks that are New, then at most one Erased or Partial block, then blocks that are
    // Old. So N N P O O and an empty list pass, and N O N fails.
    size_t i = 0;
    while (i < s.size() && s[i] == BlockState::New)
        ++i;
    if (i < s.size() && (s[i] == BlockState::Erased || s[i] == BlockState::Partial))
        ++i;
    while (i < s.size() && s[i] == BlockState::Old)
        ++i;
    return i == s.size();
}

std::string shape_text(const std::vector<BlockState> &states)
{
    std::string out;
    // One letter per block, picked by the enum's numeric value.
    for (BlockState s : states)
        out += "ONEPX"[static_cast<int>(s)];
    return out;
}

} // namespace powercut
