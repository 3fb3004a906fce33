#pragma once

#include "../format/archive.hpp"
#include "../format/stub_identity.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qelpak::tool {

// The systems a self-extracting file can be made for (format::systems).
using Target = format::StubKind;
using format::target_name;
using format::target_named;
// Whether this qelpak carries a stub for `target`: with `codec` 0 its
// store-only stub, else the one that decodes `codec` (QELPAK_CODEC_*).
bool carries_stub(Target target, std::uint32_t codec = 0);

// Why this qelpak carries no such stub, with what to install (the row's
// words: "it is linked with zstd's static library for arm64: apt-get
// install libzstd-dev:arm64, then build qelpak again"), or that the
// system has none that decodes `codec`; nullopt where it carries it.
std::optional<std::string> stub_missing(Target target, std::uint32_t codec = 0);

// The extractor image that self-extracting files start with: the one built
// into qelpak for `target` (Linux where none is asked for), or a file given
// with --stub, which must then be for `target` where one is asked for.
// Checked to hold the data_offset marker exactly once.
struct Stub {
    std::vector<char> image;
    Target target = Target::linux_elf;
    // The walk it runs (format::StubWalk): the current one for a built-in
    // stub, 0 for a --stub file that is not one qelpak made.
    int walk = format::current_walk;
    // What it decodes, as its extension says (format::decoded_codecs): a
    // mask of QELPAK_CODEC_BIT, 0 for a store-only stub.
    std::uint32_t codecs = 0;
    bool decodes(std::uint32_t codec) const { return (codecs & QELPAK_CODEC_BIT(codec)) != 0; }
};
// With `codec` 0 the built-in store-only stub, else the built-in one that
// decodes `codec`; failing, with what to install, where this qelpak lacks
// it.  A --stub file is taken whatever `codec` is: its `codecs` tell what
// it decodes.
Stub load_stub(std::optional<Target> target, const std::optional<std::filesystem::path> &override_path,
               std::uint32_t codec = 0);

// The stub as messages name it: the --stub file, quoted, or the built-in one.
std::string stub_shown(const std::optional<std::filesystem::path> &override_path);

// Whether `stub` carries the record extension, and so can point at an
// entry table: a stub made before tables has none.
bool has_extension(const Stub &stub);

// The version of `stub`'s record extension: 1 reads only version 1 entry
// tables, 2 also version 2; 0 without an extension.
std::uint32_t extension_version(const Stub &stub);

// The first bytes of a self-extracting file: the stub's image, then
// `table_size` bytes for the entry table (zero here, filled in once the
// contents have been read; the image's table slot points at them), then as
// many zero bytes as put the archive's byte `align_at` on a page boundary
// (none when nullopt), with data_offset patched to where the archive
// begins.  The table lies where a reader of the archive alone never looks.
// The Linux extractor moves content in the kernel, and that copy runs
// fastest from a page-aligned source.  A `table_size` needs a stub with
// the extension.
std::vector<char> stub_for_archive(Stub stub, std::optional<std::uint64_t> align_at = std::nullopt,
                                   std::uint64_t table_size = 0);

// Where create and attach align: the first entry's content, when it is
// large enough that a few KiB of padding are worth it and the stub's
// system copies in the kernel.
std::optional<std::uint64_t> alignment_target(Target target, std::uint64_t first_content_offset,
                                              std::uint64_t first_content_size);

// The most a --stub file may hold: far more than any stub needs, and
// little enough to read whole.
inline constexpr std::uint64_t max_stub_size = 4 << 20;
// The stub images this qelpak carries, store-only and decoding (each but
// the Linux store-only one where it was built).
std::vector<std::span<const char>> carried_stubs();

// For list and extract, which read such a file all the same: the warning on
// stderr when its stub (`identity`, OpenedFile::identity()) is not one
// qelpak made.
void warn_unless_genuine(const format::StubIdentity &identity);

}  // namespace qelpak::tool
