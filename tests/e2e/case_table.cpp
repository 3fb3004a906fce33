/*
 * Reads a JSON list of end-to-end cases and turns it into values that tests can run and compare.
 * table() loads the list once; load_cases hands each object to parse_case, which builds the
 * archive bytes, the expected output and trees, and the table that goes with the archive. Byte
 * strings in the JSON go through byte_value, so text, hex, repeats and patterns can be mixed
 * freely. A malformed case throws with a message that mostly carries its place in the document.
 * For a run, apply_setup makes the starting tree, and the expect functions compare status and
 * leftovers afterwards.
 */
#include "case_table.hpp"

#include "format/archive.hpp"
#include "format/checksum.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace qelpak::e2e {

using nlohmann::json;

namespace {

// Being noreturn lets functions such as byte_value, and the digit lambda in hex_bytes, end in a
// call to this without returning a value.
[[noreturn]] void bad(const std::string &what) { throw std::runtime_error(what); }

// Rejects unknown keys so that a misspelt optional key stops the load instead of being silently
// ignored. Callers run it before they read the keys of the same object.
void only_keys(const json &object, const std::set<std::string> &allowed, const std::string &where)
{
    if (!object.is_object())
        bad(where + ": expected an object, got " + object.dump());
    for (const auto &[key, value] : object.items())
        if (!allowed.count(key))
            bad(where + ": unknown key '" + key + "'");
}

// The JSON parser keeps whole literals without a minus sign as unsigned, so -1 and 1.0 are both
// refused here. A null is refused too, which byte_value relies on for a missing "count".
std::uint64_t number(const json &value, const std::string &where)
{
    if (!value.is_number_unsigned())
        bad(where + ": expected a non-negative number, got " + value.dump());
    return value.get<std::uint64_t>();
}

// Spaces are dropped before the digits are paired, so they may stand anywhere: "41 0a" and "4 10A"
// both give the two bytes 0x41 and 0x0A.
std::string hex_bytes(const std::string &hex)
{
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        bad("bad hex digit in \"" + hex + "\"");
    };
    std::string bytes;
    std::string digits;
    for (const char c : hex)
        if (c != ' ')
            digits += c;
    // An even count is what keeps digits[k + 1] in range in the loop below.
    if (digits.size() % 2 != 0)
        bad("odd number of hex digits in \"" + hex + "\"");
    for (std::size_t k = 0; k < digits.size(); k += 2)
        bytes += static_cast<char>(digit(digits[k]) << 4 | digit(digits[k + 1]));
    return bytes;
}

// A linear congruential generator, so the same count and seed give the same bytes on every run and
// host. Unsigned 32-bit wraparound is part of the sequence. With seed 0 the state starts at 1,
// steps to 0x41C67EA6, and the first byte is bits 16 to 23 of that, 0xC6.
std::string pattern_bytes(std::uint64_t count, std::uint64_t seed)
{
    std::string bytes;
    bytes.reserve(count);
    std::uint32_t state = static_cast<std::uint32_t>(seed * 2654435761u + 1);
    for (std::uint64_t k = 0; k < count; ++k) {
        state = state * 1103515245u + 12345u;
        bytes += static_cast<char>(state >> 16 & 0xFF);
    }
    return bytes;
}

// The limit is checked before the cast, which would otherwise drop the high bits and encode a
// different size without notice.
std::string size_field(std::uint64_t size)
{
    if (size > format::max_content_size)
        bad("size " + std::to_string(size) + " does not fit 4 bytes");
    const auto field = format::encode_size(static_cast<std::uint32_t>(size));
    return {field.begin(), field.end()};
}

