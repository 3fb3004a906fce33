/*
 * Turns byte strings and problems into JSON text, written to a stream as soon as each value is
 * given. The writer's public methods end up in place(), which decides from a stack of open
 * containers and a flag set by key() what separates the next value from what came before. Strings
 * go through json_text() on the way, so bytes that are not UTF-8 still give a valid document.
 * Problems take two steps: json_problem() sorts one into its kind of record, and write_problem()
 * puts the result out as an object.
 */
#include "json.hpp"

#include "text.hpp"

#include <cstdio>

namespace qelpak::tool {

std::string json_text(std::string_view bytes)
{
    std::string text = "\"";
    text.reserve(bytes.size() + 2);
    // Goes sequence by sequence rather than byte by byte, so that a multi-byte character is copied
    // whole.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8_sequence(bytes, at);
        const auto u = static_cast<unsigned char>(bytes[at]);
        if (length == 0) {
            text += "\xEF\xBF\xBD";  // U+FFFD, one for each stray byte
            ++at;
            continue;
        }
        if (length == 2 && u == 0xC2 && static_cast<unsigned char>(bytes[at + 1]) < 0xA0) {
            // A C1 control, escaped as the C0 ones are: raw, an 8-bit
            // terminal would act on it.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(bytes[at + 1]));
            text += escape;
        } else if (length > 1) {
            text.append(bytes.substr(at, length));
        } else if (u == '"' || u == '\\') {
            text.push_back('\\');
            text.push_back(static_cast<char>(u));
        } else if (u < 0x20 || u == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            text += escape;
        } else {
            text.push_back(static_cast<char>(u));
        }
        at += length;
    }
    return text + "\"";
}

std::string hex_bytes(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const char c : bytes) {
        // Where char is signed, a byte such as E9 would be negative and index outside the digits;
        // as unsigned it gives 'e', then '9'.
        const auto u = static_cast<unsigned char>(c);
        hex.push_back(digits[u >> 4]);
        hex.push_back(digits[u & 15]);
    }
    return hex;
}

// The names are part of the documents, so changing one changes what their readers match on. The
// views point to string literals and stay valid.
std::string_view kind_name(format::Problem::Kind kind)
{
    using Kind = format::Problem::Kind;
    switch (kind) {
    case Kind::truncated_name:
        return "truncated_name";
    case Kind::truncated_size:
        return "truncated_size";
    case Kind::truncated_content:
        return "truncated_content";
    case Kind::name_too_long:
        return "name_too_long";
    case Kind::unsafe_name:
        return "unsafe_name";
    case Kind::empty_name:
        return "empty_name";
    case Kind::missing_directory:
        return "missing_directory";
    case Kind::duplicate_path:
        return "duplicate_path";
    case Kind::read_only_file:
        return "read_only_file";
    case Kind::not_dos_name:
        return "not_dos_name";
    case Kind::dos_code_page_byte:
        return "dos_code_page_byte";
    case Kind::dos_path_too_long:
        return "dos_path_too_long";
    case Kind::table_mismatch:
        return "table_mismatch";
    case Kind::damaged_block_index:
        return "damaged_block_index";
    case Kind::damaged_block:
        return "damaged_block";
    case Kind::unsafe_link:
        return "unsafe_link";
    case Kind::bad_hard_link:
        return "bad_hard_link";
    case Kind::link_order:
        return "link_order";
    case Kind::no_lead_byte:
        return "no_lead_byte";
    }
    return "unknown";
}

void JsonWriter::place()
{
    // The key has already been placed and counted as the member, so its value follows the colon
    // directly.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty())
        return;
    Level &level = levels_.back();
    if (level.members > 0)
        out_ << ',';
    // The depth includes the container being filled: its members stand two spaces in at the
    // outermost level, four in the next.
    if (level.layout == Layout::lines)
        out_ << '\n' << std::string(2 * levels_.size(), ' ');
    else if (level.members > 0)
        out_ << ' ';
    ++level.members;
}

void JsonWriter::literal(std::string_view text)
{
    place();
    out_ << text;
    if (levels_.empty())
        out_ << '\n';  // the document's end
}

void JsonWriter::open(char bracket, Layout layout)
{
    // The container is placed as a member of its parent before it is pushed; the other way round
    // it would be counted and indented as its own first member.
    place();
    out_ << bracket;
    levels_.push_back({layout});
}

