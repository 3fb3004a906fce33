#include "windows_names.hpp"

#include "names.h"

#include <cstdint>

namespace qelpak::format {

namespace {

constexpr std::size_t ntfs_name_limit = 255;  // UTF-16 units

// The code point at `at` of valid UTF-8 and its length in bytes; a byte
// that starts no valid sequence is taken alone, as itself.
std::uint32_t decode(std::string_view text, std::size_t at, std::size_t &length)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length == 1 || at + length > text.size() ||
        !Is_Valid_Utf8(text.data() + at, static_cast<unsigned>(length))) {
        length = 1;
        return lead;
    }
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        code = code << 6 | (byte(k) & 0x3F);
    return code;
}

void encode(std::uint32_t code, std::string &out)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | code >> 6));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | code >> 12));
        out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | code >> 18));
        out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::uint32_t upper(std::uint32_t c)
{
    if (c >= 'a' && c <= 'z')
        return c - 0x20;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)  // Latin-1
        return c - 0x20;
    if (c == 0xFF)
        return 0x178;
    // Latin Extended-A: pairs, the capital first; from U+0139 to U+0148 and
    // from U+0179 to U+017E the capital is odd.
    if ((c >= 0x100 && c <= 0x137 && c != 0x131) || (c >= 0x14A && c <= 0x177))
        return c & ~1u;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return c % 2 == 0 ? c - 1 : c;
    if (c == 0x3C2)  // final sigma
        return 0x3A3;
    if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB))  // Greek
        return c - 0x20;
    if (c >= 0x430 && c <= 0x44F)  // Cyrillic
        return c - 0x20;
    if (c >= 0x450 && c <= 0x45F)
        return c - 0x50;
    return c;
}

std::size_t utf16_units(std::string_view text)
{
    std::size_t units = 0;
    for (std::size_t at = 0, length = 0; at < text.size(); at += length)
        units += decode(text, at, length) >= 0x10000 ? 2 : 1;
    return units;
}

}  // namespace

std::string windows_fold(std::string_view name)
{
    std::string folded;
    folded.reserve(name.size());
    for (std::size_t at = 0, length = 0; at < name.size(); at += length) {
        const std::uint32_t code = decode(name, at, length);
        if (length == 1 && code >= 0x80)
            folded.push_back(name[at]);  // a stray byte, kept
        else
            encode(upper(code), folded);
    }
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
