// Running a program of some system for the tests, under that system's
// loader: this host's kernel, qemu-user (the Linux of another processor,
// called by its path: binfmt need not be registered for it), Wine (its
// 64-bit loader, headless, with a prefix of its own made once per build)
// or DOSBox (headless, with a host folder as drive C:).  Every loader gives
// the same Outcome: the program's own output, exit status and end.
#pragma once

#include "support.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelpak::e2e {

enum class LoaderKind { native, qemu, wine, dosbox };

struct Loader {
    // As the tests name the system: "linux" (this host's), "arm64",
    // "i386", "armhf", "windows", "dos"; a system's stub that decodes
    // blocks adds its codec: "linux-zstd", "arm64-zstd", "windows-deflate".
    std::string system;
    LoaderKind kind = LoaderKind::native;
    // The build's stub for the system; empty where it has none.
    fs::path stub;
    // The loader's program; empty for this host's, and where it is missing.
    fs::path program;
    // The loader's name and what to install for it, for messages.
    std::string program_name;
    std::string install;
    // The codec its stub decodes ("zstd", "lzma2"); empty for the store-only stub.
    std::string decodes = "";
    // Standard output and error end lines in CR LF.
    bool crlf_text() const { return kind == LoaderKind::wine || kind == LoaderKind::dosbox; }
};

// The loader of `system`; throws std::invalid_argument for a system the
// tests do not know.
const Loader &loader(const std::string &system);

// Why the system's stub cannot be run here, or an empty string.  Under
// qemu, looked at once by running the stub with --version.
std::string unavailable(const Loader &loader);

// A program to start: the file `file` in `cwd`, started from there as its
// user types it ("./file" on Linux, "file" on Windows and DOS, which is
// also what it gets as its own name), with `args`.
struct Launch {
    fs::path cwd;
    std::string file;
    std::vector<std::string> args = {};
    // RLIMIT_FSIZE: this host's kernel and qemu only.
    std::optional<rlim_t> file_size_limit = std::nullopt;
    // DOSBox only: run_dosbox's `as_nobody`.
    bool as_nobody = false;
};

// Runs `launch` under `loader` and waits for it.  Under DOSBox `cwd` is a
// folder of drive C:, which is its parent; the run's standard output is
// what it wrote to a file, its standard error is empty (DOS shows it on
// the console) and its status 0 or 1, as much as ERRORLEVEL tells.  Throws
// std::runtime_error where the loader itself fails.
Outcome run_program(const Loader &loader, const Launch &launch);

// The command run_program runs, to change before running it (standard
// output elsewhere, say); not for DOSBox, which runs a batch file.
Command program_command(const Loader &loader, const Launch &launch);

// `text` with every "\n" as CR LF, as DOS and Windows write text.
std::string crlf(std::string_view text);

// `out` with each CR LF as "\n"; empty `why` when every "\n" of `out` came
// with its CR, otherwise what is wrong.
std::string strip_crlf(std::string_view out, std::string &why);

// DOS: the build's stub (empty where there is none), and why DOS programs
// cannot run here.
inline fs::path dos_stub_path() { return loader("dos").stub; }
inline std::string dos_unavailable() { return unavailable(loader("dos")); }

// Runs the DOS commands `batch` (lines ending in "\n") as C:\RUN.BAT, with
// `drive` as C:, and ends DOSBox.  With `as_nobody` (when run as root)
// DOSBox runs as an unprivileged user, so that the host's permissions hold
// as they do for a user: DOSBox run as root writes through read-only
// files.  `drive` and its folders are opened to that user first.  With
// `with_ems` DOSBox offers expanded memory, as it does by default, and with
// it the driver's device EMMXXXX0, a name that opens it in any directory.
// The outcome is DOSBox's.
Outcome run_dosbox(const fs::path &drive, const std::string &batch, bool as_nobody = false,
                   bool with_ems = false);

// The lines of a batch file that runs `command`, with its output
// redirected to OUT.TXT and its exit status written to STATUS.TXT ("0" or
// "1" and CR LF), both in the current directory.
std::string run_and_record(const std::string &command);

// Windows: the build's stub (empty where there is none), and why Windows
// programs cannot run here.
inline fs::path windows_stub_path() { return loader("windows").stub; }
inline std::string windows_unavailable() { return unavailable(loader("windows")); }

// Runs the Windows program `exe` with `args` (after its own name, which is
// the file's name) in `cwd`, under Wine with the build's prefix, made
// first where it is missing.  The status is the program's own.
// `while_running` is Command::while_running.
Outcome run_wine(const fs::path &exe, const std::vector<std::string> &args, const fs::path &cwd,
                 std::function<void(pid_t)> while_running = {});

// The command run_wine runs, to change before running it.
Command wine_command(const fs::path &exe, const std::vector<std::string> &args, const fs::path &cwd);

}  // namespace qelpak::e2e
