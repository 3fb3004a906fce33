/*
 * Picks the stub an archive is built on, either one embedded in qelpak or a file the user names,
 * and prepares its image for the archive to follow. load_stub yields a Stub with its target,
 * codecs and walk settled; stub_for_archive then consumes it, patching offsets into the image and
 * extending it to where the archive starts. alignment_target supplies the offset that last step
 * may align to. Failures are thrown as Failure with text for the user, while doubts about a user's
 * stub go to stderr as warnings.
 */
#include "stub.hpp"

#include "../format/archive.hpp"
#include "../format/sfx_file.hpp"
#include "embedded_stubs.hpp"
#include "failure.hpp"
#include "input_file.hpp"
#include "text.hpp"

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>

namespace qelpak::tool {

namespace {

// The bytes of the stub carried for `target` that decodes `codec` (0: the
// store-only one): empty where this qelpak was built without it.
std::span<const char> carried_image(Target target, std::uint32_t codec)
{
    const std::string_view word = target_name(target);
    // The match below is on the whole mask, so codec 0 finds only a stub with no codec bits, and a
    // stub that decodes more than the codec asked for is passed over.
    const std::uint32_t codecs = codec == 0 ? 0 : QELPAK_CODEC_BIT(codec);
    for (const EmbeddedStub &stub : embedded_stubs())
        if (stub.system == word && stub.codecs == codecs)
            return {reinterpret_cast<const char *>(stub.bytes), stub.size};
    return {};
}

std::string with_article(const std::string &shown)
{
    // Only lower-case vowels count: "arm64 Linux stub" gets "an", "DOS stub" gets "a".
    const bool vowel = std::string_view("aeiou").find(shown[0]) != std::string_view::npos;
    return (vowel ? "an " : "a ") + shown;
}

// "the DOS stub", "the arm64 Linux stub that decodes zstd"
std::string stub_named(const format::System &system, std::uint32_t codec)
{
    const format::Codec *known = format::codec_of(codec);
    return std::string(system.stub_shown) + " stub" +
           (codec == 0 ? "" : " that decodes " + (known ? std::string(known->word) : "codec " + std::to_string(codec)));
}

// "this qelpak was built without the DOS stub (its compiler could not
// target DOS); use --stub with a DOS stub file"
std::vector<char> built_in_image(Target target, std::uint32_t codec)
{
    // Once this test passes, carried_image is known to be non-empty, so the copy at the end never
    // returns an empty image.
    if (const auto missing = stub_missing(target, codec)) {
        const format::System &system = *format::system_of(target);
        if (codec != 0 && !system.decoding_stub(codec))
            throw Failure(*missing);  // no file of any build would do
        const std::string named = stub_named(system, codec);
        // The 5 is the length of " stub". The cut lets "file" go in before the codec part: "arm64
        // Linux stub that decodes zstd" becomes "an arm64 Linux stub file that decodes zstd".
        const std::size_t stub_end = named.find(" stub") + 5;
        throw Failure(*missing + "; use --stub with " + with_article(named.substr(0, stub_end)) + " file" +
                      named.substr(stub_end));
    }
    const std::span<const char> image = carried_image(target, codec);
    return {image.begin(), image.end()};
}

}  // namespace

bool carries_stub(Target target, std::uint32_t codec) { return !carried_image(target, codec).empty(); }

// Returns nullopt when the stub is carried, else a message for the user. `target` must be one that
// system_of knows, since its result is dereferenced unchecked.
std::optional<std::string> stub_missing(Target target, std::uint32_t codec)
{
    if (carries_stub(target, codec))
        return std::nullopt;
    const format::System &system = *format::system_of(target);
    if (codec != 0 && !system.decoding_stub(codec))
        return "qelpak has no " + stub_named(system, codec);
    // decoding_stub cannot be null here: the case without one has returned above.
    const std::string_view why = codec == 0 ? system.missing : system.decoding_stub(codec)->missing;
    return "this qelpak was built without the " + stub_named(system, codec) + " (" + std::string(why) + ")";
}

std::vector<std::span<const char>> carried_stubs()
{
    std::vector<std::span<const char>> stubs;
    // An entry of size 0 counts as not carried, in step with carries_stub.
    for (const EmbeddedStub &stub : embedded_stubs())
        if (stub.size != 0)
            stubs.emplace_back(reinterpret_cast<const char *>(stub.bytes), stub.size);
    return stubs;
}

void warn_unless_genuine(const format::StubIdentity &identity)
{
    if (!identity.genuine())
        std::cerr << "qelpak: warning: " << format::not_genuine_text << '\n';
}

// With an override path `codec` plays no part; what the file decodes is read from its image into
// stub.codecs.
Stub load_stub(std::optional<Target> target, const std::optional<std::filesystem::path> &override_path,
               std::uint32_t codec)
{
    Stub stub;
    std::string origin = "built-in stub";
    if (override_path) {
        if (std::filesystem::is_directory(*override_path))
            throw Failure(override_path->string() + ": is a directory, not a stub");
        stub.image = read_small_file(*override_path, max_stub_size, "a stub");
        origin = override_path->string();
        // A stub of no known kind, or for a system qelpak makes no files
        // for, is taken as it is, for the target asked for.
        const format::Executable exe = format::read_executable(stub.image);
        const bool known = exe.kind != Target::unknown && exe.kind != Target::other;
        if (target && known && exe.kind != *target)
            throw Failure(origin + ": is a " + std::string(format::to_string(exe.kind)) +
                          " stub, not one for --target " + std::string(target_name(*target)));
        // A recognised file decides the target itself, even when none was asked for. Otherwise the
        // target asked for holds, or Linux by default.
        stub.target = known ? exe.kind : target.value_or(Target::linux_elf);
    } else {
        stub.target = target.value_or(Target::linux_elf);
        stub.image = built_in_image(stub.target, codec);
    }
    try {
        // Either call may reject the image with a FormatError, which is rethrown with the stub's
        // origin in front so the user sees which stub failed.
        stub.codecs = format::decoded_codecs(stub.image, format::data_offset_field(stub.image));
    } catch (const format::FormatError &e) {
        throw Failure(origin + ": " + e.what());
    }
    // Another stub is used as asked, but verify cannot vouch for what it
    // does; an earlier one of ours, by the walk it runs.
    if (override_path) {
        const format::StubIdentity identity = format::identify_stub(stub.image, carried_stubs());
        const format::StubWalk walk = format::stub_walk(identity.walk);
        // The walk is kept only for a genuine stub whose gap is all zero; otherwise it is 0. The
        // warnings below exclude one another, so at most one is printed.
        stub.walk = identity.genuine() && identity.gap_nonzero == 0 ? identity.walk : 0;
        if (!identity.genuine() || identity.gap_nonzero > 0)
            std::cerr << "qelpak: warning: " << origin
                      << " is not a stub qelpak made: 'qelpak verify' will not vouch for the "
                         "files made with it\n";
        else if (!walk.known())
            std::cerr << "qelpak: warning: " << origin << " is the stub of qelpak "
                      << printable(identity.made_by)
                      << ", whose extraction this qelpak does not model: 'qelpak verify' will fail "
                         "the files made with it\n";
        else if (!walk.subfolders)
            std::cerr << "qelpak: warning: " << origin << " is the stub of qelpak "
                      << printable(identity.made_by)
                      << ", which makes no subfolders: a file made with it that holds any stops "
                         "there, and 'qelpak verify' fails it\n";
    }
    return stub;
}

namespace {

constexpr std::uint64_t page_size = 4096;
// 1 MiB; a first content of exactly this size is still aligned.
constexpr std::uint64_t alignment_threshold = 1 << 20;

}  // namespace

// The result is the offset of the first content from the archive's start, to be passed to
// stub_for_archive as `align_at`; nullopt means no padding.
std::optional<std::uint64_t> alignment_target(Target target, std::uint64_t first_content_offset,
                                              std::uint64_t first_content_size)
{
    // The Linux stubs copy in the kernel; the DOS and Windows ones read and
    // write through a buffer, where alignment gains nothing.
    const format::System *system = format::system_of(target);
    if (!system || !system->kernel_copy || first_content_size < alignment_threshold)
        return std::nullopt;
    return first_content_offset;
}

std::string stub_shown(const std::optional<std::filesystem::path> &override_path)
{
    return override_path ? quoted(*override_path) : "the built-in stub";
}

bool has_extension(const Stub &stub)
{
    return format::has_extension(stub.image, format::data_offset_field(stub.image));
}

std::uint32_t extension_version(const Stub &stub)
{
    // Without an extension there is no version field to read, so this test must come first.
    if (!has_extension(stub))
        return 0;
    return static_cast<std::uint32_t>(format::read_little_endian(
        stub.image, format::data_offset_field(stub.image) + QELPAK_SIZE_FIELD + QELPAK_EXTENSION_VERSION_AT, 4));
}

std::vector<char> stub_for_archive(Stub stub, std::optional<std::uint64_t> align_at,
                                   std::uint64_t table_size)
{
    std::vector<char> &image = stub.image;
    const std::uint64_t table_at = image.size();
    std::uint64_t start = table_at + table_size;
    // Pads so that the first content, not the archive, falls on a page boundary. With an image of
    // 10000 bytes, a table of 500 and `align_at` 100, 10600 is 2408 past a page, so 1688 is added:
    // start is 12188 and the content lies at 12288, three pages in. The outer modulo turns a full
    // page of padding into none.
    if (align_at)
        start += (page_size - (start + *align_at) % page_size) % page_size;
    // Must precede the casts to 32 bits below; table_at is never above start, so this covers both.
    if (start > format::max_content_size)
        throw Failure(table_size > 0 ? "the entry table would end beyond a 32-bit data_offset"
                                     : "stub too large for a 32-bit data_offset");
    const std::size_t field = format::data_offset_field(image);
    format::patch_data_offset(image, static_cast<std::uint32_t>(start));
    if (table_size > 0)
        format::patch_extension_slot(image, field, QELPAK_EXTENSION_TABLE_AT,
                                     static_cast<std::uint32_t>(table_at));
    // Room for the table and the padding, all zero; the table's entries are not written here.
    image.resize(start, '\0');
    // `image` is a reference into the by-value parameter, so without the move the whole image
    // would be copied.
    return std::move(image);
}

}  // namespace qelpak::tool
