// Finding the archive in a file: the marker is read in blocks, so it must
// be found wherever a block boundary cuts it or the field behind it.
#include "format/sfx_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

namespace {

namespace fmt = qelpak::format;
namespace fs = std::filesystem;

const std::string marker(fmt::offset_marker.begin(), fmt::offset_marker.end());

class Locate : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qelpak-locate-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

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

    fs::path dir;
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

TEST_F(Locate, AcceptsAMarkerInsideTheArchive)
{
    // An archived stub carries the marker too; only the stub's own counts.
    const std::string bytes = sfx(300, 10) + marker + "....";
    EXPECT_EQ(fmt::locate_archive(write(bytes)).data_offset, 300u);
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
    EXPECT_EQ(fmt::image_size(elf_header({}), fmt::StubKind::linux_elf), 5000u);
    const std::uint64_t huge = UINT64_MAX - 8;
    for (const auto &head : {
             elf_header({{32, 8, huge}}),                          // phoff wraps at + 56
             elf_header({{32, 8, 1u << 20}}),                      // phoff past the header
             elf_header({{40, 8, huge}, {58, 2, 64}, {60, 2, 4}}),  // shoff + the table wraps
             elf_header({{64 + 8, 8, huge}}),                      // a segment's end wraps
         })
        EXPECT_EQ(fmt::image_size(head, fmt::StubKind::linux_elf), std::nullopt);
}

}  // namespace