// Gives the raw archive bytes of one list item. "entry" has to be tested before "size", because an
// entry may carry a "size" of its own. The keys "link", "time" and "table_size" are accepted but
// add no bytes here; tree_row reads them for the table.
std::string archive_item(const json &item, const std::string &where)
{
    if (item.contains("entry")) {
        only_keys(item, {"entry", "content", "size", "link", "time", "table_size"}, where);
        if (!item.contains("content"))
            bad(where + ": an entry needs \"content\"");
        const std::string content = byte_value(item["content"]);
        // A given size need not match the content, so a case can describe a damaged archive:
        // "size" 5 with content "ab" writes a size of 5 followed by two bytes.
        const std::uint64_t size = item.contains("size") ? number(item["size"], where + ".size")
                                                         : content.size();
        return format::encode_name(byte_value(item["entry"])) + size_field(size) + content;
    }
    if (item.contains("name")) {
        only_keys(item, {"name"}, where);
        return format::encode_name(byte_value(item["name"]));
    }
    if (item.contains("size")) {
        only_keys(item, {"size"}, where);
        return size_field(number(item["size"], where + ".size"));
    }
    if (item.contains("data")) {
        only_keys(item, {"data"}, where);
        return byte_value(item["data"]);
    }
    return byte_value(item);
}

// Modes are strings because JSON has no octal numbers. "0444" becomes 292.
unsigned mode_value(const json &value, const std::string &where)
{
    if (!value.is_string())
        bad(where + ": a mode is an octal string such as \"0444\"");
    const std::string text = value.get<std::string>();
    std::size_t used = 0;
    const unsigned long mode = std::stoul(text, &used, 8);
    // std::stoul stops quietly at the first character that is not octal: "0689" reads as 6 with
    // two characters used out of four, and the comparison with the full length catches it.
    if (used != text.size() || mode > 07777)
        bad(where + ": bad mode \"" + text + "\"");
    return static_cast<unsigned>(mode);
}

// Serves the setup list as well as the expected trees, so both are written the same way. The first
// kind key found decides the kind, and only_keys then refuses the key of another kind beside it. A
// symlink's target is kept in node.content. Symlinks take no "mode", which matters in apply_setup,
// where fs::permissions would follow the link.
TreeItem tree_item(const json &item, const std::string &where)
{
    TreeItem result;
    if (item.contains("dir")) {
        only_keys(item, {"dir", "mode"}, where);
        result.path = byte_value(item["dir"]);
        result.node.kind = Node::Kind::directory;
    } else if (item.contains("file")) {
        only_keys(item, {"file", "content", "mode"}, where);
        result.path = byte_value(item["file"]);
        result.node.kind = Node::Kind::file;
        if (!item.contains("content"))
            bad(where + ": a file needs \"content\"");
        result.node.content = byte_value(item["content"]);
    } else if (item.contains("fifo")) {
        only_keys(item, {"fifo", "mode"}, where);
        result.path = byte_value(item["fifo"]);
        result.node.kind = Node::Kind::fifo;
    } else if (item.contains("symlink")) {
        only_keys(item, {"symlink", "target"}, where);
        result.path = byte_value(item["symlink"]);
        result.node.kind = Node::Kind::symlink;
        if (!item.contains("target"))
            bad(where + ": a symlink needs \"target\"");
        result.node.content = byte_value(item["target"]);
    } else {
        bad(where + ": expected \"dir\", \"file\", \"fifo\" or \"symlink\", got " + item.dump());
    }
    if (item.contains("mode"))
        result.node.mode = mode_value(item["mode"], where + ".mode");
    // An absolute path would replace the root when apply_setup joins the two with operator/, and
    // so land outside the test directory.
    if (result.path.empty() || result.path.front() == '/')
        bad(where + ": tree paths are relative and not empty");
    return result;
}

// Maps a JSON list through make and adds the index to the location, so an error reads like "case
// 'x'.tree[2]". The element type is whatever make returns; the call inside decltype is not
// evaluated.
template <class F>
auto each(const json &array, const std::string &where, F make)
{
    if (!array.is_array())
        bad(where + ": expected a list");
    std::vector<decltype(make(array, where))> result;
    for (std::size_t k = 0; k < array.size(); ++k)
        result.push_back(make(array[k], where + "[" + std::to_string(k) + "]"));
    return result;
}

// Unlike number, this takes negative values, which seconds before the epoch need.
std::int64_t signed_number(const json &value, const std::string &where)
{
    if (!value.is_number_integer())
        bad(where + ": expected a whole number, got " + value.dump());
    return value.get<std::int64_t>();
}

