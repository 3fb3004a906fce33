#include "dos_names.hpp"

#include <algorithm>
#include <iterator>

namespace qelpak::format {

namespace {

constexpr std::string_view allowed_punctuation = "!#$%&'()-@^_`{}~";

constexpr std::string_view device_names[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "CLOCK$", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
    "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8",
    "LPT9",
};

bool allowed_in_name(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           allowed_punctuation.find(c) != std::string_view::npos;
}

}  // namespace

std::string dos_upper_case(std::string_view name)
{
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return upper;
}

std::string dos_short_name(std::string_view component)
{
    const std::size_t dot = component.find('.');
    std::string kept = dos_upper_case(component.substr(0, std::min<std::size_t>(dot, 8)));
    if (dot != std::string_view::npos) {
        const std::string_view rest = component.substr(dot + 1);
        const std::string_view extension = rest.substr(0, std::min<std::size_t>(rest.find('.'), 3));
        if (!extension.empty())
            kept += "." + dos_upper_case(extension);
    }
    return kept;
}

std::optional<std::string> dos_name_problem(std::string_view component)
{
    if (component.empty())
        return "an empty name";
    if (component == "." || component == "..")
        return "'" + std::string(component) + "' is no file name";
    for (char c : component)
        if (c != '.' && !allowed_in_name(c)) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x80)
                return "a byte above 127, which shows differently in each DOS code page";
            if (c == ' ')
                return "a space";
            if (byte < 0x20 || byte == 0x7F)
                return "a control character";
            return std::string("the character '") + c + "'";
        }
    const std::size_t dot = component.find('.');
    const std::string_view base = component.substr(0, dot);
    const std::string_view extension =
        dot == std::string_view::npos ? std::string_view() : component.substr(dot + 1);
    if (base.empty())
        return "nothing before the dot";
    if (base.size() > 8)
        return "more than 8 characters before the extension";
    if (dot != std::string_view::npos && extension.empty())
        return "an empty extension after the dot";
    if (extension.find('.') != std::string_view::npos)
        return "more than one dot";
    if (extension.size() > 3)
        return "an extension of more than 3 characters";
    const std::string device = dos_upper_case(base);
    if (std::find(std::begin(device_names), std::end(device_names), device) != std::end(device_names))
        return "'" + device + "' is a DOS device, which DOS would open instead of a file";
    return std::nullopt;
}

std::string dos_misread(std::string_view component)
{
    if (component.find(' ') != std::string_view::npos) {
        std::string made(component);
        std::erase(made, ' ');
        return "a space, which DOS drops: it would make '" + made + "'";
    }
    for (char c : component)
        if (std::string_view(":|\"<>+,;=[]*?").find(c) != std::string_view::npos)
            return std::string("the character '") + c +
                   "', which DOS takes for a separator, a redirection or a wildcard";
    return "a second dot, which DOS takes for no part of a name";
}

std::optional<std::string> dos_path_problem(std::string_view path)
{
    for (std::size_t at = 0;;) {
        const std::size_t end = path.find_first_of("\\/", at);
        const std::string_view component =
            path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (auto why = dos_name_problem(component))
            return "'" + std::string(component) + "': " + *why;
        if (end == std::string_view::npos)
            return std::nullopt;
        at = end + 1;
    }
}

std::string dos_short_path(std::string_view name)
{
    std::string path;
    for (std::size_t at = 0;;) {
        const std::size_t end = name.find_first_of("\\/", at);
        path += dos_short_name(name.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos)
            return path;
        path += name[end];
        at = end + 1;
    }
}

std::optional<std::string> dos_path_length_problem(std::string_view name)
{
    const std::string kept = dos_short_path(name);
    if (1 + kept.size() <= dos_path_limit)
        return std::nullopt;
    return "its path from the root directory, '\\" + kept + "', has " + std::to_string(1 + kept.size()) +
           " bytes, over DOS's limit of " + std::to_string(dos_path_limit) +
           ": no run makes it (and a run from a deeper directory has less room)";
}

}  // namespace qelpak::format
