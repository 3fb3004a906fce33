/*
 * Builds the command line that runs an arm64 program under qemu-user. Callers need an empty answer
 * from arm64_unavailable() first, since arm64_command() uses the qemu path unchecked.
 */
#include "qemu.hpp"

namespace qelpak::e2e {

fs::path arm64_stub_path() { return QELPAK_E2E_ARM64_STUB; }
fs::path qemu_aarch64_path() { return QELPAK_E2E_QEMU_AARCH64; }

std::string arm64_unavailable()
{
    if (qemu_aarch64_path().empty())
        return "qemu-aarch64-static is not installed (apt-get install qemu-user-static)";
    if (arm64_stub_path().empty())
        return "this build has no arm64 Linux stub";
    return "";
}

Command arm64_command(const std::string &typed, const std::vector<std::string> &args,
                      const fs::path &cwd, std::optional<rlim_t> file_size_limit)
{
    std::vector<std::string> argv = {"qemu-aarch64-static", "-cpu", "max", typed};
    // Appended after `typed`, so qemu passes these to the program, not to itself.
    argv.insert(argv.end(), args.begin(), args.end());
    return {qemu_aarch64_path(), argv, cwd, std::nullopt, file_size_limit};
}

}  // namespace qelpak::e2e
