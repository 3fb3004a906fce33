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
// for a terminal as the stub shows it (Shown_Sequence): a control byte, a
// C1 control and each byte that is no part of well-formed UTF-8 become
// '?', so a hostile name cannot move the cursor or recolour the screen.
std::string printable(std::string_view name);

// A message of one or more lines, made safe the same way line by line: the
// one place every error the tool reports passes, whatever names it holds.
std::string printable_lines(std::string_view message);

// "1 entry", "2 entries".
std::string plural_text(unsigned long long n, const char *one, const char *many);

// The length of the well-formed UTF-8 sequence at `at` of `s` (1 for an
// ASCII byte), or 0 where none begins there.
std::size_t utf8_sequence(std::string_view s, std::size_t at);

// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace qelpak::tool