Entry_Time time_value(const json &value, const std::string &where)
{
    if (!value.is_array() || value.size() != 2)
        bad(where + ": a time is [seconds, nanoseconds]");
    return {signed_number(value[0], where + "[0]"),
            static_cast<dword>(number(value[1], where + "[1]"))};
}

// What an entry item gives its row of a table with links and times.
TreeRow tree_row(const json &item, const std::string &where)
{
    // The tree flag follows the presence of a key, not its value, so "link": 0 still makes
    // parse_case choose the table with links and times.
    TreeRow row;
    if (item.contains("link")) {
        const json &link = item["link"];
        // Comparing a JSON number with a string is simply false, so a numeric link goes on to
        // number and is stored as given.
        row.link = link == "symbolic" ? QELPAK_LINK_SYMBOLIC
                                      : static_cast<dword>(number(link, where + ".link"));
        row.tree = true;
    }
    if (item.contains("time")) {
        row.time = time_value(item["time"], where + ".time");
        row.tree = true;
    }
    if (item.contains("table_size")) {
        row.size = number(item["table_size"], where + ".table_size");
        row.tree = true;
    }
    return row;
}

// The name is read first so that later messages can use it in place of the position in the file.
// The archive bytes must be complete before the table part, which computes checksums over them and
// may replace them.
Case parse_case(const json &object, const std::string &where_in_file)
{
    only_keys(object,
              {"name", "comment", "archive", "data_offset", "setup", "limits", "stdout", "stderr",
               "exit", "tree", "absent", "dos", "table", "attached", "section", "systems"},
              where_in_file);
    Case c;
    if (!object.contains("name") || !object["name"].is_string())
        bad(where_in_file + ": a case needs a \"name\"");
    c.name = object["name"].get<std::string>();
    const std::string where = "case '" + c.name + "'";
    // The separate test for an empty name is needed because find_first_not_of finds nothing wrong
    // in an empty string.
    if (c.name.empty() || c.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
                              std::string::npos)
        bad(where + ": names are made of letters, digits and '_'");
    // Must come before these keys are read: operator[] on a const JSON object requires that the
    // key exists.
    for (const char *key : {"archive", "stdout", "exit", "tree"})
        if (!object.contains(key))
            bad(where + ": \"" + key + "\" is missing");

    for (const std::string &bytes : each(object["archive"], where + ".archive", archive_item))
        c.archive += bytes;
    // There are three outcomes: without the key the default of Case stays, "unpatched" clears the
    // offset, and a number sets it.
    if (object.contains("data_offset")) {
        const json &offset = object["data_offset"];
        if (offset == "unpatched")
            c.data_offset = std::nullopt;
        else
            c.data_offset = number(offset, where + ".data_offset");
    }
    if (object.contains("setup"))
        c.setup = each(object["setup"], where + ".setup", tree_item);
    if (object.contains("limits")) {
        only_keys(object["limits"], {"file_size"}, where + ".limits");
        if (object["limits"].contains("file_size"))
            c.file_size_limit = number(object["limits"]["file_size"], where + ".limits.file_size");
    }
    c.expected_stdout =
        lines(each(object["stdout"], where + ".stdout",
                   [](const json &line, const std::string &) { return byte_value(line); }));
    if (object.contains("stderr"))
        c.expected_stderr =
            lines(each(object["stderr"], where + ".stderr",
                       [](const json &line, const std::string &) { return byte_value(line); }));
    if (!object["exit"].is_number_integer())
        bad(where + ".exit: expected a number");
    c.expected_exit = object["exit"].get<int>();
    // emplace leaves an existing path alone and reports false, so a path listed twice is an error
    // instead of one entry hiding the other.
    for (TreeItem &item : each(object["tree"], where + ".tree", tree_item))
        if (!c.expected_tree.emplace(item.path, item.node).second)
            bad(where + ".tree: " + item.path + " is listed twice");
    if (object.contains("dos")) {
        // What DOS does instead, where its own rules on names make the run
        // another one.
        const json &dos = object["dos"];
        only_keys(dos, {"stdout", "exit", "tree"}, where + ".dos");
        // All of these are required because nothing is taken over from the case's general
        // expectations.
        for (const char *key : {"stdout", "exit", "tree"})
            if (!dos.contains(key))
                bad(where + ".dos: \"" + key + "\" is missing");
        Case::DosOutcome outcome;
        outcome.expected_stdout =
            lines(each(dos["stdout"], where + ".dos.stdout",
                       [](const json &line, const std::string &) { return byte_value(line); }));
        if (!dos["exit"].is_number_integer())
            bad(where + ".dos.exit: expected a number");
        outcome.expected_exit = dos["exit"].get<int>();
        for (TreeItem &item : each(dos["tree"], where + ".dos.tree", tree_item))
            if (!outcome.expected_tree.emplace(item.path, item.node).second)
                bad(where + ".dos.tree: " + item.path + " is listed twice");
        c.dos = std::move(outcome);
    }
    // These paths are used as they stand, not below the test root, and expect_left_as_stated
    // deletes whatever it finds there. List only paths that a test run may remove.
    if (object.contains("absent"))
        c.absent = each(object["absent"], where + ".absent", [&](const json &path, const std::string &w) {
            if (!path.is_string() || path.get<std::string>().empty() || path.get<std::string>()[0] != '/')
                bad(w + ": expected an absolute path");
            return path.get<std::string>();
        });
    // Rows with links, times or sizes of their own, and the directory
    // section: a table of the columns create writes for a software tree.
    std::vector<TreeRow> rows;
    // A "section" key is enough to ask for the larger table, even if its object is empty and no
    // entry has a link or time.
    bool tree = object.contains("section");
    for (std::size_t k = 0; k < object["archive"].size(); ++k) {
        const json &item = object["archive"][k];
        if (item.is_object() && item.contains("entry")) {
            // One row for each "entry" item, in archive order, since tree_table_for pairs rows
            // with scanned entries by index. Items written as separate "name", "size" or "data"
            // pieces get no row, so an entry built from those makes the counts differ there.
            rows.push_back(tree_row(item, where + ".archive[" + std::to_string(k) + "]"));
            tree = tree || rows.back().tree;
        }
    }
    if (object.contains("systems"))
        c.systems = each(object["systems"], where + ".systems", [](const json &name, const std::string &w) {
            if (name != "linux" && name != "windows" && name != "dos")
                bad(w + ": a system is \"linux\", \"windows\" or \"dos\"");
            return name.get<std::string>();
        });
    if (tree) {
        // The rows describe this archive's own entries, so a table made for other items would have
        // nothing to pair them with.
        if (!object.contains("table") || object["table"] != "archive")
            bad(where + ": links, times, table sizes and a section are of the case's own archive: "
                        "\"table\": \"archive\"");
        TreeSection section;
        if (object.contains("section")) {
            const json &given = object["section"];
            only_keys(given, {"flags", "directories"}, where + ".section");
            if (given.contains("flags"))
                section.flags = static_cast<dword>(number(given["flags"], where + ".section.flags"));
            if (given.contains("directories"))
                section.directories =
                    each(given["directories"], where + ".section.directories", [](const json &d, const std::string &w) {
                        only_keys(d, {"name", "time"}, w);
                        return std::pair{byte_value(d["name"]), time_value(d["time"], w + ".time")};
                    });
        }
        // Table and archive must be taken together, because the archive may come back with a lead
        // byte in front.
        const TreeTable made = tree_table_for(c.archive, rows, section);
        c.tree_table = true;
        c.table = made.table;
        c.archive = made.archive;
    } else if (object.contains("table")) {
        const json &table = object["table"];
        if (table == "archive") {
            c.table = table_for(c.archive);
        } else {
            // With "of", the table is computed from a different list of items, so a case can pair
            // its archive with a table that does not match it.
            if (!table.is_object() || !table.contains("of"))
                bad(where + ".table: expected \"archive\" or {\"of\": items}");
            only_keys(table, {"of"}, where + ".table");
            std::string made_for;
            for (const std::string &bytes : each(table["of"], where + ".table.of", archive_item))
                made_for += bytes;
            c.table = table_for(made_for);
        }
    }
    if (object.contains("attached")) {
        const json &attached = object["attached"];
        only_keys(attached, {"stdout", "tree"}, where + ".attached");
        Case::Attached a;
        a.expected_stdout =
            lines(each(attached["stdout"], where + ".attached.stdout",
                       [](const json &line, const std::string &) { return byte_value(line); }));
        for (TreeItem &item : each(attached["tree"], where + ".attached.tree", tree_item))
            a.expected_tree.emplace(item.path, item.node);
        c.attached = std::move(a);
    }
    return c;
}

}  // namespace

