#pragma once

// The JSON documents of list, info and verify (their schema is described
// in docs/json.md): a writer that streams, and the pieces the documents
// share.

#include "../format/archive.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qelpak::tool {

// The version of the documents' schema, their "schema" member.  It goes up
// when a member changes its meaning or goes away; new members do not
// change it.
inline constexpr int json_schema = 2;

// A JSON string literal, quotes included, of `bytes` read as UTF-8: each
// byte that is not part of a well-formed sequence becomes U+FFFD, control
// characters, '"' and '\' are escaped, the rest is written as it is.
std::string json_text(std::string_view bytes);

// `bytes` in lower-case hexadecimal, two digits a byte: the exact form of
// a name, whatever its bytes.
std::string hex_bytes(std::string_view bytes);

// The name of a problem's kind in the documents: "truncated_name", ...
std::string_view kind_name(format::Problem::Kind kind);

// Writes one JSON document as it is produced, so that a listing of
// millions of entries keeps none of them.  Containers put each member on
// a line of its own, indented, or (one_line) all on one line.  The caller
// keeps the structure well formed: a key before each value in an object,
// none in an array.
class JsonWriter {
  public:
    enum class Layout { lines, one_line };

    explicit JsonWriter(std::ostream &out) : out_(out) {}

    JsonWriter &begin_object(Layout layout = Layout::lines);
    JsonWriter &end_object();
    JsonWriter &begin_array(Layout layout = Layout::lines);
    JsonWriter &end_array();

    JsonWriter &key(std::string_view name);
    JsonWriter &text(std::string_view bytes);  // as json_text
    JsonWriter &number(std::uint64_t value);
    JsonWriter &signed_number(long long value);  // a time's seconds, before 1970 below 0
    JsonWriter &boolean(bool value);
    JsonWriter &null();

    // Members `key` and `key`_hex: the name as text and its exact bytes;
    // both null for nullopt.
    JsonWriter &name(std::string_view key, const std::optional<std::string_view> &bytes);

    // Shorthands for a member.
    template <std::integral Number>
        requires(!std::same_as<Number, bool>)
    JsonWriter &member(std::string_view name, Number value)
    {
        return key(name).number(static_cast<std::uint64_t>(value));
    }
    JsonWriter &member(std::string_view name, bool value) { return key(name).boolean(value); }
    JsonWriter &member(std::string_view name, std::string_view value) { return key(name).text(value); }
    JsonWriter &member(std::string_view name, const char *value) { return key(name).text(value); }
    JsonWriter &member(std::string_view name, const std::string &value) { return key(name).text(value); }
    JsonWriter &member(std::string_view name, const std::optional<std::string> &value);
    JsonWriter &member(std::string_view name, const std::optional<std::uint64_t> &value);

  private:
    void open(char bracket, Layout layout);
    void close(char bracket);
    // Starts a value (or a key) at its place: the comma and line break
    // before it.
    void place();
    void literal(std::string_view text);

    struct Level {
        Layout layout;
        std::uint64_t members = 0;
    };
    std::ostream &out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// One problem of a file, as list and verify give it.  The scan's and the
// checks' problems carry a format::Problem; verify's own (about the stub,
// the bytes in front of the archive, the setup program) say what they
// concern in `record`.
struct JsonProblem {
    std::string_view kind;
    bool warning = false;
    std::string_view record;  // "directory", "entry", "empty_directory", "entry_table", ...
    std::optional<std::uint64_t> index;
    std::optional<std::string_view> name;
    std::optional<std::uint64_t> offset;
    std::string_view message;
};

// The same for a problem of the scan or the checks.
JsonProblem json_problem(const format::Problem &problem);

// Writes `problem` as a one-line object, the next value of `json`.
void write_problem(JsonWriter &json, const JsonProblem &problem);

}  // namespace qelpak::tool
