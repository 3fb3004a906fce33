#include "text.hpp"

#include "../format/names.h"

#include <algorithm>

namespace qelpak::tool {

std::size_t utf8_sequence(std::string_view s, std::size_t at)
{
    return Utf8_Sequence_Length(s.data() + at, static_cast<unsigned>(std::min<std::size_t>(s.size() - at, 4)));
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
    return Is_Valid_Utf8(bytes.data(), static_cast<unsigned>(bytes.size())) != 0;
}

}  // namespace qelpak::tool
