// What Windows accepts as a file or directory name, for the builder of a
// Windows self-extracting file, which refuses up front what the Windows
// stub would refuse or what Windows would change: the stub decides by the
// same rules (names.h, QELPAK_RULES_WINDOWS_HOST), and these say why.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelpak::format {

// Why Windows cannot hold `component` (one level of a path, no separator)
// as it stands; nullopt when it can.  Checked: valid UTF-8, none of the
// reserved characters <>:"|?*, no trailing dot or space (Windows drops
// them), no device name (CON, aux.c, COM1, COM0, CONIN$ ...), and at most 255
// UTF-16 units, NTFS's limit for a name.
std::optional<std::string> windows_name_problem(std::string_view component);

// `name` as Windows compares names, which ignores case: letters upper-cased,
// ASCII and those of Latin-1, Latin Extended-A, Greek and Cyrillic (the
// ranges where NTFS's table maps a small letter to one capital).  Bytes
// that are not valid UTF-8 stay as they are.
std::string windows_fold(std::string_view name);

}  // namespace qelpak::format
