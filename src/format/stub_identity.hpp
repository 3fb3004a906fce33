// Whether the program at the front of a self-extracting file is a stub that
// qelpak made: only then does `verify`, which simulates our extractor, tell
// what running the file does.
//
// A stub is identified by its image with the data_offset field set back to
// QELPAK_UNPATCHED_OFFSET, the bytes as the build wrote them.  It is genuine
// when those bytes are the same as one of the stubs this qelpak carries, or
// when their SHA-256 digest is listed in stub_digests.txt (the stubs of every
// release).  The bytes between the image and the archive are not part of
// the image; qelpak writes zero bytes there, and the identity counts any
// other.
#pragma once

#include "sfx_file.hpp"

#include <cstdint>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qelpak::format {

// What verify prints as a problem, and list and extract as a warning, for a
// file whose program is not one of ours.
inline constexpr std::string_view not_genuine_text =
    "the program in this file is not a stub qelpak made: what running it does cannot be checked";

// The lower-case hex SHA-256 digest of `bytes`.
std::string sha256_hex(std::span<const char> bytes);

// `stub` with its data_offset field and the patched slots of its record
// extension, where it has one, set back to QELPAK_UNPATCHED_OFFSET.
// Throws FormatError when the marker is missing or occurs more than once.
std::vector<char> masked_image(std::span<const char> stub);

// What a stub's extraction does, where it differs between releases: the
// walk it runs, numbered in stub_digests.txt (whose header says what each
// does).  `verify` judges a file by the walk of the stub it carries; the
// entry table versions a stub reads its record extension's version tells
// (read_entry_table).
// Raise current_walk with any change to what the walk does, and say in
// the list's header what changed.
inline constexpr int current_walk = 4;
struct StubWalk {
    int number = 0;  // 0: a walk this qelpak does not know
    // The directories on an entry's path below the record are made; the
    // first walk made none, so an entry below a subfolder fails.
    bool subfolders = false;
    // A component of dots and spaces in any order (" ..", ". .") is
    // refused; earlier walks refused dots followed by spaces only, and DOS,
    // which drops the spaces, then climbs out of the directory.
    bool refuses_dots_and_spaces = false;
    // The entry table's size, time and link columns, the directory
    // section and the lead byte of a stored archive (walk 4).  An earlier
    // walk refuses a table that requires the size or link column as
    // damaged, before it makes anything, and reads a table with times
    // past their column: no time set, the section never looked at.
    bool trees = false;
    bool known() const { return number != 0; }
};
StubWalk stub_walk(int number);

// Whether the stored entry `name` lies below a subfolder of the record's
// directory ("APP\\SUB\\A"): a walk without subfolders cannot create it.
bool lies_below_a_subfolder(std::string_view name);

// Whether a walk before the third takes `name`, which today's rules
// (`rules`, QELPAK_RULES_*) refuse: the entry's name inside `directory`,
// or with `directory` null the directory record's.  Those walks refused
// only dots followed by spaces, not dots and spaces in another order
// (" ..", ". ."), and on DOS none of the names DOS reads as others (a
// space, a second dot, a reserved character).  The Windows walks refused
// what today's does: Windows's rules refuse a trailing dot or space.
bool earlier_walk_takes(const char *directory, std::string_view name, unsigned rules);

// This qelpak's version, "0.5.0".
std::string_view qelpak_version();

// A line of stub_digests.txt, compiled in: the masked image of a stub that
// a qelpak release carried, its system, the version that made it, its
// walk as listed (0 where the line does not say) and the codecs it decodes
// (a mask of QELPAK_CODEC_BIT; 0 for a store-only stub, whose line names
// none), which its image's extension says as well (decoded_codecs).
struct ListedStub {
    std::string_view digest;
    std::string_view system;
    std::string_view made_by;
    int walk;
    std::uint32_t codecs;
};
std::span<const ListedStub> listed_stubs();
// The listed stub of `digest`; null for none.
const ListedStub *listed_stub(std::string_view digest);
bool is_listed(std::string_view digest);
// The walk of a listed stub: as its line says; where it says nothing,
// the current walk for a stub of this version (the stubs this source
// builds) and none known otherwise.
int walk_of(const ListedStub &stub);

struct StubIdentity {
    enum class Source { carried, listed, unknown };
    Source source = Source::unknown;
    // Of the masked image; empty when the image's extent is not known (its
    // header does not tell, or the file ends inside it).
    std::string digest;
    // The bytes from the image's end up to the archive: how many, how many
    // of them are not zero outside the entry table, and where the first of
    // those lies.
    std::uint64_t gap = 0;
    std::uint64_t gap_nonzero = 0;
    std::uint64_t first_nonzero = 0;
    // Of a genuine stub: the qelpak version that made it ("0.3.0") and the
    // number of the walk it runs (StubWalk; 0: not one this qelpak knows).
    std::string made_by;
    int walk = 0;
    bool genuine() const { return source != Source::unknown; }
};

// The stub at the front of the file read through `in` (`shown` names it in
// messages, as for locate_archive), where `sfx` located the
// archive: the image as far as its header tells (`sfx.image_size`),
// compared byte for byte with each image in `carried` (bare stubs) and by
// digest with the listed ones, and the gap up to data_offset.  Throws
// FormatError when the file cannot be read.
// The bytes from `from` up to `to` of the gap hold the file's entry table,
// which qelpak writes there, and those from `index_from` up to `index_to`
// a compressed file's block index: they do not count as other than zero.
struct GapTable {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t index_from = 0;
    std::uint64_t index_to = 0;
    bool holds(std::uint64_t at) const
    {
        return (at >= from && at < to) || (at >= index_from && at < index_to);
    }
};
StubIdentity identify_stub(std::istream &in, const std::string &shown, const SfxFile &sfx,
                           std::span<const std::span<const char>> carried, GapTable table = {});

// The same for a bare stub read into memory (create --stub FILE): its image
// is what its header tells, and whatever follows in FILE counts as gap.
StubIdentity identify_stub(std::span<const char> stub, std::span<const std::span<const char>> carried);

}  // namespace qelpak::format
