#include "text.hpp"

#include "../format/names.h"

namespace qelpak::tool {

std::size_t utf8_sequence(std::string_view s, std::size_t at)
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
    const unsigned char lead = b(0);
    std::size_t length;
    unsigned low = 0x80, high = 0xBF;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;  // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else
        return 0;
    if (at + length > s.size())
        return 0;
    if (b(1) < low || b(1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (b(k) < 0x80 || b(k) > 0xBF)
            return 0;
    return length;
}

bool lies_within(const std::filesystem::path &path, const std::filesystem::path &directory)
{
    auto p = path.begin();
    for (auto d = directory.begin(); d != directory.end(); ++d, ++p)
        if (p == path.end() || *p != *d)
            return false;
    return p != path.end();
}

std::string plural_text(unsigned long long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string quoted(const std::filesystem::path &path) { return "'" + printable(path.string()) + "'"; }

std::string printable(std::string_view name)
{
    // The stub shows names the same way: one rule for every listing.
    std::string text(name);
    for (char &c : text)
        c = Shown_Character(c);
    return text;
}

std::string printable_lines(std::string_view message)
{
    std::string text(message);
    for (char &c : text)
        if (c != '\n')
            c = Shown_Character(c);
    return text;
}

bool is_utf8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8_sequence(bytes, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

}  // namespace qelpak::tool