void JsonWriter::close(char bracket)
{
    // Needs an open container: each close must match an earlier open, which is not checked here.
    const Level level = levels_.back();
    levels_.pop_back();
    // With its level popped, the bracket lines up with the line that opened it. An empty container
    // stays on one line, as "[]".
    if (level.layout == Layout::lines && level.members > 0)
        out_ << '\n' << std::string(2 * levels_.size(), ' ');
    out_ << bracket;
    if (levels_.empty())
        out_ << '\n';
}

JsonWriter &JsonWriter::begin_object(Layout layout)
{
    open('{', layout);
    return *this;
}

JsonWriter &JsonWriter::end_object()
{
    close('}');
    return *this;
}

JsonWriter &JsonWriter::begin_array(Layout layout)
{
    open('[', layout);
    return *this;
}

JsonWriter &JsonWriter::end_array()
{
    close(']');
    return *this;
}

JsonWriter &JsonWriter::key(std::string_view name)
{
    place();
    out_ << json_text(name) << ": ";
    // Tells the next place() to write no separator, so a value must follow before another key.
    after_key_ = true;
    return *this;
}

JsonWriter &JsonWriter::text(std::string_view bytes)
{
    literal(json_text(bytes));
    return *this;
}

JsonWriter &JsonWriter::number(std::uint64_t value)
{
    literal(std::to_string(value));
    return *this;
}

JsonWriter &JsonWriter::signed_number(long long value)
{
    literal(std::to_string(value));
    return *this;
}

JsonWriter &JsonWriter::boolean(bool value)
{
    literal(value ? "true" : "false");
    return *this;
}

JsonWriter &JsonWriter::null()
{
    literal("null");
    return *this;
}

// The bytes C3 A9 under "name" give "name": "é" and "name_hex": "c3a9". Empty bytes give two empty
// strings, not null.
JsonWriter &JsonWriter::name(std::string_view key_name, const std::optional<std::string_view> &bytes)
{
    const std::string hex_key = std::string(key_name) + "_hex";
    if (!bytes)
        return key(key_name).null().key(hex_key).null();
    return key(key_name).text(*bytes).key(hex_key).text(hex_bytes(*bytes));
}

JsonWriter &JsonWriter::member(std::string_view name, const std::optional<std::string> &value)
{
    key(name);
    // A missing value is written as null rather than left out, so the member is there either way.
    return value ? text(*value) : null();
}

JsonWriter &JsonWriter::member(std::string_view name, const std::optional<std::uint64_t> &value)
{
    key(name);
    return value ? number(*value) : null();
}

// The result holds views of the problem's text, so `problem` must outlive it.
JsonProblem json_problem(const format::Problem &problem)
{
    JsonProblem json;
    json.kind = kind_name(problem.kind);
    json.warning = problem.warning();
    json.offset = problem.offset;
    json.message = problem.message;
    // The record is the entry of `index` unless `record` names another:
    // "entry table", "empty directory 2", "block 3 of 12", "block index".
    constexpr std::string_view empty_directory = "empty directory ";
    const std::string_view record = problem.record;
    if (record.empty()) {
        // Index 0 stands for the directory record, which gets no index in the document; entries
        // count from 1.
        json.record = problem.index == 0 ? "directory" : "entry";
        if (problem.index > 0)
            json.index = problem.index;
        json.name = problem.name;
    } else if (record.starts_with(empty_directory)) {
        json.record = "empty_directory";
        // "empty directory 2" leaves "2" after the prefix. With no digits there, stoull would
        // throw.
        json.index = std::stoull(std::string(record.substr(empty_directory.size())));
        json.name = problem.name;
    } else if (problem.kind == format::Problem::Kind::damaged_block) {
        json.record = "block";  // "block 3 of 12": the third
        // The number starts after the first space, and stoull stops at the next: "3 of 12" gives
        // 3.
        json.index = std::stoull(std::string(record.substr(record.find(' ') + 1)));
    } else if (problem.kind == format::Problem::Kind::damaged_block_index) {
        json.record = "block_index";
    } else if (problem.kind == format::Problem::Kind::no_lead_byte) {
        json.record = "archive";
    } else {
        json.record = "entry_table";
    }
    return json;
}

void write_problem(JsonWriter &json, const JsonProblem &problem)
{
    json.begin_object(JsonWriter::Layout::one_line)
        .member("kind", problem.kind)
        .member("severity", problem.warning ? "warning" : "error")
        .member("record", problem.record)
        .member("index", problem.index)
        .name("name", problem.name)
        .member("offset", problem.offset)
        .member("message", problem.message)
        .end_object();
}

}  // namespace qelpak::tool
