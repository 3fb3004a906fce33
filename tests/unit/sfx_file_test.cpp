// Finding the archive in a file as the stub finds it: the one marker of the
// stub's image.  The file is read in blocks, so a marker must be found
// wherever a block boundary cuts it or the field behind it.
#include "format/sfx_file.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace fmt = qelpak::format;
namespace fs = std::filesystem;

const std::string marker(fmt::offset_marker.begin(), fmt::offset_marker.end());

// The archive of the file at `path`, located through a stream of it.
fmt::SfxFile locate(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return fmt::locate_archive(in, "'" + path.string() + "'");
}

class Locate : public qelpak::test::Scratch_Dir {
  protected:

    fs::path write(const std::string &bytes)
    {
        const fs::path path = dir / "file.run";
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

// An ELF header of 64 bytes and one program header at 64, with the fields
// at `patch` (offset, width, value) replaced.
std::string elf_header(std::initializer_list<std::tuple<std::size_t, std::size_t, std::uint64_t>> patch)
{
    std::string head(64 + 56, '\0');
    auto put = [&](std::size_t at, std::size_t width, std::uint64_t value) {
        for (std::size_t k = 0; k < width; ++k)
            head[at + k] = static_cast<char>(value >> (8 * k) & 0xFF);
    };
    head.replace(0, 6, "\x7f" "ELF\x02\x01");
    put(18, 2, 62);     // e_machine: x86-64
    put(32, 8, 64);     // phoff
    put(54, 2, 56);     // phentsize
    put(56, 2, 1);      // phnum
    put(64 + 8, 8, 0);  // the segment's offset
    put(64 + 32, 8, 5000);  // and its size in the file
    for (const auto &[at, width, value] : patch)
        put(at, width, value);
    return head;
}

// The same for a 32-bit ELF: a header of 52 bytes and one program header
// of 32 at 52, for i386 unless patched.
std::string elf32_header(std::initializer_list<std::tuple<std::size_t, std::size_t, std::uint64_t>> patch)
{
    std::string head(52 + 32, '\0');
    auto put = [&](std::size_t at, std::size_t width, std::uint64_t value) {
        for (std::size_t k = 0; k < width; ++k)
            head[at + k] = static_cast<char>(value >> (8 * k) & 0xFF);
    };
    head.replace(0, 6, "\x7f" "ELF\x01\x01");
    put(18, 2, 3);      // e_machine: i386
    put(28, 4, 52);     // phoff
    put(42, 2, 32);     // phentsize
    put(44, 2, 1);      // phnum
    put(52 + 4, 4, 0);  // the segment's offset
    put(52 + 16, 4, 7000);  // and its size in the file
    for (const auto &[at, width, value] : patch)
        put(at, width, value);
    return head;
}

// Header fields come from the file: where they would wrap around or point
// outside what was read, the header tells no size (and nothing is read out
// of bounds, which the sanitizer build checks).
TEST(Image_Size, HostileElfFields)
{
    EXPECT_EQ(fmt::image_size(elf_header({})), 5000u);
    // Entries of size 0 are all the one at phoff, however many are counted.
    EXPECT_EQ(fmt::image_size(elf_header({{54, 2, 0}, {56, 2, 0xFFFF}})), 5000u);
    EXPECT_EQ(fmt::image_size(elf_header({{54, 2, 0}, {56, 2, 0xFFFF}, {32, 8, 100}})), std::nullopt);
    // ELF32: the section header table reaching furthest, and the 32-bit
    // fields read as such (a 64-bit read would take the next field along).
    EXPECT_EQ(fmt::image_size(elf32_header({})), 7000u);
    EXPECT_EQ(fmt::image_size(elf32_header({{32, 4, 9000}, {46, 2, 40}, {48, 2, 3}})), 9120u);
    EXPECT_EQ(fmt::image_size(elf32_header({{52 + 4, 4, 100}, {52 + 16, 4, 200}, {52 + 20, 4, 0xFFFF}})),
              300u);  // p_memsz follows p_filesz
    EXPECT_EQ(fmt::image_size(elf32_header({}).substr(0, 51)), std::nullopt);     // header cut short
    EXPECT_EQ(fmt::image_size(elf32_header({}).substr(0, 52 + 31)), std::nullopt);  // segment cut
    EXPECT_EQ(fmt::image_size(elf32_header({{28, 4, 1u << 20}})), std::nullopt);  // phoff past it
    const std::uint64_t huge = UINT64_MAX - 8;
    for (const auto &head : {
             elf_header({{32, 8, huge}}),                          // phoff wraps at + 56
             elf_header({{32, 8, 1u << 20}}),                      // phoff past the header
             elf_header({{40, 8, huge}, {58, 2, 64}, {60, 2, 4}}),  // shoff + the table wraps
             elf_header({{64 + 8, 8, huge}}),                      // a segment's end wraps
         })
        EXPECT_EQ(fmt::image_size(head), std::nullopt);
}

// Little-endian fields written into `bytes`, which grows as needed.
void put(std::string &bytes, std::size_t at, std::size_t width, std::uint64_t value)
{
    if (bytes.size() < at + width)
        bytes.resize(at + width, '\0');
    for (std::size_t k = 0; k < width; ++k)
        bytes[at + k] = static_cast<char>(value >> (8 * k) & 0xFF);
}

// A PE as a linker lays it out: an MZ header whose e_lfanew (0x3C) points
// at the signature at 0x80 (its DOS program one page long), the COFF header, a PE32+ optional header of 240
// bytes for x86-64 with SizeOfHeaders 0x400, and two sections: 0x200 raw
// bytes at 0x400, 0x1000 at 0x600.  The header alone, as the first bytes
// of a file are read.
struct Pe {
    std::uint64_t machine = 0x8664;
    std::uint64_t magic = 0x20B;
    std::uint64_t optional_size = 240;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sections = {{0x400, 0x200},
                                                                      {0x600, 0x1000}};
    std::uint64_t size_of_headers = 0x400;
    std::uint64_t e_lfanew = 0x80;

    std::string bytes() const
    {
        std::string head("MZ");
        put(head, 4, 2, 1);  // e_cp: the DOS program is one page
        put(head, 0x3C, 4, e_lfanew);
        head.resize(0x80, '\0');
        head += std::string("PE\0\0", 4);
        put(head, 0x84, 2, machine);
        put(head, 0x86, 2, sections.size());
        put(head, 0x94, 2, optional_size);
        const std::size_t optional = 0x98;
        put(head, optional, 2, magic);
        put(head, optional + 60, 4, size_of_headers);
        head.resize(optional + optional_size, '\0');
        for (const auto &[at, size] : sections) {
            const std::size_t section = head.size();
            head.resize(section + 40, '\0');
            head.replace(section, 5, ".text");
            put(head, section + 16, 4, size);
            put(head, section + 20, 4, at);
        }
        return head;
    }
};

// Which system a header says, and where its image ends; every field is
// the file's, so none may lead a read out of bounds (the sanitizer build
// checks) or wrap a sum around.
TEST(Read_Executable, SystemAndImageSizeFromTheHeader)
{
    using Kind = fmt::StubKind;
    struct Case {
        std::string label;
        std::string head;
        Kind kind;
        std::optional<std::uint64_t> image_size;
        std::string system;
    };
    auto pe = [](auto change) {
        Pe header;
        change(header);
        return header.bytes();
    };
    const auto same = [](Pe &) {};
    // 32-bit ARM: e_flags hold the EABI version (top byte) and the
    // hard-float flag (0x400).
    const auto arm32 = [](std::uint64_t flags) { return elf32_header({{18, 2, 40}, {36, 4, flags}}); };
    std::string elf32_big_endian = elf32_header({});
    elf32_big_endian[5] = 2;
    elf32_big_endian[18] = 0, elf32_big_endian[19] = 3;
    const std::string dos = fmt::dos_executable(std::string(100, '\x90'));
    std::string dos_pointing_nowhere = dos;
    put(dos_pointing_nowhere, 0x3C, 4, 0x40);  // inside its image, at no signature
    const std::vector<Case> cases = {
        {"PE32+ for x86-64", pe(same), Kind::windows_pe, 0x1600, "Windows x86-64 (PE32+)"},
        {"the headers reach further than any section",
         pe([](Pe &p) { p.size_of_headers = 0x2000; }), Kind::windows_pe, 0x2000, ""},
        {"a section without raw data (.bss) reads nothing",
         pe([](Pe &p) { p.sections.push_back({0xFFFFFFFF, 0}); }), Kind::windows_pe, 0x1600, ""},
        {"PE32 for i386", pe([](Pe &p) { p.machine = 0x14c, p.magic = 0x10B, p.optional_size = 224; }),
         Kind::other, 0x1600, "PE32 for i386 (machine 0x14c)"},
        {"PE32+ for arm64", pe([](Pe &p) { p.machine = 0xAA64; }), Kind::other, 0x1600,
         "PE32+ for arm64"},
        {"PE32 magic for x86-64", pe([](Pe &p) { p.magic = 0x10B; }), Kind::other, 0x1600, "PE32 for x86-64"},
        {"a header cut short inside the optional header", pe(same).substr(0, 0x98 + 40),
         Kind::other, std::nullopt, "PE with its header cut short"},
        {"a section table cut short", pe(same).substr(0, 0x98 + 240 + 60), Kind::windows_pe,
         std::nullopt, ""},
        {"an optional header said to be 64 KiB", pe([](Pe &p) { p.optional_size = 0xFFFF; }).substr(0, 0x98 + 240 + 80),
         Kind::windows_pe, std::nullopt, ""},
        {"an optional header too small for its fields", pe([](Pe &p) { p.optional_size = 16; }),
         Kind::windows_pe, std::nullopt, ""},
        {"a section that ends past 4 GiB",
         pe([](Pe &p) { p.sections.push_back({0xFFFFF000, 0x2000}); }), Kind::windows_pe,
         std::nullopt, ""},
        {"e_lfanew past the end", pe([](Pe &p) { p.e_lfanew = 0x10000; }), Kind::dos_mz, 512, "DOS (MZ)"},
        {"e_lfanew negative", pe([](Pe &p) { p.e_lfanew = 0x80000080; }), Kind::dos_mz, 512, ""},
        {"e_lfanew wrapping around", pe([](Pe &p) { p.e_lfanew = 0xFFFFFFFE; }), Kind::dos_mz, 512, ""},
        {"a signature cut by the end", pe(same).substr(0, 0x82), Kind::dos_mz, 512, ""},
        {"a DOS program's e_lfanew at no signature", dos_pointing_nowhere, Kind::dos_mz, dos.size(), ""},
        {"a DOS program", dos, Kind::dos_mz, dos.size(), "DOS (MZ)"},
        {"ELF64 for x86-64", elf_header({}), Kind::linux_elf, 5000, "Linux x86-64 (ELF)"},
        {"ELF64 for arm64", elf_header({{18, 2, 183}}), Kind::linux_arm64, 5000, "Linux arm64 (ELF)"},
        {"ELF64 for S/390", elf_header({{18, 2, 22}}), Kind::other, 5000, "ELF64 for S/390 (machine 22)"},
        {"ELF32 for i386", elf32_header({}), Kind::linux_i386, 7000, "Linux i386 (ELF32)"},
        {"ELF32 for ARM, EABI5 hard-float", arm32(0x05000400), Kind::linux_armhf, 7000,
         "Linux armhf (ELF32)"},
        {"ELF32 for ARM, other flags beside", arm32(0x05000402), Kind::linux_armhf, 7000, ""},
        {"ELF32 for ARM, EABI5 soft-float", arm32(0x05000200), Kind::other, 7000,
         "ELF32 for ARM (machine 40), not hard-float EABI5"},
        {"ELF32 for ARM, hard-float flag of EABI4", arm32(0x04000400), Kind::other, 7000,
         "not hard-float EABI5"},
        {"ELF32 for ARM, no flags", arm32(0), Kind::other, 7000, "not hard-float EABI5"},
        {"ELF32 for ARM cut before e_flags", arm32(0x05000400).substr(0, 38), Kind::other,
         std::nullopt, "ELF32 for ARM (machine 40)"},
        {"ELF64 for i386", elf_header({{18, 2, 3}}), Kind::other, 5000, "ELF64 for i386 (machine 3)"},
        {"ELF32 big-endian for i386", elf32_big_endian, Kind::other, std::nullopt,
         "ELF32 big-endian for i386 (machine 3)"},
        {"an ELF cut short", "\x7f" "ELF\x02\x01", Kind::other, std::nullopt, "cut short"},
        {"a script", "#!/bin/sh\n", Kind::unknown, std::nullopt, "unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const fmt::Executable exe = fmt::read_executable(c.head);
        EXPECT_EQ(exe.kind, c.kind);
        EXPECT_EQ(exe.image_size, c.image_size);
        EXPECT_NE(exe.system.find(c.system), std::string::npos) << exe.system;
        EXPECT_EQ(fmt::stub_kind(c.head), c.kind);
    }
}

// A PE's image is its headers and sections: a marker behind the last
// section's raw data is the archive's, not the stub's.
TEST_F(Locate, APeImageEndsWithItsLastSection)
{
    std::string image = Pe{}.bytes();
    image.resize(0x1600, '\0');
    image.replace(0x700, marker.size(), marker);
    fmt::patch_data_offset(image, 0x1600);
    const std::string archive = std::string("pkg\0", 4) + marker + std::string(4, '\0');
    const fmt::SfxFile sfx = locate(write(image + archive));
    EXPECT_EQ(sfx.kind, fmt::StubKind::windows_pe);
    EXPECT_EQ(sfx.system, "Windows x86-64 (PE32+)");
    EXPECT_EQ(sfx.image_size, 0x1600u);
    EXPECT_EQ(sfx.marker_offset, 0x700u);
    EXPECT_EQ(sfx.data_offset, 0x1600u);
}

// An ELF image of `size` bytes (its one segment covers them all) with the
// marker at `at`, patched to `data_offset`; zero bytes elsewhere.
std::string elf_image(std::size_t size, std::size_t at, std::uint32_t data_offset)
{
    std::string image = elf_header({{64 + 32, 8, size}});
    image.resize(size, '\0');
    image.replace(at, marker.size(), marker);
    const auto field = fmt::encode_size(data_offset);
    image.replace(at + marker.size(), field.size(), field.data(), field.size());
    return image;
}

std::string marker_with(std::uint32_t data_offset)
{
    const auto field = fmt::encode_size(data_offset);
    return marker + std::string(field.begin(), field.end());
}

TEST_F(Locate, FindsTheMarkerWhereverABlockEndsCutsIt)
{
    constexpr std::size_t block = 1 << 16;
    for (std::size_t at = block - 24; at <= block + 4; ++at) {
        const fs::path path = write(elf_image(block + 100, at, block + 100) + std::string("demo\0", 5));
        const fmt::SfxFile found = locate(path);
        EXPECT_EQ(found.marker_offset, at);
        EXPECT_EQ(found.data_offset, block + 100) << "marker at " << at;
    }
}

// A file is refused at once, before any of it past its header is read,
// when it has no executable header, when its header does not tell the
// image's extent (any marker in the file might then be the one the program
// reads: even one in an archived stub), or when it gives one larger than
// any stub's.  Large sparse files show that no whole file is scanned: each
// is refused as promptly as a small one.
TEST_F(Locate, RefusesAFileWhoseImageIsNotAStubs)
{
    const std::string archive("pkg\0", 4);
    // Section headers said to lie past 2^64: the header tells no extent.
    std::string untold = elf_image(1000, 600, 1000);
    untold.replace(40, 8, std::string(8, '\xff'));
    untold.replace(58, 4, std::string("\x40\0\1\0", 4));
    constexpr std::uint64_t large = 6ull << 30;
    struct Case {
        std::string label;
        std::string bytes;
        std::uint64_t size;  // the file is padded with zero bytes up to this
        std::string says;
    };
    const std::string no_header = "it has no executable header (no ELF, PE or MZ at its start)";
    const std::vector<Case> cases = {
        {"empty", "", 0, no_header},
        {"a marker in a file without a header", "plain" + marker_with(9) + archive, 0, no_header},
        {"gigabytes without a header", marker_with(20), large, no_header},
        {"a header that does not tell, one marker", untold + archive, 0,
         "(Linux x86-64 (ELF)): its header does not tell where the program's image ends"},
        {"a header that does not tell, a marker in the archive", untold + archive + marker_with(4),
         0, "its header does not tell"},
        {"an MZ of no pages", fmt::dos_executable("x").replace(4, 2, std::string(2, '\0')), 0,
         "(DOS (MZ)): its header does not tell"},
        {"an image of gigabytes", elf_image(1000, 600, 1000).replace(64 + 32, 8, std::string("\0\0\0\0\1\0\0\0", 8)),
         large, "its header gives an image of 4294967296 bytes, larger than any stub's"},
        {"a small image, gigabytes behind it, no marker",
         elf_image(1000, 600, 1000).replace(600, 1, "x"), large,
         "is not a QELPAK self-extracting file (no data_offset marker in its image)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = write(c.bytes);
        if (c.size > c.bytes.size())
            fs::resize_file(path, c.size);
        try {
            locate(path);
            ADD_FAILURE() << "accepted";
        } catch (const fmt::FormatError &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST_F(Locate, RefusesAFileThatEndsInsideTheField)
{
    const std::string whole = elf_image(400, 300, 400) + "demo";
    const fs::path path = write(whole.substr(0, 300 + marker.size() + 2));
    try {
        locate(path);
        ADD_FAILURE() << "accepted";
    } catch (const fmt::FormatError &e) {
        EXPECT_NE(std::string(e.what()).find("is truncated: it ends inside the stub"), std::string::npos)
            << e.what();
    }
}

// Where the header tells the image's extent, the marker is the one inside
// it, as the stub reads its own: in front of the real one or behind it, a
// second marker in the image (a decoy in its zero padding) makes the file
// ambiguous, and one behind the image is not the stub's.
TEST_F(Locate, TheMarkerIsTheOneInsideTheImage)
{
    const std::string archive("pkg\0", 4);
    // A 1000-byte image with its marker at 600 pointing right behind it.
    const std::string image = elf_image(1000, 600, 1000);
    auto planted = [&](std::size_t at, std::uint32_t value) {
        std::string bytes = image;
        bytes.replace(at, 20, marker_with(value));
        return bytes;
    };
    struct Layout {
        std::string label;
        std::string bytes;
        std::optional<std::uint32_t> data_offset;  // nullopt: refused
        std::string says;                          // a part of the refusal
    };
    const std::string decoy_archive("decoy\0", 6);
    const std::vector<Layout> layouts = {
        {"the image's marker", image + archive, 1000, ""},
        {"a decoy in front, pointing behind the real one", planted(200, 640) + archive,
         std::nullopt, "the data_offset marker occurs 2 times in its image of 1000 bytes (at "
                       "bytes 200 and 600)"},
        {"a decoy behind, pointing at a decoy archive",
         planted(800, 1004) + archive + decoy_archive, std::nullopt, "the stub is ambiguous"},
        {"a marker in the gap behind the image", image + marker_with(1024) + std::string(4, '\0') +
                                                     archive,
         1000, ""},
        {"a marker in the archive", image + archive + marker_with(4), 1000, ""},
        {"the only marker behind the image", elf_image(1000, 600, 1000).replace(600, 1, "x") +
                                                 marker_with(1020) + archive,
         std::nullopt, "only behind its stub's image (at byte 1000; the image ends at byte 1000)"},
        // The marker's last 4 bytes are the image's; its field lies behind.
        {"a field behind the image's end", elf_image(1000, 984, 1004) + archive, std::nullopt,
         "reaches past the end of the stub's image"},
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.label);
        const fs::path path = write(l.bytes);
        if (l.data_offset) {
            EXPECT_EQ(locate(path).data_offset, *l.data_offset);
            continue;
        }
        try {
            locate(path);
            ADD_FAILURE() << "accepted";
        } catch (const fmt::FormatError &e) {
            EXPECT_NE(std::string(e.what()).find(l.says), std::string::npos) << e.what();
        }
    }
}

// Markers are counted across block boundaries once each: one cut by a
// block's end is neither missed nor seen twice.
TEST_F(Locate, CountsMarkersOnceAcrossBlocks)
{
    constexpr std::size_t block = 1 << 16;
    const std::string image = elf_image(block + 100, 100, block + 100);
    EXPECT_EQ(locate(write(image + std::string("a\0", 2))).data_offset, block + 100);
    for (std::size_t at = block - 24; at <= block + 4; ++at) {
        std::string bytes = image;
        bytes.replace(at, 20, marker_with(7));
        try {
            locate(write(bytes + std::string("a\0", 2)));
            ADD_FAILURE() << "a second marker at " << at << " was missed";
        } catch (const fmt::FormatError &e) {
            EXPECT_NE(std::string(e.what()).find("occurs 2 times"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
