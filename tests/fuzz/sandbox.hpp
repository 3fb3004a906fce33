// A private temporary directory for one fuzzing process: made on first
// use, removed with everything in it at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qelpak::fuzz {

// The name lives in a plain array so the exit handler does not outlive it.
inline char sandbox_name[4096];

inline void remove_sandbox()
{
    std::error_code ec;
    std::filesystem::remove_all(sandbox_name, ec);
}

inline std::filesystem::path sandbox()
{
    if (!sandbox_name[0]) {
        const std::string pattern =
            (std::filesystem::temp_directory_path() / "qelpak-fuzz-XXXXXX").string();
        if (pattern.size() >= sizeof sandbox_name)
            std::abort();
        pattern.copy(sandbox_name, pattern.size());
        if (!mkdtemp(sandbox_name))
            std::abort();
        std::atexit(remove_sandbox);
    }
    return sandbox_name;
}

}  // namespace qelpak::fuzz