// Builds the plain table by scanning the archive and taking a checksum of each entry's content and
// record. No modes are recorded.
std::string table_for(const std::string &archive)
{
    std::istringstream in(archive);
    const format::Scan scan = format::scan_archive(in, 0, archive.size());
    std::vector<format::TableEntry> rows;
    // The offset is clamped because substr throws when it starts beyond the end. The length needs
    // no clamp: an entry claiming 10 bytes with 4 left gets the checksum of those 4.
    for (const format::Entry &entry : scan.entries) {
        const std::string_view content = std::string_view(archive).substr(
            std::min<std::size_t>(entry.content_offset, archive.size()), entry.size);
        rows.push_back({format::checksum_of(content), QELPAK_MODE_ABSENT,
                        format::record_checksum(entry.name, entry.size_field())});
    }
    return format::encode_entry_table({}, scan.directory, rows, {});
}

// Writes the table and the directory section byte by byte, in the order header, rows, checksum,
// then section header, directories, checksum. The given rows must match the scanned entries one to
// one.
TreeTable tree_table_for(const std::string &archive, const std::vector<TreeRow> &given, const TreeSection &section)
{
    std::istringstream in(archive);
    const format::Scan scan = format::scan_archive(in, 0, archive.size());
    if (scan.entries.size() != given.size())
        bad("a table with links and times is of an archive whose entries are whole");
    // Appends the low bytes of value, lowest first, whatever the name says about width: 0x0102
    // with a count of 4 gives 02 01 00 00.
    const auto dword_at = [](std::string &out, std::uint64_t value, int bytes) {
        for (int k = 0; k < bytes; ++k)
            out.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
    };
    bool links = false;
    bool big = false;
    for (std::size_t k = 0; k < given.size(); ++k) {
        links = links || given[k].link != QELPAK_LINK_NONE;
        // The size that will stand in the table counts, so an override can trigger this for a
        // small entry. 4294967295 still fits 4 bytes; 4294967296 does not.
        big = big || given[k].size.value_or(scan.entries[k].size) > 0xFFFFFFFFu;
    }
    // present names the columns that each row holds, required the ones marked as needed. The size
    // column is written in any case but becomes required just when some size exceeds 32 bits; the
    // link column is left out entirely when no row has a link.
    const std::uint32_t present = QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_MODE | QELPAK_COLUMN_RECORD |
                                  QELPAK_COLUMN_SIZE | QELPAK_COLUMN_TIME | (links ? QELPAK_COLUMN_LINK : 0);
    const std::uint32_t required = QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_RECORD | (big ? QELPAK_COLUMN_SIZE : 0) |
                                   (links ? QELPAK_COLUMN_LINK : 0);
    // Must agree with what the row loop writes: 4 + 2 + 4 + 8 bytes, then 8 for seconds and 4 for
    // nanoseconds, and 4 more for a link.
    const std::uint32_t row_length = 4 + 2 + 4 + 8 + QELPAK_TIME_SIZE + (links ? 4 : 0);
    static constexpr char table_magic[] = {QELPAK_TABLE_MAGIC_BYTES};
    std::string table(std::begin(table_magic), std::end(table_magic));
    // Covers the checksum too, although that is appended last, because the length stands in the
    // header.
    const std::uint64_t length = QELPAK_TABLE_HEADER_SIZE + given.size() * row_length + QELPAK_TABLE_CHECKSUM_SIZE;
    for (const std::uint64_t field : {std::uint64_t{QELPAK_TABLE_VERSION}, length, std::uint64_t{given.size()},
                                      std::uint64_t{0}, std::uint64_t{row_length}, std::uint64_t{present},
                                      std::uint64_t{required},
                                      std::uint64_t{format::directory_checksum(scan.directory)}})
        dword_at(table, field, 4);
    for (std::size_t k = 0; k < given.size(); ++k) {
        const format::Entry &entry = scan.entries[k];
        const std::string_view content = std::string_view(archive).substr(entry.content_offset, entry.size);
        dword_at(table, format::checksum_of(content), 4);
        dword_at(table, QELPAK_MODE_ABSENT, 2);
        // The record checksum uses the entry's size from the archive, while the size column below
        // may hold the override. With "table_size" a case can thus make the two disagree.
        dword_at(table, format::record_checksum(entry.name, static_cast<std::uint32_t>(entry.size)), 4);
        dword_at(table, given[k].size.value_or(entry.size), 8);
        // The cast keeps the two's complement bits, so -1 second is written as eight 0xFF bytes.
        dword_at(table, static_cast<std::uint64_t>(given[k].time.seconds), 8);
        dword_at(table, given[k].time.nanoseconds, 4);
        if (links)
            dword_at(table, given[k].link, 4);
    }
    // Covers everything written so far, magic and header included, so it has to follow the last
    // row.
    dword_at(table, Checksum_Update(0, table.data(), table.size()), 4);

    static constexpr char section_magic[] = {QELPAK_SECTION_MAGIC_BYTES};
    std::string bytes(std::begin(section_magic), std::end(section_magic));
    // Summed up front because the header precedes the directories. A directory named "big" adds
    // QELPAK_TIME_SIZE plus 3 bytes of name and its terminating zero.
    std::uint64_t section_length = QELPAK_SECTION_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE;
    for (const auto &[name, time] : section.directories)
        section_length += QELPAK_TIME_SIZE + name.size() + 1;
    for (const std::uint64_t field : {std::uint64_t{QELPAK_SECTION_VERSION}, section_length,
                                      std::uint64_t{section.flags}, std::uint64_t{section.directories.size()}})
        dword_at(bytes, field, 4);
    for (const auto &[name, time] : section.directories) {
        dword_at(bytes, static_cast<std::uint64_t>(time.seconds), 8);
        dword_at(bytes, time.nanoseconds, 4);
        bytes += name;
        bytes.push_back('\0');
    }
    // Starts again from 0 and covers the section alone, independent of the table's checksum.
    dword_at(bytes, Checksum_Update(0, bytes.data(), bytes.size()), 4);
    // Behind the lead byte where a reader of records alone must stop.
    const bool lead = (required & QELPAK_LEAD_COLUMNS) != 0;
    return {table + bytes, lead ? std::string(1, '\0') + archive : archive};
}

