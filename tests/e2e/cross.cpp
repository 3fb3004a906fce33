/*
 * Builds the qemu-user command line for another processor's stub from paths fixed at compile time,
 * and finds out whether that stub runs here. The probe goes through cross_command itself, so it
 * uses the same emulator options as any other caller. Its verdict is kept for the life of the
 * process.
 */
#include "cross.hpp"

namespace qelpak::e2e {

std::string cross_system() { return QELPAK_E2E_CROSS_SYSTEM; }
fs::path cross_stub_path() { return QELPAK_E2E_CROSS_STUB; }
fs::path cross_emulator_path() { return QELPAK_E2E_CROSS_EMULATOR; }

Command cross_command(const std::string &typed, const std::vector<std::string> &args,
                      const fs::path &cwd, std::optional<rlim_t> file_size_limit)
{
    // The emulator's options must precede `typed`: qemu passes whatever follows the program's path
    // to the program, so "--list" ends up as "-cpu max ./x.run --list".
    std::vector<std::string> argv = {cross_emulator_path().filename().string(), "-cpu", "max", typed};
    argv.insert(argv.end(), args.begin(), args.end());
    return {cross_emulator_path(), argv, cwd, std::nullopt, file_size_limit};
}

std::string cross_unavailable()
{
    // The initializer runs on the first call only; a failure is kept too, not retried.
    static const std::string why = []() -> std::string {
        // Both paths must be non-empty before the probe below can build its command.
        if (cross_stub_path().empty())
            return "this build has no " + cross_system() + " Linux stub";
        if (cross_emulator_path().empty())
            return std::string(QELPAK_E2E_CROSS_EMULATOR_NAME) +
                   " is not installed (apt-get install qemu-user-static)";
        TempDir work;
        const Outcome outcome =
            run(cross_command(cross_stub_path().string(), {"--version"}, work.path()));
        if (!outcome.exited || outcome.status != 0)
            return "the " + cross_system() + " stub does not run here (" + describe(outcome) +
                   "): " + outcome.err;
        return "";
    }();
    return why;
}

}  // namespace qelpak::e2e
