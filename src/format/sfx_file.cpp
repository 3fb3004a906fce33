#include "sfx_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace qelpak::format {

namespace {

// a + b, where a hostile header's fields would wrap around.
bool add_fits(std::uint64_t a, std::uint64_t b) { return a <= UINT64_MAX - b; }

// 64-bit little-endian ELF: the file extent of every segment and of the
// section header table.  The fields come from the file, so a sum that
// does not fit says the header does not tell.
std::optional<std::uint64_t> elf_image_size(std::span<const char> head)
{
    if (head.size() < 64 || head[4] != 2 || head[5] != 1)
        return std::nullopt;
    const std::uint64_t phoff = read_little_endian(head, 32, 8);
    const std::uint64_t shoff = read_little_endian(head, 40, 8);
    const std::uint64_t phentsize = read_little_endian(head, 54, 2);
    const std::uint64_t phnum = read_little_endian(head, 56, 2);
    const std::uint64_t shentsize = read_little_endian(head, 58, 2);
    const std::uint64_t shnum = read_little_endian(head, 60, 2);
    // Both products stay below 2^32: the factors are 16-bit fields.
    if (!add_fits(shoff, shentsize * shnum) || (phnum > 0 && phoff > head.size()))
        return std::nullopt;
    std::uint64_t end = shoff + shentsize * shnum;
    for (std::uint64_t k = 0; k < phnum; ++k) {
        const std::uint64_t at = phoff + k * phentsize;
        if (at + 56 > head.size())
            return std::nullopt;
        const std::uint64_t offset = read_little_endian(head, at + 8, 8);
        const std::uint64_t filesz = read_little_endian(head, at + 32, 8);
        if (!add_fits(offset, filesz))
            return std::nullopt;
        end = std::max(end, offset + filesz);
    }
    return end;
}

// MZ: pages of 512 bytes, the last one holding e_cblp bytes (0: full).
constexpr std::uint64_t mz_page = 512;

std::optional<std::uint64_t> mz_image_size(std::span<const char> head)
{
    if (head.size() < 6)
        return std::nullopt;
    const std::uint64_t last_page = read_little_endian(head, 2, 2);
    const std::uint64_t pages = read_little_endian(head, 4, 2);
    if (pages == 0)
        return std::nullopt;
    return (pages - 1) * mz_page + (last_page ? last_page : mz_page);
}

}  // namespace

std::optional<std::uint64_t> image_size(std::span<const char> head, StubKind kind)
{
    switch (kind) {
    case StubKind::linux_elf:
        return elf_image_size(head);
    case StubKind::dos_mz:
        return mz_image_size(head);
    case StubKind::unknown:
        break;
    }
    return std::nullopt;
}

std::string dos_executable(std::span<const char> image)
{
    constexpr std::uint64_t paragraph = 16;
    constexpr std::uint64_t header_size = 2 * paragraph;
    constexpr std::uint64_t psp_size = 0x100;
    constexpr std::uint64_t segment_size = 0x10000;
    if (image.size() + psp_size >= segment_size)
        throw FormatError("a DOS image of " + std::to_string(image.size()) +
                          " bytes leaves no room for data and stack in its segment");
    const std::uint64_t total = header_size + image.size();
    // DOS loads the image behind the PSP, then reserves this much more.
    const std::uint64_t extra =
        (segment_size - psp_size - image.size() + paragraph - 1) / paragraph;
    const std::uint16_t fields[] = {
        'M' | 'Z' << 8,
        static_cast<std::uint16_t>(total % mz_page),                  // e_cblp
        static_cast<std::uint16_t>((total + mz_page - 1) / mz_page),  // e_cp
        0,                                                            // no relocations
        static_cast<std::uint16_t>(header_size / paragraph),
        static_cast<std::uint16_t>(extra),                            // e_minalloc
        static_cast<std::uint16_t>(extra),                            // e_maxalloc
        0,                                                            // SS: the image
        0xFF00,        // SP: the top of the PSP's segment, as seen from the image's
        0,             // checksum, unused
        0, 0,          // CS:IP: the image's first byte
        0x1C,          // where relocations would start
        0,             // not an overlay
        0, 0,          // up to the header's size
    };
    std::string exe;
    for (std::uint16_t field : fields) {
        exe.push_back(static_cast<char>(field & 0xFF));
        exe.push_back(static_cast<char>(field >> 8));
    }
    exe.append(image.begin(), image.end());
    return exe;
}

SfxFile locate_archive(const std::filesystem::path &path)
{
    const std::string shown = "'" + path.string() + "'";
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status))
        throw FormatError(shown + " is a directory");
    // Opening a FIFO waits for a writer, and neither a FIFO nor a device has
    // the size and the seeking that finding the archive needs.
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw FormatError(shown + " is not a regular file (" +
                          (fs::is_fifo(status)       ? "a FIFO"
                           : fs::is_socket(status)   ? "a socket"
                           : fs::is_block_file(status) || fs::is_character_file(status)
                               ? "a device"
                               : "a special file") +
                          ")");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FormatError("cannot open " + shown + ": " + std::strerror(errno));

    SfxFile sfx;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    // Without its size (a file that cannot seek) nothing below is right,
    // and the stream would go on failing quietly as if the file were empty.
    if (end < 0)
        throw FormatError("cannot read " + shown + ": " + std::strerror(errno));
    sfx.file_size = static_cast<std::uint64_t>(end);
    in.seekg(0);

    // Read in blocks, keeping the last bytes of each so that a marker, or
    // the field behind it, cut by a block's end is found whole in the next.
    constexpr std::size_t block = 1 << 16;
    std::vector<char> window;
    std::vector<char> head;
    std::uint64_t window_start = 0;
    std::optional<std::uint64_t> first;
    std::uint32_t data_offset = 0;
    for (;;) {
        const std::size_t kept = window.size();
        window.resize(kept + block);
        in.read(window.data() + kept, static_cast<std::streamsize>(block));
        const auto got = static_cast<std::size_t>(in.gcount());
        window.resize(kept + got);
        if (in.bad())
            throw FormatError("cannot read " + shown + ": " + std::strerror(errno));
        if (head.empty())
            head.assign(window.begin(), window.end());

        for (std::size_t at : find_markers(window)) {
            const std::uint64_t position = window_start + at;
            const bool field_here = at + offset_marker.size() + QELPAK_SIZE_FIELD <= window.size();
            if (!first) {
                if (!field_here && got > 0)
                    break;  // the next block brings the field
                if (!field_here)
                    throw FormatError(shown + " is truncated: it ends inside the stub");
                first = position;
                data_offset = read_data_offset(window, at + offset_marker.size());
            } else if (position > *first && position < data_offset) {
                throw FormatError(shown + ": the data_offset marker occurs more than once in " +
                                  "front of the archive; the stub is ambiguous");
            }
        }
        const bool past_stub = first && window_start + window.size() >= data_offset;
        if (got == 0 || past_stub)
            break;
        const std::size_t keep =
            std::min(window.size(), offset_marker.size() + QELPAK_SIZE_FIELD - 1);
        window_start += window.size() - keep;
        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(keep));
    }
    if (!first)
        throw FormatError("no archive found: " + shown +
                          " is not a QELPAK self-extracting file (no data_offset marker)");
    if (data_offset == unpatched_offset)
        throw FormatError("no archive found: " + shown +
                          " is a bare QELPAK stub (data_offset was never set)");
    sfx.marker_offset = *first;
    sfx.data_offset = data_offset;
    sfx.kind = stub_kind(head);
    sfx.image_size = image_size(head, sfx.kind);
    return sfx;
}

}  // namespace qelpak::format
