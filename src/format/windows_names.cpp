#include "windows_names.hpp"

#include "names.h"

namespace qelpak::format {

namespace {

constexpr std::size_t ntfs_name_limit = 255;  // UTF-16 units

// A character of four bytes is beyond U+FFFF: two UTF-16 units.  A byte
// that starts no valid sequence counts as one.
std::size_t utf16_units(std::string_view text)
{
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned length =
            Utf8_Sequence_Length(text.data() + at, static_cast<unsigned>(text.size() - at));
        units += length == 4 ? 2 : 1;
        at += length ? length : 1;
    }
    return units;
}

}  // namespace

std::string windows_fold(std::string_view name)
{
    std::string folded(name);
    for (std::size_t at = 0; at < folded.size();)
        at += Windows_Fold_Character(folded.data() + at, static_cast<unsigned>(folded.size() - at));
    return folded;
}

std::optional<std::string> windows_name_problem(std::string_view component)
{
    const auto length = static_cast<unsigned>(component.size());
    if (component.empty())
        return "an empty name";
    if (!Is_Valid_Utf8(component.data(), length))
        return "it is not valid UTF-8, which Windows's wide-character names cannot hold";
    for (char c : component)
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
            return std::string("the character '") + c + "', which Windows reserves" +
                   (c == ':' ? " (it would name an alternate data stream)" : "");
    if (component.back() == '.' || component.back() == ' ')
        return std::string("it ends in ") + (component.back() == '.' ? "a dot" : "a space") +
               ", which Windows drops";
    if (Is_Dos_Device_Name(component.data(), length) ||
        Is_Windows_Unsafe_Component(component.data(), length)) {
        const std::string base(component.substr(0, component.find('.')));
        return "'" + base + "' is a device name, which Windows would open in place of a file";
    }
    if (const std::size_t units = utf16_units(component); units > ntfs_name_limit)
        return std::to_string(units) + " UTF-16 units, over NTFS's limit of " +
               std::to_string(ntfs_name_limit) + " for a name";
    return std::nullopt;
}

}  // namespace qelpak::format
