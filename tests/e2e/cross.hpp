// Running the Linux stub of another processor for the tests: under
// qemu-user, called by its path (a machine need not have binfmt registered
// for it).  Each test program is built for one such stub.
#pragma once

#include "support.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qelpak::e2e {

// The processor's name as the tests show it ("arm64"), the built stub and
// qemu-user for it (empty paths where there is none).
std::string cross_system();
fs::path cross_stub_path();
fs::path cross_emulator_path();

// Why the stub cannot be run here, or an empty string.  Looked at once, by
// running the stub with --version.
std::string cross_unavailable();

// The command that runs that processor's program `typed` (a path as a user
// types it, e.g. "./x.run", which is also what the program gets as args[0])
// with `args` in `cwd`, under qemu on its most capable processor model.
Command cross_command(const std::string &typed, const std::vector<std::string> &args,
                      const fs::path &cwd, std::optional<rlim_t> file_size_limit = std::nullopt);

}  // namespace qelpak::e2e
