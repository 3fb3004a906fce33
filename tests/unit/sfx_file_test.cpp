// Finding the archive in a file: the marker is read in blocks, so it must
// be found wherever a block boundary cuts it or the field behind it.
#include "format/sfx_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