// Turns a JSON value into bytes, calling itself for lists and repeated units. For example, ["ab",
// {"hex": "00"}, {"repeat": "x", "count": 3}] gives six bytes: a, b, a zero and three x. Hex is
// the way to write bytes that are not valid UTF-8, which a JSON string cannot hold.
std::string byte_value(const json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_array()) {
        std::string bytes;
        for (const json &piece : value)
            bytes += byte_value(piece);
        return bytes;
    }
    if (value.is_object()) {
        if (value.contains("hex")) {
            only_keys(value, {"hex"}, "hex value");
            if (!value["hex"].is_string())
                bad("a hex value is a string: " + value.dump());
            return hex_bytes(value["hex"].get<std::string>());
        }
        if (value.contains("repeat")) {
            only_keys(value, {"repeat", "count"}, "repeat value");
            const std::string unit = byte_value(value["repeat"]);
            // A missing count becomes null here, and number then reports it.
            const std::uint64_t count = number(value.value("count", json()), "repeat count");
            std::string bytes;
            bytes.reserve(unit.size() * count);
            for (std::uint64_t k = 0; k < count; ++k)
                bytes += unit;
            return bytes;
        }
        if (value.contains("pattern")) {
            only_keys(value, {"pattern", "seed"}, "pattern value");
            return pattern_bytes(number(value["pattern"], "pattern length"),
                                 value.contains("seed") ? number(value["seed"], "pattern seed") : 0);
        }
    }
    bad("not a byte value: " + value.dump());
}

