#include "sfx_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace qelpak::format {

namespace {

// a + b, where a hostile header's fields would wrap around.
bool add_fits(std::uint64_t a, std::uint64_t b) { return a <= UINT64_MAX - b; }

// Where the fields the image's extent is read from lie in a little-endian
// ELF header and program header of each class, and how wide they are.
struct ElfLayout {
    std::size_t header_size, word;                    // the ELF header; an offset's width
    std::size_t phoff, shoff, phentsize;              // in the ELF header (phnum, shentsize
                                                      // and shnum follow phentsize)
    std::size_t segment_size, p_offset, p_filesz;     // in a program header
};
constexpr ElfLayout elf64_layout{64, 8, 32, 40, 54, 56, 8, 32};
constexpr ElfLayout elf32_layout{52, 4, 28, 32, 42, 32, 4, 16};

// Little-endian ELF of either class: the file extent of every segment and
// of the section header table.  The fields come from the file, so a sum
// that does not fit says the header does not tell.
std::optional<std::uint64_t> elf_image_size(std::span<const char> head)
{
    if (head.size() < 6 || (head[4] != 1 && head[4] != 2) || head[5] != 1)
        return std::nullopt;
    const ElfLayout &l = head[4] == 2 ? elf64_layout : elf32_layout;
    if (head.size() < l.header_size)
        return std::nullopt;
    const std::uint64_t phoff = read_little_endian(head, l.phoff, l.word);
    const std::uint64_t shoff = read_little_endian(head, l.shoff, l.word);
    const std::uint64_t phentsize = read_little_endian(head, l.phentsize, 2);
    const std::uint64_t phnum = read_little_endian(head, l.phentsize + 2, 2);
    const std::uint64_t shentsize = read_little_endian(head, l.phentsize + 4, 2);
    const std::uint64_t shnum = read_little_endian(head, l.phentsize + 6, 2);
    // Both products stay below 2^32: the factors are 16-bit fields.
    if (!add_fits(shoff, shentsize * shnum) || (phnum > 0 && phoff > head.size()))
        return std::nullopt;
    std::uint64_t end = shoff + shentsize * shnum;
    // Entries of size 0 are all the first one: read once, not 65535 times.
    const std::uint64_t entries = phentsize == 0 ? std::min<std::uint64_t>(phnum, 1) : phnum;
    for (std::uint64_t k = 0; k < entries; ++k) {
        const std::uint64_t at = phoff + k * phentsize;
        if (at + l.segment_size > head.size())
            return std::nullopt;
        const std::uint64_t offset = read_little_endian(head, at + l.p_offset, l.word);
        const std::uint64_t filesz = read_little_endian(head, at + l.p_filesz, l.word);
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

// The machine numbers a message names; others are shown as numbers only.
std::string machine_text(std::uint64_t machine, bool pe)
{
    struct Name {
        std::uint64_t number;
        const char *name;
    };
    static constexpr Name elf_machines[] = {{3, "i386"},   {8, "MIPS"},     {20, "PowerPC"},
                                            {21, "PowerPC64"}, {22, "S/390"}, {40, "ARM"},
                                            {62, "x86-64"}, {183, "arm64"}, {243, "RISC-V"}};
    static constexpr Name pe_machines[] = {
        {0x14c, "i386"}, {0x1c0, "ARM"}, {0x1c4, "ARM"}, {0x8664, "x86-64"}, {0xaa64, "arm64"}};
    char number[16];
    std::snprintf(number, sizeof number, pe ? "0x%llx" : "%llu",
                  static_cast<unsigned long long>(machine));
    for (const Name &name : pe ? std::span<const Name>(pe_machines) : std::span<const Name>(elf_machines))
        if (name.number == machine)
            return std::string(name.name) + " (machine " + number + ")";
    return std::string("machine ") + number;
}

// A 32-bit ARM ELF's e_flags: the EABI version in the top byte, and the
// flag of the hard-float calling convention.
constexpr std::uint64_t ef_arm_eabi_mask = 0xFF000000;
constexpr std::uint64_t ef_arm_eabi_ver5 = 0x05000000;
constexpr std::uint64_t ef_arm_abi_float_hard = 0x400;
constexpr std::size_t elf32_e_flags = 36;

bool arm_hard_float_eabi5(std::span<const char> head)
{
    if (head.size() < elf32_e_flags + 4)
        return false;
    const std::uint64_t flags = read_little_endian(head, elf32_e_flags, 4);
    return (flags & ef_arm_eabi_mask) == ef_arm_eabi_ver5 && (flags & ef_arm_abi_float_hard) != 0;
}

bool abi_holds(ElfAbi abi, std::span<const char> head)
{
    return abi == ElfAbi::any || arm_hard_float_eabi5(head);
}

// What a header of a row's class and machine lacks where its flags are
// not the row's.
std::string_view abi_lacking(ElfAbi abi)
{
    return abi == ElfAbi::arm_hard_float_eabi5 ? ", not hard-float EABI5" : "";
}

Executable read_elf(std::span<const char> head)
{
    Executable exe;
    exe.kind = StubKind::other;
    exe.image_size = elf_image_size(head);
    if (head.size() < 20 || (head[4] != 1 && head[4] != 2) || (head[5] != 1 && head[5] != 2)) {
        exe.system = "ELF with its header cut short or of an unknown class";
        return exe;
    }
    const bool wide = head[4] == 2;
    const bool little = head[5] == 1;
    const std::uint64_t machine =
        little ? read_little_endian(head, 18, 2)
               : static_cast<std::uint64_t>(static_cast<unsigned char>(head[18])) << 8 |
                     static_cast<unsigned char>(head[19]);
    const std::string format = std::string(wide ? "ELF64" : "ELF32") + (little ? "" : " big-endian");
    // Every system qelpak makes files for is little-endian.
    const System *near = nullptr;  // of the class and machine, not the flags
    for (const System &system : systems) {
        if (!little || system.header != Header::elf || system.wide != wide || system.machine != machine)
            continue;
        if (abi_holds(system.abi, head)) {
            exe.kind = system.kind;
            exe.system = system.header_text;
            return exe;
        }
        near = &system;
    }
    exe.system = format + " for " + machine_text(machine, false) +
                 std::string(near ? abi_lacking(near->abi) : "");
    return exe;
}

// The PE signature's place, from the MZ header's e_lfanew (a signed 32-bit
// field), where the signature is there inside `head`.
std::optional<std::uint64_t> pe_header_at(std::span<const char> head)
{
    constexpr std::size_t e_lfanew = 0x3C;
    if (head.size() < e_lfanew + 4)
        return std::nullopt;
    const std::uint64_t at = read_little_endian(head, e_lfanew, 4);
    if (at >= 0x80000000u || at + 4 > head.size())
        return std::nullopt;  // negative, or pointing past what was read
    if (head[at] != 'P' || head[at + 1] != 'E' || head[at + 2] != 0 || head[at + 3] != 0)
        return std::nullopt;
    return at;
}

constexpr std::uint64_t pe32_magic = 0x10B;
constexpr std::uint64_t pe32_plus_magic = 0x20B;

// A PE with its signature at `at`: behind it the COFF header (20 bytes),
// the optional header (its size in the COFF header; SizeOfHeaders at 60 in
// both PE32 and PE32+), then the section table, 40 bytes a section with
// SizeOfRawData at 16 and PointerToRawData at 20.  The loader reads the
// headers and each section's raw data, nothing behind them.
Executable read_pe(std::span<const char> head, std::uint64_t at)
{
    Executable exe;
    exe.kind = StubKind::other;
    const std::uint64_t coff = at + 4;
    const std::uint64_t optional = coff + 20;
    if (optional + 64 > head.size()) {
        exe.system = "PE with its header cut short";
        return exe;
    }
    const std::uint64_t machine = read_little_endian(head, coff, 2);
    const std::uint64_t sections = read_little_endian(head, coff + 2, 2);
    const std::uint64_t optional_size = read_little_endian(head, coff + 16, 2);
    const std::uint64_t magic = read_little_endian(head, optional, 2);
    const std::string format = magic == pe32_plus_magic ? "PE32+"
                               : magic == pe32_magic    ? "PE32"
                                                        : "PE";
    exe.system = format + " for " + machine_text(machine, true);
    for (const System &system : systems)
        if (system.header == Header::pe && system.machine == machine &&
            magic == (system.wide ? pe32_plus_magic : pe32_magic)) {
            exe.kind = system.kind;
            exe.system = system.header_text;
        }
    // Every operand below is a 16- or 32-bit field, or a sum of a few of
    // them, so no sum wraps around in 64 bits; a section that ends past
    // 4 GiB is one no loader reads.
    const std::uint64_t table = optional + optional_size;
    if (optional_size < 64 || table + sections * 40 > head.size()) {
        exe.system += ", with its header cut short";
        return exe;
    }
    std::uint64_t end = read_little_endian(head, optional + 60, 4);  // SizeOfHeaders
    for (std::uint64_t k = 0; k < sections; ++k) {
        const std::uint64_t section = table + k * 40;
        const std::uint64_t raw_size = read_little_endian(head, section + 16, 4);
        const std::uint64_t raw_at = read_little_endian(head, section + 20, 4);
        if (raw_size == 0)
            continue;
        if (raw_at + raw_size > 0xFFFFFFFFu)
            return exe;
        end = std::max(end, raw_at + raw_size);
    }
    exe.image_size = end;
    return exe;
}

}  // namespace

Executable read_executable(std::span<const char> head)
{
    if (head.size() >= 4 && head[0] == '\x7f' && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return read_elf(head);
    if (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z') {
        if (const auto at = pe_header_at(head))
            return read_pe(head, *at);
        for (const System &system : systems)
            if (system.header == Header::mz)
                return {system.kind, mz_image_size(head), std::string(system.header_text)};
    }
    return {StubKind::unknown, std::nullopt, "unknown (no ELF, PE or MZ header)"};
}

StubKind stub_kind(std::span<const char> bytes) { return read_executable(bytes).kind; }

std::optional<std::uint64_t> image_size(std::span<const char> head)
{
    return read_executable(head).image_size;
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

namespace {

// No stub has a larger image (1 MiB, as the messages say): a header that
// claims one is not a stub's, and the scan for the marker never reads
// further than this.
constexpr std::uint64_t largest_image = 1 << 20;

// Reads `in` from its first byte in blocks and calls `seen(position, value)`
// for each marker that starts before `limit`, in order, with the value of
// the field behind it (nullopt when the file ends first), until `seen`
// returns false.  A block keeps the last bytes of the one before, so that a
// marker or a field cut by a block's end is found whole, and found once.
template <typename Seen>
void each_marker(std::istream &in, const std::string &shown, std::uint64_t limit, Seen seen)
{
    constexpr std::size_t block = 1 << 16;
    constexpr std::size_t whole = QELPAK_MARKER_SIZE + QELPAK_SIZE_FIELD;
    in.clear();
    in.seekg(0);
    std::vector<char> window;
    std::uint64_t window_start = 0;
    for (;;) {
        // Nothing past the field of a marker that starts before `limit`.
        const std::size_t kept = window.size();
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(block, limit + whole - (window_start + kept)));
        window.resize(kept + want);
        in.read(window.data() + kept, static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in.gcount());
        window.resize(kept + got);
        if (in.bad())
            throw FormatError("cannot read " + shown + ": " + std::strerror(errno));
        const bool at_end = got == 0;
        for (std::size_t at : find_markers(window)) {
            const std::uint64_t position = window_start + at;
            if (position >= limit)
                return;
            std::optional<std::uint32_t> value;
            if (at + whole <= window.size())
                value = read_data_offset(window, at + offset_marker.size());
            else if (!at_end)
                break;  // the next block brings the field; this one is kept
            if (!seen(position, value))
                return;
        }
        // Every marker that starts before window_start + size - (whole - 1)
        // has been seen.
        const std::size_t keep = std::min(window.size(), whole - 1);
        if (at_end || window_start + window.size() - keep >= limit)
            return;
        window_start += window.size() - keep;
        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(keep));
    }
}

// "at bytes 10 and 20", "at bytes 10, 20, 30, ..." for the first few of
// `count` positions.
std::string positions_text(const std::vector<std::uint64_t> &positions, std::uint64_t count)
{
    std::string text = "at bytes " + std::to_string(positions[0]);
    for (std::size_t k = 1; k < positions.size(); ++k)
        text += (k + 1 == positions.size() && count == positions.size() ? " and " : ", ") +
                std::to_string(positions[k]);
    return count > positions.size() ? text + ", ..." : text;
}

}  // namespace

namespace {

// The size of the file behind `in`, and its first 64 KiB (all of a smaller
// file), where every header lies.
std::vector<char> read_head(std::istream &in, const std::string &shown, SfxFile &sfx)
{
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    // Without its size (a file that cannot seek) nothing below is right,
    // and the stream would go on failing quietly as if the file were empty.
    if (end < 0)
        throw FormatError("cannot read " + shown + ": " + std::strerror(errno));
    sfx.file_size = static_cast<std::uint64_t>(end);
    in.seekg(0);
    std::vector<char> head(static_cast<std::size_t>(std::min<std::uint64_t>(sfx.file_size, 1 << 16)));
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad())
        throw FormatError("cannot read " + shown + ": " + std::strerror(errno));
    return head;
}

// The program reads the data_offset of its own image, so the marker is
// looked for there, where it must occur exactly once.  Without an
// executable header there is no program, and with one that does not tell
// the image's extent any marker in the file might be the one the program
// reads: both are refused at once, before any of a file that may be
// gigabytes long is read.  The image's end within the file otherwise.
std::uint64_t image_end_of(const Executable &exe, const std::string &shown, std::uint64_t file_size)
{
    if (exe.kind == StubKind::unknown)
        throw FormatError("no archive found: " + shown +
                          " is not a QELPAK self-extracting file: it has no executable header "
                          "(no ELF, PE or MZ at its start)");
    if (!exe.image_size)
        throw FormatError(shown + " (" + exe.system +
                          "): its header does not tell where the program's image ends, so which "
                          "data_offset marker the program reads cannot be told");
    const std::uint64_t image_end = std::min(*exe.image_size, file_size);
    if (image_end > largest_image)
        throw FormatError(shown + ": its header gives an image of " + std::to_string(image_end) +
                          " bytes, larger than any stub's (1 MiB at most; qelpak's are under "
                          "64 KiB): it is not a QELPAK self-extracting file");
    return image_end;
}

// The markers in the image: the first few positions, how many there are,
// and the field behind the first.
struct Markers {
    std::vector<std::uint64_t> positions;
    std::uint64_t count = 0;
    std::optional<std::uint32_t> value;
};

Markers markers_in_image(std::istream &in, const std::string &shown, std::uint64_t image_end)
{
    Markers found;
    each_marker(in, shown, image_end, [&](std::uint64_t position, std::optional<std::uint32_t> field) {
        if (found.count == 0)
            found.value = field;
        if (found.positions.size() < 3)
            found.positions.push_back(position);
        ++found.count;
        return true;
    });
    return found;
}

// The refusal of a file without a marker in its image.  Only the message
// needs to know whether the marker lies further on, so it is looked for
// only a little way behind the image (and not past the file's end, where
// none can start).
[[noreturn]] void refuse_without_marker(std::istream &in, const std::string &shown, std::uint64_t image_end,
                                        std::uint64_t file_size)
{
    std::optional<std::uint64_t> behind;
    const std::uint64_t near = std::min(image_end + largest_image, file_size);
    if (image_end < file_size)
        each_marker(in, shown, near, [&](std::uint64_t position, auto) {
            if (position >= image_end)
                behind = position;
            return !behind;
        });
    if (behind)
        throw FormatError("no archive found: " + shown + " has the data_offset marker only " +
                          "behind its stub's image (at byte " + std::to_string(*behind) +
                          "; the image ends at byte " + std::to_string(image_end) +
                          "), where the program does not read it");
    throw FormatError("no archive found: " + shown +
                      " is not a QELPAK self-extracting file (no data_offset marker in its image)");
}

// The one marker's data_offset, or why the file has none the program reads.
std::uint32_t data_offset_of(const Markers &markers, const std::string &shown, std::uint64_t image_end,
                             std::uint64_t file_size)
{
    const std::uint64_t marker = markers.positions.front();
    if (marker + offset_marker.size() + QELPAK_SIZE_FIELD > image_end && image_end < file_size)
        throw FormatError(shown + ": the data_offset field behind the marker at byte " +
                          std::to_string(marker) + " reaches past the end of the stub's image (" +
                          std::to_string(image_end) + " bytes)");
    if (!markers.value)
        throw FormatError(shown + " is truncated: it ends inside the stub");
    if (*markers.value == unpatched_offset)
        throw FormatError("no archive found: " + shown +
                          " is a bare QELPAK stub (data_offset was never set)");
    return *markers.value;
}

// The record's extension, where the image holds all of it.
void read_record_extension(std::istream &in, std::uint64_t image_end, SfxFile &sfx)
{
    if (sfx.marker_offset + QELPAK_EXTENSION_AT + QELPAK_EXTENSION_SIZE > image_end)
        return;
    // A decoding stub's longer extension, where the image holds it.
    const std::uint64_t longest = QELPAK_EXTENSION_AT + QELPAK_EXTENSION_DECODING_SIZE;
    std::vector<char> record(static_cast<std::size_t>(std::min(longest, image_end - sfx.marker_offset)));
    in.clear();
    in.seekg(static_cast<std::streamoff>(sfx.marker_offset));
    in.read(record.data(), static_cast<std::streamsize>(record.size()));
    if (in.gcount() == static_cast<std::streamsize>(record.size()))
        read_extension(record, 0, sfx);
}

}  // namespace

SfxFile locate_archive(std::istream &in, const std::string &shown)
{
    SfxFile sfx;
    const Executable exe = read_executable(read_head(in, shown, sfx));
    sfx.kind = exe.kind;
    sfx.system = exe.system;
    sfx.image_size = exe.image_size;
    const std::uint64_t image_end = image_end_of(exe, shown, sfx.file_size);
    const Markers markers = markers_in_image(in, shown, image_end);
    if (markers.count > 1)
        throw FormatError(shown + ": the stub is ambiguous: the data_offset marker occurs " +
                          std::to_string(markers.count) + " times in its image of " +
                          std::to_string(image_end) + " bytes (" +
                          positions_text(markers.positions, markers.count) +
                          "), and which one the program reads cannot be told");
    if (markers.count == 0)
        refuse_without_marker(in, shown, image_end, sfx.file_size);
    sfx.data_offset = data_offset_of(markers, shown, image_end, sfx.file_size);
    sfx.marker_offset = markers.positions.front();
    read_record_extension(in, image_end, sfx);
    return sfx;
}

bool read_extension(std::span<const char> bytes, std::size_t record, SfxFile &sfx)
{
    static_assert(QELPAK_EXTENSION_AT == QELPAK_MARKER_SIZE + QELPAK_SIZE_FIELD, "layout.h");
    if (!has_extension(bytes, record + QELPAK_MARKER_SIZE))
        return false;
    const std::size_t at = record + QELPAK_EXTENSION_AT;
    const auto field = [&](std::size_t offset) {
        return static_cast<std::uint32_t>(read_little_endian(bytes, at + offset, 4));
    };
    sfx.has_extension = true;
    sfx.extension_version = field(QELPAK_EXTENSION_VERSION_AT);
    sfx.table_offset = field(QELPAK_EXTENSION_TABLE_AT);
    sfx.setup_slot = field(QELPAK_EXTENSION_SETUP_AT);
    sfx.blocks_offset = field(QELPAK_EXTENSION_BLOCKS_AT);
    const char *builder = bytes.data() + at + QELPAK_EXTENSION_BUILDER_AT;
    sfx.builder.assign(builder, strnlen(builder, QELPAK_BUILDER_SIZE));
    sfx.codecs = decoded_codecs(bytes.subspan(record), QELPAK_MARKER_SIZE);
    return true;
}

}  // namespace qelpak::format
