#pragma once

#include "../format/sfx_file.hpp"

#include <filesystem>

namespace qelpak::tool {

// A self-extracting file read without running it: where its archive lies
// and what the archive holds.
struct Inspection {
    format::SfxFile sfx;
    format::Scan scan;
    std::uint64_t content_bytes() const;
};

// Every path problem of every entry that the walk would meet: a directory
// on the path that neither exists nor is made, a path that names a
// directory, and (as warnings, kind duplicate_path) entries that replace an
// earlier one.  Unlike the walk, it goes on past the first.  `fold_case`
// compares names as DOS does.
std::vector<format::Problem> path_problems(const format::Scan &scan, bool fold_case = false);

// Warnings (kind not_dos_name) for the names of the directory record and
// the entries that are not 8.3 names in every component: DOS would cut
// them short, so the files would land under other names, or open a device.
std::vector<format::Problem> dos_name_problems(const format::Scan &scan);

// Throws FormatError or Failure with the reason when the file is not ours or
// cannot be read.
Inspection inspect(const std::filesystem::path &file);

}  // namespace qelpak::tool