std::vector<Case> load_cases(const fs::path &file)
{
    std::ifstream in(file);
    if (!in)
        bad("cannot open " + file.string());
    json document;
    try {
        document = json::parse(in);
    } catch (const json::parse_error &e) {
        bad(file.string() + ": " + e.what());
    }
    if (!document.is_array())
        bad(file.string() + ": expected a list of cases");
    std::vector<Case> cases;
    std::set<std::string> names;
    for (std::size_t k = 0; k < document.size(); ++k) {
        cases.push_back(parse_case(document[k], file.filename().string() + "[" + std::to_string(k) + "]"));
        // Checked across the whole list, as parse_case sees one case at a time.
        if (!names.insert(cases.back().name).second)
            bad("case '" + cases.back().name + "' appears twice");
    }
    return cases;
}

const std::vector<Case> &table()
{
    // Initialised on the first call and kept until the program ends, so references into it stay
    // valid. If loading throws, the variable stays uninitialised and the next call tries again.
    static const std::vector<Case> cases = load_cases(QELPAK_E2E_CASES);
    return cases;
}

// Works in list order, so a directory must come before a fifo or symlink placed inside it.
void apply_setup(const std::vector<TreeItem> &setup, const fs::path &root)
{
    for (const TreeItem &item : setup) {
        const fs::path path = root / item.path;
        switch (item.node.kind) {
        case Node::Kind::directory:
            fs::create_directories(path);
            break;
        case Node::Kind::file:
            write_bytes(path, item.node.content);
            break;
        case Node::Kind::fifo:
            if (::mkfifo(path.c_str(), 0644) != 0)
                bad("mkfifo " + path.string() + " failed");
            break;
        case Node::Kind::symlink:
            fs::create_symlink(item.node.content, path);
            break;
        default:
            bad("cannot make " + item.path);
        }
        // Applied right after the item is made, and not subject to the umask as mkfifo's mode is.
        // A directory given a mode without write permission therefore keeps an ordinary user from
        // making later items inside it.
        if (item.node.mode)
            fs::permissions(path, fs::perms(*item.node.mode));
    }
}

