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

namespace {

namespace fmt = qelpak::format;
namespace fs = std::filesystem;

const std::string marker(fmt::offset_marker.begin(), fmt::offset_marker.end());

class Locate : public qelpak::test::Scratch_Dir {
  protected:

    fs::path write(const std::string &bytes)
    {
        const fs::path path = dir / "file.run";
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // A stub of `stub_size` bytes with the marker at `at`, patched to point
    // at its end, followed by a small archive.
    std::string sfx(std::size_t stub_size, std::size_t at)
    {
        std::string stub(stub_size, 'x');
        stub.replace(at, marker.size(), marker);
        fmt::patch_data_offset(stub, static_cast<std::uint32_t>(stub.size()));
        return stub + std::string("demo\0", 5);
    }

};

TEST_F(Locate, FindsTheMarkerWhereverABlockEndsCutsIt)
{
    constexpr std::size_t block = 1 << 16;
    for (std::size_t at = block - 24; at <= block + 4; ++at) {
        const fs::path path = write(sfx(block + 100, at));
        const fmt::SfxFile found = fmt::locate_archive(path);
        EXPECT_EQ(found.marker_offset, at);
        EXPECT_EQ(found.data_offset, block + 100) << "marker at " << at;
    }
}

TEST_F(Locate, RefusesAFileThatEndsInsideTheField)
{
    const std::string whole = sfx(200, 100);
    const fs::path path = write(whole.substr(0, 100 + marker.size() + 2));
    EXPECT_THROW(fmt::locate_archive(path), fmt::FormatError);
}

TEST_F(Locate, RefusesASecondMarkerInFrontOfTheArchive)
{
    std::string bytes = sfx(300, 10);
    bytes.replace(200, marker.size(), marker);
    EXPECT_THROW(fmt::locate_archive(write(bytes)), fmt::FormatError);
}

// Where the header does not tell where the image ends, any marker in the
// file might be the one the program reads: even one in the archive (an
// archived stub) makes the file ambiguous.
TEST_F(Locate, WithoutAKnownImageTheWholeFileCounts)
{
    EXPECT_THROW(fmt::locate_archive(write(sfx(300, 10) + marker + "....")), fmt::FormatError);
}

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

// Header fields come from the file: where they would wrap around or point
// outside what was read, the header tells no size (and nothing is read out
// of bounds, which the sanitizer build checks).
TEST(Image_Size, HostileElfFields)
{
    EXPECT_EQ(fmt::image_size(elf_header({})), 5000u);
    const std::uint64_t huge = UINT64_MAX - 8;
    for (const auto &head : {
             elf_header({{32, 8, huge}}),                          // phoff wraps at + 56
             elf_header({{32, 8, 1u << 20}}),                      // phoff past the header
             elf_header({{40, 8, huge}, {58, 2, 64}, {60, 2, 4}}),  // shoff + the table wraps
             elf_header({{64 + 8, 8, huge}}),                      // a segment's end wraps
         })
        EXPECT_EQ(fmt::image_size(head), std::nullopt);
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
    // Section headers said to lie past 2^64: the header tells no extent.
    std::string unknown_extent = image;
    unknown_extent.replace(40, 8, std::string(8, '\xff'));
    unknown_extent.replace(58, 4, std::string("\x40\0\1\0", 4));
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
        {"no known extent, a marker in the archive", unknown_extent + archive + marker_with(4),
         std::nullopt, "occurs 2 times in the file (at bytes 600 and 1004), whose header does "
                       "not tell where the program's image ends"},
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
            EXPECT_EQ(fmt::locate_archive(path).data_offset, *l.data_offset);
            continue;
        }
        try {
            fmt::locate_archive(path);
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
    EXPECT_EQ(fmt::locate_archive(write(image + std::string("a\0", 2))).data_offset, block + 100);
    for (std::size_t at = block - 24; at <= block + 4; ++at) {
        std::string bytes = image;
        bytes.replace(at, 20, marker_with(7));
        try {
            fmt::locate_archive(write(bytes + std::string("a\0", 2)));
            ADD_FAILURE() << "a second marker at " << at << " was missed";
        } catch (const fmt::FormatError &e) {
            EXPECT_NE(std::string(e.what()).find("occurs 2 times"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
