// Finding the archive inside a self-extracting file without running it.
#pragma once

#include "archive.hpp"

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace qelpak::format {

struct SfxFile {
    std::uint64_t file_size = 0;
    StubKind kind = StubKind::unknown;
    // The executable format and machine, for the user: "Windows x86-64
    // (PE32+)", "Linux i386 (ELF32)", "ELF64 for S/390 (machine 22)".
    std::string system;
    // Where the system's loader stops reading the executable image, from
    // its own header; locate_archive() refuses a file whose header does not
    // say, so a located file always has it.
    std::optional<std::uint64_t> image_size;
    std::uint64_t marker_offset = 0;
    std::uint32_t data_offset = 0;
    // The record's extension behind data_offset, where the stub has one
    // (layout.h); a stub made before it has none, and then no table.
    bool has_extension = false;
    std::uint32_t extension_version = 0;
    std::uint32_t table_offset = QELPAK_UNPATCHED_OFFSET;
    std::uint32_t setup_slot = QELPAK_UNPATCHED_OFFSET;
    // The block index of a compressed archive (layout.h); unpatched for a
    // stored one.
    std::uint32_t blocks_offset = QELPAK_UNPATCHED_OFFSET;
    std::string builder;  // the qelpak version that built the stub
    // What the stub decodes (decoded_codecs): 0 for a store-only stub.
    std::uint32_t codecs = 0;
    bool has_table() const { return table_offset != QELPAK_UNPATCHED_OFFSET; }
    bool has_blocks() const { return blocks_offset != QELPAK_UNPATCHED_OFFSET; }
    bool decodes(std::uint32_t codec) const { return codec < 32 && (codecs & QELPAK_CODEC_BIT(codec)) != 0; }
};

// The extension behind the data_offset field of a record starting at
// `record` (the marker's first byte) in `bytes`, into `sfx`; false where
// its magic is not there.
bool read_extension(std::span<const char> bytes, std::size_t record, SfxFile &sfx);

// Reads what locating the archive needs from the file read through `in`
// (a stream that seeks; `shown` names the file in messages, quoted:
// "'f.run'"), finding it as the stub does: the marker inside the stub's
// image (as far as its ELF, PE or MZ header tells), data_offset behind it,
// the stub kind and its image size.  A marker behind the image is not the
// stub's.  Throws FormatError with a message for the user when the file is
// not one of ours (no executable header, a header that does not tell the
// image's extent or gives one larger than any stub's, no marker in the
// image), when the marker occurs more than once in the image, or when
// data_offset is unset; I/O failures are FormatError too.  It reads at
// most the first MiB or two of the file, however large the file is.
// Opening the file, and refusing one that is no regular file, is the
// caller's (tool::OpenedFile).
SfxFile locate_archive(std::istream &in, const std::string &shown);

// What the header at the front of a file says: the system the program is
// for, and where the loader stops reading it.
struct Executable {
    StubKind kind = StubKind::unknown;
    // The extent of the image: for a little-endian ELF of either class the
    // file extent of every segment and of the section header table, for a
    // PE the end of the last section's raw data (or of its headers, if
    // further), for a plain MZ its page count.  nullopt where the header is
    // cut short or its fields do not add up.
    std::optional<std::uint64_t> image_size;
    std::string system;  // as SfxFile::system
};

// Reads the header at the front of `head` (the file's first bytes; 64 KiB
// hold every header qelpak makes).  An MZ is a PE where its e_lfanew
// points at the PE signature inside `head`, and DOS otherwise.  Every
// field is checked against `head` and against wrapping around, so a hostile
// header gets no image size, never a read out of bounds.
Executable read_executable(std::span<const char> head);

// read_executable(head).image_size.
std::optional<std::uint64_t> image_size(std::span<const char> head);

// A DOS executable around `image`, a tiny-model program linked at offset
// 100h of its PSP's segment: an MZ header without relocations whose sizes
// count exactly header and image, so that DOS loads the image alone and
// whatever follows it in the file stays on disk.  The program gets the
// whole 64 KiB segment.  Throws FormatError when the image leaves no room.
std::string dos_executable(std::span<const char> image);

}  // namespace qelpak::format
