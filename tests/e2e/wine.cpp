#include "wine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

namespace qelpak::e2e {

fs::path windows_stub_path() { return QELPAK_E2E_WINDOWS_STUB; }
fs::path wine_path() { return QELPAK_E2E_WINE; }

std::string windows_unavailable()
{
    if (wine_path().empty())
        return "wine is not installed (apt-get install wine wine64)";
    if (windows_stub_path().empty())
        return "this build has no Windows stub (apt-get install g++-mingw-w64-x86-64)";
    return "";
}

std::string strip_crlf(std::string_view out, std::string &why)
{
    std::string plain;
    why.clear();
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (out[k] == '\n' && (k == 0 || out[k - 1] != '\r') && why.empty())
            why = "a line ends without CR: " + printable(out);
        if (out[k] != '\r' || k + 1 >= out.size() || out[k + 1] != '\n')
            plain += out[k];
    }
    return plain;
}

namespace {

// Wine's own settings, kept away from the test's directories: no debug
// channels, no display, no Gecko or Mono to offer to install.
std::vector<std::string> wine_environment()
{
    return {"WINEPREFIX=" QELPAK_E2E_WINE_PREFIX, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
            "HOME=" QELPAK_E2E_WINE_PREFIX "-home", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
}

// The prefix takes Wine about five seconds to make; the tests run in
// parallel, so the first one makes it under a lock while the others wait.
// Wine run as root wants the prefix owned by root, as it is here.
void make_prefix()
{
    const fs::path prefix = QELPAK_E2E_WINE_PREFIX;
    const fs::path lock_path = prefix.string() + ".lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + lock_path.string());
    const fs::path done = prefix / "qelpak-made";
    if (!fs::exists(done)) {
        fs::remove_all(prefix);
        fs::create_directories(prefix.string() + "-home");
        Command boot_command;
        boot_command.program = wine_path();
        boot_command.args = {"wine64", "wineboot", "-i"};
        boot_command.cwd = prefix.parent_path();
        boot_command.env = wine_environment();
        boot_command.timeout = std::chrono::seconds(120);
        const Outcome boot = run(boot_command);
        if (!boot.exited || boot.status != 0) {
            ::close(lock);
            throw std::runtime_error("wineboot failed: " + describe(boot) + "\n" + boot.err);
        }
        write_bytes(done, "");
    }
    ::close(lock);
}

}  // namespace

Command wine_command(const fs::path &exe, const std::vector<std::string> &args, const fs::path &cwd)
{
    static const bool made = (make_prefix(), true);
    (void)made;
    std::vector<std::string> argv = {"wine64", exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Command command;
    command.program = wine_path();
    command.args = argv;
    command.cwd = cwd;
    command.env = wine_environment();
    return command;
}

Outcome run_wine(const fs::path &exe, const std::vector<std::string> &args, const fs::path &cwd,
                 std::function<void(pid_t)> while_running)
{
    Command command = wine_command(exe, args, cwd);
    command.while_running = std::move(while_running);
    return run(command);
}

}  // namespace qelpak::e2e
