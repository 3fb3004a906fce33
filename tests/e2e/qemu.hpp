// Running the arm64 Linux stub for the tests: under qemu-user, called by
// its path (a machine need not have binfmt registered for it).
#pragma once

#include "support.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qelpak::e2e {

// The built arm64 stub, and qemu-user for arm64; empty paths where there
// is none.
fs::path arm64_stub_path();
fs::path qemu_aarch64_path();

// Why the arm64 tests cannot run here, or an empty string.
std::string arm64_unavailable();

// The command that runs the arm64 program `typed` (a path as a user types
// it, e.g. "./x.run", which is also what the program gets as args[0]) with
// `args` in `cwd`, on qemu's most capable processor.
Command arm64_command(const std::string &typed, const std::vector<std::string> &args,
                      const fs::path &cwd, std::optional<rlim_t> file_size_limit = std::nullopt);

}  // namespace qelpak::e2e
