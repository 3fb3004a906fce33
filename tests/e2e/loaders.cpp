#include "loaders.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace qelpak::e2e {

namespace {

// The build's stubs and loaders, as the build found them (an empty path
// where it found none).
const std::vector<Loader> &loaders()
{
    static const std::vector<Loader> all = {
        {"linux", LoaderKind::native, QELPAK_E2E_SFX, "", "", ""},
        {"arm64", LoaderKind::qemu, QELPAK_E2E_ARM64_STUB, QELPAK_E2E_ARM64_EMULATOR,
         QELPAK_E2E_ARM64_EMULATOR_NAME, "apt-get install qemu-user-static"},
        {"i386", LoaderKind::qemu, QELPAK_E2E_I386_STUB, QELPAK_E2E_I386_EMULATOR,
         QELPAK_E2E_I386_EMULATOR_NAME, "apt-get install qemu-user-static"},
        {"armhf", LoaderKind::qemu, QELPAK_E2E_ARMHF_STUB, QELPAK_E2E_ARMHF_EMULATOR,
         QELPAK_E2E_ARMHF_EMULATOR_NAME, "apt-get install qemu-user-static"},
        {"windows", LoaderKind::wine, QELPAK_E2E_WINDOWS_STUB, QELPAK_E2E_WINE, "wine",
         "apt-get install wine wine64"},
        {"windows-deflate", LoaderKind::wine, QELPAK_E2E_WINDOWS_DEFLATE_STUB, QELPAK_E2E_WINE, "wine",
         "apt-get install wine wine64", "deflate"},
        {"dos", LoaderKind::dosbox, QELPAK_E2E_DOS_STUB, QELPAK_E2E_DOSBOX, "dosbox",
         "apt-get install dosbox"},
        // The stubs that decode zstd, under the loaders of their processors.
        {"linux-zstd", LoaderKind::native, QELPAK_E2E_LINUX_ZSTD_STUB, "", "", "", "zstd"},
        {"arm64-zstd", LoaderKind::qemu, QELPAK_E2E_ARM64_ZSTD_STUB, QELPAK_E2E_ARM64_EMULATOR,
         QELPAK_E2E_ARM64_EMULATOR_NAME, "apt-get install qemu-user-static", "zstd"},
        {"i386-zstd", LoaderKind::qemu, QELPAK_E2E_I386_ZSTD_STUB, QELPAK_E2E_I386_EMULATOR,
         QELPAK_E2E_I386_EMULATOR_NAME, "apt-get install qemu-user-static", "zstd"},
        {"armhf-zstd", LoaderKind::qemu, QELPAK_E2E_ARMHF_ZSTD_STUB, QELPAK_E2E_ARMHF_EMULATOR,
         QELPAK_E2E_ARMHF_EMULATOR_NAME, "apt-get install qemu-user-static", "zstd"},
        // And those that decode LZMA2.
        {"linux-lzma2", LoaderKind::native, QELPAK_E2E_LINUX_LZMA2_STUB, "", "", "", "lzma2"},
        {"arm64-lzma2", LoaderKind::qemu, QELPAK_E2E_ARM64_LZMA2_STUB, QELPAK_E2E_ARM64_EMULATOR,
         QELPAK_E2E_ARM64_EMULATOR_NAME, "apt-get install qemu-user-static", "lzma2"},
        {"i386-lzma2", LoaderKind::qemu, QELPAK_E2E_I386_LZMA2_STUB, QELPAK_E2E_I386_EMULATOR,
         QELPAK_E2E_I386_EMULATOR_NAME, "apt-get install qemu-user-static", "lzma2"},
        {"armhf-lzma2", LoaderKind::qemu, QELPAK_E2E_ARMHF_LZMA2_STUB, QELPAK_E2E_ARMHF_EMULATOR,
         QELPAK_E2E_ARMHF_EMULATOR_NAME, "apt-get install qemu-user-static", "lzma2"},
    };
    return all;
}

// Whether the stub runs at all under qemu: a processor qemu lacks, or a
// stub built wrongly, fails here once instead of in every test.
std::string qemu_runs(const Loader &loader)
{
    TempDir work;
    const Outcome outcome =
        run(program_command(loader, {work.path(), loader.stub.string(), {"--version"}}));
    if (!outcome.exited || outcome.status != 0)
        return "the " + loader.system + " stub does not run here (" + describe(outcome) +
               "): " + outcome.err;
    return "";
}

}  // namespace

const Loader &loader(const std::string &system)
{
    for (const Loader &known : loaders())
        if (known.system == system)
            return known;
    throw std::invalid_argument("no loader for the system " + system);
}

