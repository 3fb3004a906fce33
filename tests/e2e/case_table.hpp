// The table of extraction cases in cases.json: each case is an archive, the
// state of the directory it is extracted in, and what the run must print
// and leave behind.  Any way of running an archive (the stub, and later
// other extractors) is checked against the same table.
//
// Wherever the table holds bytes (names, contents, expected output lines,
// paths) it takes a "byte value":
//   "text"                          the string's bytes (UTF-8; \u0000 allowed)
//   [value, value, ...]             the values one after the other
//   {"hex": "00ff"}                 bytes written in hex
//   {"repeat": value, "count": N}   value N times over
//   {"pattern": N, "seed": S}       N deterministic pseudo-random bytes; the
//                                   bytes of a shorter pattern with the same
//                                   seed are a prefix of a longer one's
//
// Archive items, in file order:
//   {"name": value}                 the bytes and a zero byte
//   {"size": N}                     a 4-byte little-endian size field
//   {"data": value}                 the bytes as they are
//   {"hex"|"repeat"|"pattern": ...} the same, written directly
//   {"entry": value, "content": value[, "size": N]}
//                                   a whole entry: name, size, content; the
//                                   size field says "size" when given
//
//   An entry item may also say what its row of a table for a software
//   tree holds: "link": "symbolic" (its content is the target) or N (a
//   hard link to entry N, its content that entry's name), "time":
//   [seconds, nanoseconds], "table_size": N (the size column, where it is
//   to disagree with the field).  Any of them, or a "section", gives the
//   case that table (content and record checksums, no modes, the size and
//   time columns, the link column where a row has a link) and the
//   directory section behind it; where it requires the link or size
//   column, the archive gets the lead byte in front of the items.
//
// A case:
//   "name"         identifier (letters, digits, '_')
//   "archive"      the items
//   "data_offset"  where the extractor is told the archive begins: a number
//                  of bytes from the archive's real start, or "unpatched"
//                  for the stub's value as built (default: 0)
//   "setup"        tree items made in the working directory first
//   "limits"       {"file_size": N}: RLIMIT_FSIZE for the extractor
//   "stdout"       the lines printed after the two banner lines
//   "exit"         the exit status
//   "tree"         tree items: everything the working directory holds
//                  afterwards, apart from what the runner put there itself
//   "absent"       absolute paths that must not exist afterwards
//   "dos"          {"stdout", "exit", "tree"}: what the DOS stub does instead,
//                  for a case whose names DOS reads as others (names.h,
//                  QELPAK_RULES_DOS_NAMES); the other systems do as above
//   "table"        an entry table in the gap between the stub and the
//                  archive, as create writes it (no modes, no empty
//                  directories): "archive" for the case's own archive, or
//                  {"of": items} for another one's, the archive it was
//                  made for before the case's was changed
//   "section"      {"flags": N, "directories": [{"name": value, "time":
//                  [seconds, nanoseconds]}]}: the directory section's run
//                  flags and directories (default: none of either)
//   "systems"      the systems whose stubs run the case ("linux", "windows",
//                  "dos"; default: every one): a case of links is run where
//                  the stub makes links
//   "attached"     {"stdout": lines, "tree": items}: what the run prints and
//                  leaves behind the entry table attach writes, where that
//                  differs (the run reads each size field before it makes
//                  anything for the entry)
//
// Tree items: {"dir": path}, {"file": path, "content": value, "mode": "0444"},
// {"fifo": path}, {"symlink": path, "target": value}; paths use '/'.  "mode" is compared only where it is given.
#pragma once

#include "support.hpp"

#include "format/layout.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qelpak::e2e {

struct TreeItem {
    std::string path;
    Node node;
};

struct Case {
    std::string name;
    std::string archive;
    // Where the archive is said to begin, counted from where it really
    // begins; nullopt for the stub's unpatched value.
    std::optional<std::uint64_t> data_offset = 0;
    std::vector<TreeItem> setup;
    std::optional<rlim_t> file_size_limit;
    std::string expected_stdout;
    // The reasons a run tells on stderr, each line starting "PROGRAM: ",
    // which stands for the name the runner tells them under.
    std::string expected_stderr;
    int expected_exit = 0;
    Tree expected_tree;
    std::vector<std::string> absent;
    // The outcome under DOS, where it differs.
    struct DosOutcome {
        std::string expected_stdout;
        int expected_exit = 0;
        Tree expected_tree;
    };
    std::optional<DosOutcome> dos;
    // The entry table's bytes; empty for none.
    std::string table;
    struct Attached {
        std::string expected_stdout;
        Tree expected_tree;
    };
    std::optional<Attached> attached;
    // The systems whose stubs run the case; empty for every one.
    std::vector<std::string> systems;
    // The table is one for a software tree (links, times, sizes).
    bool tree_table = false;
};

// Whether the walk of this build makes links, hard links and times; the
// software-tree cases are left out until it does.
inline constexpr bool walk_makes_trees = true;

// An entry's row in a table for a software tree (see the top).
struct TreeRow {
    dword link = QELPAK_LINK_NONE;
    Entry_Time time{0, 0};
    std::optional<std::uint64_t> size;  // the size column; the field's without
    bool tree = false;  // the item said one of them
};
struct TreeSection {
    dword flags = 0;
    std::vector<std::pair<std::string, Entry_Time>> directories;
};
struct TreeTable {
    std::string table;    // the entry table and the directory section
    std::string archive;  // with the lead byte where the table needs it
};
// That table for `archive` (a directory record and whole entries, a row
// each in `rows`) and its section.
TreeTable tree_table_for(const std::string &archive, const std::vector<TreeRow> &rows,
                         const TreeSection &section);

// The entry table create writes for `archive` (a directory record and
// entries), each row its content's checksum, no mode, and its record
// checksum.
std::string table_for(const std::string &archive);

std::string byte_value(const nlohmann::json &value);

// Reads the table; throws std::runtime_error naming the case and the field
// at fault.
std::vector<Case> load_cases(const fs::path &file);

// The table the tests were built with.
const std::vector<Case> &table();

// Makes the setup items under `root`.
void apply_setup(const std::vector<TreeItem> &setup, const fs::path &root);

// A line that reports a failure: every such message starts so.
bool is_failure_line(std::string_view line);

// The reasons `c` expects on standard error, told under `program`.
std::string expected_reasons(const Case &c, const std::string &program);

// Checks, as test expectations, that a run's status is the case's and
// tells failure from success on its own: 1 exactly when `messages` (what
// followed the banner) hold a failure line.
void expect_status(const Case &c, int status, const std::string &messages);

// Checks, as test expectations, what a run of `c` in `root`/`work` left:
// the case's tree there (the runner's `own_files` in it aside, `root`
// holding nothing else), and nothing at the case's absent paths, which are
// removed where they were made after all.
void expect_left_as_stated(const Case &c, const fs::path &root, const std::string &work,
                           const std::set<std::string> &own_files);

}  // namespace qelpak::e2e
