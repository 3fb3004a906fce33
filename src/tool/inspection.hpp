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

// Throws Failure with the reason when the file is not ours or cannot be read.
Inspection inspect(const std::filesystem::path &file);

}  // namespace qelpak::tool
