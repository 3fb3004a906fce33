// Helpers for tests that drive the qelpak tool: running it, and writing
// archives and self-extracting files by hand.
#pragma once

#include "format/archive.hpp"
#include "support.hpp"

#include <map>
#include <string>
#include <vector>

namespace qelpak::e2e {

// `qelpak ARGS...` run in `cwd`.
inline Outcome qelpak(const std::vector<std::string> &args, const fs::path &cwd)
{
    std::vector<std::string> argv{"qelpak"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run({tool_path(), argv, cwd, {}, {}});
}

// A folder `name` under `root` holding `files` (name -> content).
inline fs::path make_folder(const fs::path &root, const std::string &name,
                            const std::map<std::string, std::string> &files)
{
    const fs::path path = root / name;
    fs::create_directories(path);
    for (const auto &[file, content] : files)
        write_bytes(path / file, content);
    return path;
}

// One file entry: name, size field, content.
inline std::string entry(const std::string &name, const std::string &content)
{
    const auto size = format::encode_size(static_cast<std::uint32_t>(content.size()));
    return format::encode_name(name) + std::string(size.begin(), size.end()) + content;
}

// The built stub, patched to point right behind itself.
inline std::string patched_stub()
{
    std::string stub = read_bytes(sfx_path());
    format::patch_data_offset(stub, static_cast<std::uint32_t>(stub.size()));
    return stub;
}

// Deterministic bytes that are not all alike.
inline std::string pattern(std::size_t n)
{
    std::string bytes;
    for (std::size_t k = 0; k < n; ++k)
        bytes += static_cast<char>((k * 7 + k / 251) & 0xFF);
    return bytes;
}

}  // namespace qelpak::e2e
