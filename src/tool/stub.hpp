#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace qelpak::tool {

// The extractor image that self-extracting files start with: the one built
// into qelpak, or a file given with --stub.  Checked to hold the data_offset
// marker exactly once.
std::vector<char> load_stub(const std::optional<std::filesystem::path> &override_path);

// `stub` with data_offset patched to point right behind it, where the
// archive follows: the first bytes of a self-extracting file.
std::vector<char> stub_for_archive(std::vector<char> stub);

// Reads a whole file; Failure with the reason when it cannot.
std::vector<char> read_file(const std::filesystem::path &path);

}  // namespace qelpak::tool
