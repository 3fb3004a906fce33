#include "systems.hpp"

namespace qelpak::format {

namespace {

// "a, b, c or d", each word followed by its note.
std::string listed(bool notes)
{
    std::string text;
    for (std::size_t k = 0; k < std::size(systems); ++k) {
        text += k == 0 ? "" : k + 1 == std::size(systems) ? " or " : ", ";
        text += systems[k].word;
        if (notes)
            text += systems[k].help_note;
    }
    return text;
}

}  // namespace

const System *system_of(StubKind kind)
{
    for (const System &system : systems)
        if (system.kind == kind)
            return &system;
    return nullptr;
}

std::string_view to_string(StubKind kind)
{
    if (const System *system = system_of(kind))
        return system->shown;
    return kind == StubKind::other ? "another system" : "unknown";
}

std::string_view target_name(StubKind target)
{
    const System *system = system_of(target);
    return (system ? *system : systems[0]).word;
}

std::optional<StubKind> target_named(std::string_view name)
{
    for (const System &system : systems)
        if (system.word == name)
            return system.kind;
    return std::nullopt;
}

std::string target_names() { return listed(false); }

std::string target_help() { return listed(true); }

}  // namespace qelpak::format
