// Running DOS programs for the tests: DOSBox, headless, with a host folder
// as drive C:.
#pragma once

#include "support.hpp"

#include <string>
#include <string_view>

namespace qelpak::e2e {

// The built DOS stub, and DOSBox; empty paths where there is none.
fs::path dos_stub_path();
fs::path dosbox_path();

// Why the DOS tests cannot run here, or an empty string.
std::string dos_unavailable();

// `text` with every "\n" as CR LF, as DOS writes text.
std::string crlf(std::string_view text);

// Runs the DOS commands `batch` (lines ending in "\n") as C:\RUN.BAT, with
// `drive` as C:, and ends DOSBox.  With `as_nobody` (when run as root)
// DOSBox runs as an unprivileged user, so that the host's permissions hold
// as they do for a user: DOSBox run as root writes through read-only
// files.  `drive` and its folders are opened to that user first.  With
// `with_ems` DOSBox offers expanded memory, as it does by default, and with
// it the driver's device EMMXXXX0, a name that opens it in any directory.
Outcome run_dosbox(const fs::path &drive, const std::string &batch, bool as_nobody = false,
                   bool with_ems = false);

// The lines of a batch file that runs `command`, with its output
// redirected to OUT.TXT and its exit status written to STATUS.TXT ("0" or
// "1" and CR LF), both in the current directory.
std::string run_and_record(const std::string &command);

}  // namespace qelpak::e2e
