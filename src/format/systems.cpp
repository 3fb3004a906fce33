/*
 * Looks up rows of the constant tables `systems` and `codecs` by linear scan, and builds the lists
 * of words for messages and help from the same rows. A lookup without a match gives null or
 * nullopt, while the functions that return text fall back to a word of their own.
 */
#include "systems.hpp"

namespace qelpak::format {

namespace {

// "a, b, c or d", each word followed by its note.
std::string listed(bool notes)
{
    std::string text;
    for (std::size_t k = 0; k < std::size(systems); ++k) {
        // Nothing goes before the first word and " or " before the last, so three words give "a, b
        // or c".
        text += k == 0 ? "" : k + 1 == std::size(systems) ? " or " : ", ";
        text += systems[k].word;
        if (notes)
            text += systems[k].help_note;
    }
    return text;
}

}  // namespace

const Codec *codec_of(std::uint32_t number)
{
    for (const Codec &codec : codecs)
        if (codec.number == number)
            return &codec;
    return nullptr;
}

const Codec *codec_named(std::string_view word)
{
    for (const Codec &codec : codecs)
        if (codec.word == word)
            return &codec;
    return nullptr;
}

std::string codec_words(std::uint32_t mask)
{
    std::string text;
    // Goes by bit number, so the order does not depend on how the rows of `codecs` are arranged.
    for (std::uint32_t number = 0; number < 32; ++number) {
        if (!(mask & QELPAK_CODEC_BIT(number)))
            continue;
        text += text.empty() ? "" : " ";
        const Codec *codec = codec_of(number);
        text += codec ? std::string(codec->word) : "codec " + std::to_string(number);
    }
    return text;
}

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
    // Kinds without a row take the first one, so the linux row has to stay first in `systems`.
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
