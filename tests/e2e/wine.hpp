// Running Windows programs for the tests: Wine, headless and silent, with a
// prefix of its own made once per build.
#pragma once

#include "support.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qelpak::e2e {

// The built Windows stub, and Wine's 64-bit loader; empty paths where there
// is none.
fs::path windows_stub_path();
fs::path wine_path();

// Why the Windows tests cannot run here, or an empty string.
std::string windows_unavailable();

// `out` with each CR LF as "\n"; empty `why` when every "\n" of `out` came
// with its CR, otherwise what is wrong.
std::string strip_crlf(std::string_view out, std::string &why);

// Runs the Windows program `exe` with `args` (after its own name, which is
// the file's name) in `cwd`, under Wine with the build's prefix, made
// first where it is missing.  The status is the program's own.
// `while_running` is Command::while_running.
Outcome run_wine(const fs::path &exe, const std::vector<std::string> &args, const fs::path &cwd,
                 std::function<void(pid_t)> while_running = {});

// The command run_wine runs, to change before running it (standard output
// elsewhere, say).
Command wine_command(const fs::path &exe, const std::vector<std::string> &args, const fs::path &cwd);

}  // namespace qelpak::e2e