std::string unavailable(const Loader &loader)
{
    switch (loader.kind) {
    case LoaderKind::native:
        // The store-only stub is always built; the one that decodes, where
        // its codec's library is installed.
        if (loader.stub.empty())
            return "this build has no " + loader.system + " stub (apt-get install lib" + loader.decodes +
                   "-dev)";
        return "";
    case LoaderKind::qemu: {
        if (loader.stub.empty())
            return "this build has no " + loader.system + " Linux stub";
        if (loader.program.empty())
            return loader.program_name + " is not installed (" + loader.install + ")";
        static std::mutex lock;
        static std::map<std::string, std::string> looked_at;
        const std::lock_guard<std::mutex> held(lock);
        if (!looked_at.count(loader.system))
            looked_at[loader.system] = qemu_runs(loader);
        return looked_at[loader.system];
    }
    case LoaderKind::wine:
        if (loader.program.empty())
            return "wine is not installed (" + loader.install + ")";
        if (loader.stub.empty() && !loader.decodes.empty())
            return "this build has no Windows stub that decodes " + loader.decodes +
                   " (apt-get install libz-mingw-w64-dev)";
        if (loader.stub.empty())
            return "this build has no Windows stub (apt-get install g++-mingw-w64-x86-64)";
        return "";
    case LoaderKind::dosbox:
        if (loader.program.empty())
            return "dosbox is not installed (" + loader.install + ")";
        if (loader.stub.empty())
            return "this build has no DOS stub";
        return "";
    }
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

// DOSBox.

namespace {

constexpr const char *nobody = "65534";

// Headless and silent; as fast as the host allows.
constexpr const char *dosbox_config = "[sdl]\noutput=surface\n"
                                      "[cpu]\ncycles=max\n"
                                      "[mixer]\nnosound=true\n"
                                      "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
                                      "[sblaster]\nsbtype=none\n"
                                      "[gus]\ngus=false\n"
                                      "[midi]\nmpu401=none\n"
                                      "[dos]\nxms=false\numb=false\n";

// The program's outcome as the batch file of run_and_record left it in
// `dir`, its files removed.
Outcome recorded_outcome(const Outcome &dosbox, const fs::path &dir)
{
    if (!dosbox.exited || dosbox.timed_out || dosbox.status != 0)
        throw std::runtime_error("DOSBox: " + describe(dosbox) + "\n" + dosbox.err);
    if (!fs::exists(dir / "STATUS.TXT"))
        throw std::runtime_error("the batch file did not finish");
    const std::string status = read_bytes(dir / "STATUS.TXT");
    if (status != "0\r\n" && status != "1\r\n")
        throw std::runtime_error("the batch file recorded the status " + printable(status));
    Outcome outcome;
    outcome.exited = true;
    outcome.status = status == "1\r\n" ? 1 : 0;
    outcome.out = read_bytes(dir / "OUT.TXT");
    fs::remove(dir / "STATUS.TXT");
    fs::remove(dir / "OUT.TXT");
    return outcome;
}

}  // namespace

Outcome run_dosbox(const fs::path &drive, const std::string &batch, bool as_nobody, bool with_ems)
{
    const fs::path dosbox = loader("dos").program;
    as_nobody = as_nobody && ::geteuid() == 0;
    // DOSBox's own settings live apart, so that the drive holds only what
    // the test and the run made.
    TempDir home;
    write_bytes(home / "dosbox.conf",
                std::string(dosbox_config) + (with_ems ? "ems=true\n" : "ems=false\n"));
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
    fs::path program = dosbox;
    if (as_nobody) {
        args.insert(args.begin(), {"setpriv", std::string("--reuid=") + nobody,
                                   std::string("--regid=") + nobody, "--clear-groups",
                                   dosbox.string()});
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

// Wine.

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
        boot_command.program = loader("windows").program;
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
    command.program = loader("windows").program;
    command.args = argv;
    command.cwd = cwd;
    command.env = wine_environment();
    return command;
}

// Wine on a loaded machine now and then ends a program before it has run,
// with nothing on either stream and a failing status of its own; no stub
// fails without a word on one of them, so such a run is tried again, at
// most twice.
static Outcome run_under_wine(const Command &command)
{
    Outcome outcome = run(command);
    for (int tries = 0; tries < 2 && outcome.exited && !outcome.timed_out && outcome.status != 0 &&
                        outcome.out.empty() && outcome.err.empty();
         ++tries)
        outcome = run(command);
    return outcome;
}

Outcome run_wine(const fs::path &exe, const std::vector<std::string> &args, const fs::path &cwd,
                 std::function<void(pid_t)> while_running)
{
    Command command = wine_command(exe, args, cwd);
    command.while_running = std::move(while_running);
    return run_under_wine(command);
}

// Any loader.

Command program_command(const Loader &loader, const Launch &launch)
{
    // A path as typed: a bare name would be looked up in PATH.
    const std::string typed =
        launch.file.find('/') == std::string::npos ? "./" + launch.file : launch.file;
    switch (loader.kind) {
    case LoaderKind::native: {
        std::vector<std::string> argv = {typed};
        argv.insert(argv.end(), launch.args.begin(), launch.args.end());
        return {launch.cwd / launch.file, argv, launch.cwd, std::nullopt, launch.file_size_limit};
    }
    case LoaderKind::qemu: {
        // On qemu's most capable processor model.
        std::vector<std::string> argv = {loader.program.filename().string(), "-cpu", "max", typed};
        argv.insert(argv.end(), launch.args.begin(), launch.args.end());
        return {loader.program, argv, launch.cwd, std::nullopt, launch.file_size_limit};
    }
    case LoaderKind::wine:
        return wine_command(launch.cwd / launch.file, launch.args, launch.cwd);
    case LoaderKind::dosbox:
        break;
    }
    throw std::invalid_argument("DOSBox runs a batch file, not a command");
}

Outcome run_program(const Loader &loader, const Launch &launch)
{
    if (loader.kind == LoaderKind::wine)
        return run_under_wine(program_command(loader, launch));
    if (loader.kind != LoaderKind::dosbox)
        return run(program_command(loader, launch));
    std::string command = launch.file;
    for (const std::string &arg : launch.args)
        command += " " + arg;
    const Outcome dosbox =
        run_dosbox(launch.cwd.parent_path(),
                   "CD " + launch.cwd.filename().string() + "\n" + run_and_record(command),
                   launch.as_nobody);
    return recorded_outcome(dosbox, launch.cwd);
}

}  // namespace qelpak::e2e
