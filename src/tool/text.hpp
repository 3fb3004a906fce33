#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qelpak::tool {

// True when `path` lies below `directory`, at any depth; both canonical.
bool lies_within(const std::filesystem::path &path, const std::filesystem::path &directory);

// A path as our messages show it: 'path', control bytes as '?' (see
// printable).
std::string quoted(const std::filesystem::path &path);

// A name from an archive, or one given to us (a path, a --name), made safe
// for a terminal: control bytes become '?', as the stub shows them, so a
// hostile name cannot move the cursor or recolour the screen.
std::string printable(std::string_view name);

// A message of one or more lines, made safe the same way line by line: the
// one place every error the tool reports passes, whatever names it holds.
std::string printable_lines(std::string_view message);

// A JSON string literal, quotes included.  Bytes that are not valid UTF-8
// become the lone surrogates U+DC80..U+DCFF (as Python's "surrogateescape"
// reads them), so the exact bytes can be recovered.
std::string json_string(std::string_view bytes);

// "1 entry", "2 entries".
std::string plural_text(unsigned long long n, const char *one, const char *many);

// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace qelpak::tool
