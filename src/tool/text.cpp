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

namespace {

// `text` as Shown_Sequence shows it, the stub's rule, with `kept` passed
// through as it is.
std::string shown(std::string_view text, char kept)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto left = static_cast<unsigned>(std::min<std::size_t>(text.size() - at, 4));
        const int n = text[at] == kept ? 1 : Shown_Sequence(text.data() + at, left);
        if (n > 0)
            result.append(text.substr(at, static_cast<std::size_t>(n)));
        else
            result.push_back('?');
        at += static_cast<std::size_t>(n > 0 ? n : -n);
    }
    return result;
}

}  // namespace

std::string printable(std::string_view name) { return shown(name, '\0'); }

std::string printable_lines(std::string_view message) { return shown(message, '\n'); }

bool is_utf8(std::string_view bytes)
{
    return Is_Valid_Utf8(bytes.data(), static_cast<unsigned>(bytes.size())) != 0;
}

}  // namespace qelpak::tool