bool is_failure_line(std::string_view line)
{
    return line.starts_with("Error") || line.starts_with("Unexpected");
}

// The table writes the program's name as PROGRAM, since the real one depends on the run: "PROGRAM:
// x" with "./x.run" becomes "./x.run: x". The first seven characters are cut without a check, so
// each expected line must begin with that word.
std::string expected_reasons(const Case &c, const std::string &program)
{
    std::string reasons;
    for (const std::string &line : split_lines(c.expected_stderr))
        reasons += program + line.substr(std::string("PROGRAM").size()) + "\n";
    return reasons;
}

// Checks the status twice: against the case, and against the messages, where a failure line must
// mean 1 and none must mean 0. A case that expects any other status cannot pass.
void expect_status(const Case &c, int status, const std::string &messages)
{
    EXPECT_EQ(status, c.expected_exit);
    bool failed = false;
    for (const std::string &line : split_lines(messages))
        failed = failed || is_failure_line(line);
    EXPECT_EQ(status, failed ? 1 : 0) << "the exit status disagrees with the messages";
}

// The snapshot covers all of root, so a stray file beside the work directory shows up as a
// difference too. Files in own_files are dropped from the snapshot if present; their absence is no
// error.
void expect_left_as_stated(const Case &c, const fs::path &root, const std::string &work,
                           const std::set<std::string> &own_files)
{
    Tree expected;
    expected[work] = Node{Node::Kind::directory, "", std::nullopt};
    for (const auto &[path, node] : c.expected_tree)
        expected[work + "/" + path] = node;
    Tree actual = snapshot(root);
    for (const std::string &own : own_files)
        actual.erase(work + "/" + own);
    const std::string differences = compare_trees(expected, actual);
    EXPECT_TRUE(differences.empty()) << "the directory tree differs:\n" << differences;

    for (const std::string &path : c.absent) {
        std::error_code ec;
        // symlink_status looks at the path itself, so a dangling link counts as created.
        const bool there = fs::exists(fs::symlink_status(path, ec));
        EXPECT_FALSE(there) << path << " was created outside the working directory";
        // Removed after the failure is reported, so that a leftover does not fail the next case
        // that names the same path.
        if (there)
            fs::remove_all(path, ec);
    }
}

}  // namespace qelpak::e2e
