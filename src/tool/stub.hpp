#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace qelpak::tool {

// The extractor image that self-extracting files start with: the one built
// into qelpak, or a file given with --stub.  Checked to hold the data_offset
// marker exactly once.
std::vector<char> load_stub(const std::optional<std::filesystem::path> &override_path);

// The first bytes of a self-extracting file: `stub`, then as many zero
// bytes as put the archive's byte `align_at` on a page boundary (none when
// nullopt), with data_offset patched to where the archive begins.  The
// extractor moves content in the kernel, and that copy runs fastest from a
// page-aligned source.
std::vector<char> stub_for_archive(std::vector<char> stub,
                                   std::optional<std::uint64_t> align_at = std::nullopt);

// Where create and attach align: the first entry's content, when it is
// large enough that a few KiB of padding are worth it.
std::optional<std::uint64_t> alignment_target(std::uint64_t first_content_offset,
                                              std::uint64_t first_content_size);

// Reads a whole file; Failure with the reason when it cannot.
std::vector<char> read_file(const std::filesystem::path &path);

}  // namespace qelpak::tool
