// What DOS accepts as a file or directory name.  DOS keeps 8.3 names only:
// it silently cuts a longer one down, so two long names can land on one
// file, and it matches names without regard to case.  Builders of DOS
// self-extracting files check every name here first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelpak::format {

// Why `component` (one level of a path, no separator) is not a valid 8.3
// name for DOS; nullopt when it is.  Checked: a base of 1 to 8 characters,
// at most one dot and then an extension of 1 to 3, only the characters DOS
// allows in names (ASCII only: what a byte above 127 shows depends on the
// code page), and no device name such as CON or LPT1, with or without an
// extension, which DOS would open as the device instead of a file.
std::optional<std::string> dos_name_problem(std::string_view component);

// The same with every component of a '\' or '/' separated path checked.
std::optional<std::string> dos_path_problem(std::string_view path);

// Why DOS reads `component` as another name or as more than a name, for a
// component that Is_Dos_Unsafe_Component (names.h) refuses: a space, a
// second dot, a separator, a redirection or a wildcard.
std::string dos_misread(std::string_view component);

// ASCII letters upper-cased, as DOS stores and compares names.
std::string dos_upper_case(std::string_view name);

// The name DOS keeps for `component` when it creates a file: upper-cased,
// the part before the first dot cut to 8 characters and the extension
// (up to a further dot) to 3, an empty extension dropped.
// "LongFileName.Text" and "LONGFILE.TXT" are one file, "LONGFILE.TXT".
std::string dos_short_name(std::string_view component);

// `name` with each component as DOS keeps it (dos_short_name), its
// separators as they are.
std::string dos_short_path(std::string_view name);

// The longest path DOS takes, counted from the root directory's backslash:
// the buffer DOS fills with the current directory holds 64 bytes, and it
// refuses to make or enter a directory whose path would not fit.
constexpr std::size_t dos_path_limit = 64;

// Why DOS cannot make `name` even from the root directory of a drive: the
// path it keeps, '\' and the name cut to 8.3, is over dos_path_limit;
// nullopt when it fits.  A run from a deeper directory has less room.
std::optional<std::string> dos_path_length_problem(std::string_view name);

}  // namespace qelpak::format
