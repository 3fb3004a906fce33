#include "dosbox.hpp"

#include <unistd.h>

namespace qelpak::e2e {

fs::path dos_stub_path() { return QELPAK_E2E_DOS_STUB; }
fs::path dosbox_path() { return QELPAK_E2E_DOSBOX; }

std::string dos_unavailable()
{
    if (dosbox_path().empty())
        return "dosbox is not installed (apt-get install dosbox)";
    if (dos_stub_path().empty())
        return "this build has no DOS stub";
    return "";
}

std::string crlf(std::string_view text)
{
    std::string result;
    for (char c : text) {
        if (c == '\n')
            result += '\r';
        result += c;
    }
    return result;
}

namespace {

constexpr const char *nobody = "65534";

// Headless and silent; as fast as the host allows.
constexpr const char *config = "[sdl]\noutput=surface\n"
                               "[cpu]\ncycles=max\n"
                               "[mixer]\nnosound=true\n"
                               "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
                               "[sblaster]\nsbtype=none\n"
                               "[gus]\ngus=false\n"
                               "[midi]\nmpu401=none\n"
                               "[dos]\nxms=false\numb=false\n";

}  // namespace

Outcome run_dosbox(const fs::path &drive, const std::string &batch, bool as_nobody, bool with_ems)
{
    as_nobody = as_nobody && ::geteuid() == 0;
    // DOSBox's own settings live apart, so that the drive holds only what
    // the test and the run made.
    TempDir home;
    write_bytes(home / "dosbox.conf", std::string(config) + (with_ems ? "ems=true\n" : "ems=false\n"));
    write_bytes(drive / "RUN.BAT", crlf(batch));
    if (as_nobody) {
        fs::permissions(home.path(), fs::perms::all);
        fs::permissions(drive, fs::perms::all);
        for (const auto &entry : fs::recursive_directory_iterator(drive))
            if (entry.is_directory() && !entry.is_symlink())
                fs::permissions(entry.path(), fs::perms::all);
    }
    std::vector<std::string> args = {"-conf", (home / "dosbox.conf").string(),
                                     "-c",    "mount c " + drive.string(),
                                     "-c",    "c:",
                                     "-c",    "call RUN.BAT",
                                     "-c",    "exit"};
    fs::path program = dosbox_path();
    if (as_nobody) {
        args.insert(args.begin(), {"setpriv", std::string("--reuid=") + nobody,
                                   std::string("--regid=") + nobody, "--clear-groups",
                                   dosbox_path().string()});
        program = "/usr/bin/setpriv";
    } else {
        args.insert(args.begin(), "dosbox");
    }
    // Without the dummy video driver DOSBox waits for a display.
    const std::vector<std::string> env = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                          "HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    Outcome outcome = run({program, args, home.path(), env, std::nullopt});
    fs::remove(drive / "RUN.BAT");
    return outcome;
}

std::string run_and_record(const std::string &command)
{
    return "@ECHO OFF\n" + command +
           " > OUT.TXT\n"
           "IF ERRORLEVEL 1 GOTO FAILED\n"
           "ECHO 0 > STATUS.TXT\n"
           "GOTO END\n"
           ":FAILED\n"
           "ECHO 1 > STATUS.TXT\n"
           ":END\n";
}

}  // namespace qelpak::e2e
