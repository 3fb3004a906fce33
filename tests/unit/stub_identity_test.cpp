// Telling a stub that qelpak made: its image with data_offset masked, the
// same as a carried stub byte for byte or listed by digest, and the gap
// behind it checked for bytes that are not zero.
#include "format/names.h"
#include "format/stub_identity.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fmt = qelpak::format;
namespace fs = std::filesystem;

const std::string marker(fmt::offset_marker.begin(), fmt::offset_marker.end());

std::span<const char> view(const std::string &s) { return {s.data(), s.size()}; }

// A bare ELF stub of `size` bytes: a header whose one segment covers them
// all, bytes that are not all alike, and the unpatched marker at `at`.
std::string bare_stub(std::size_t size, std::size_t at = 600)
{
    std::string image(size, '\0');
    for (std::size_t k = 64; k < size; ++k)
        image[k] = static_cast<char>(k * 7 + k / 251);
    image.replace(0, 6, "\x7f" "ELF\x02\x01");
    auto put = [&](std::size_t offset, std::size_t width, std::uint64_t value) {
        for (std::size_t k = 0; k < width; ++k)
            image[offset + k] = static_cast<char>(value >> (8 * k) & 0xFF);
    };
    put(32, 8, 64);                 // phoff
    put(54, 2, 56);                 // phentsize
    put(56, 2, 1);                  // phnum
    put(58, 2, 0);                  // no section headers
    put(60, 2, 0);
    put(40, 8, 0);
    put(64 + 8, 8, 0);              // the segment's offset
    put(64 + 32, 8, size);          // and its size in the file
    image.replace(at, marker.size(), marker);
    image.replace(at + marker.size(), 4, "\xff\xff\xff\xff");
    return image;
}

// The same with the record extension behind data_offset, its patched
// slots bare.
std::string with_extension(std::string stub, std::size_t at = 600)
{
    std::string extension = "QELPAKEX";
    for (const std::uint32_t value : {44u, 1u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu})
        for (int k = 0; k < 4; ++k)
            extension += static_cast<char>(value >> (8 * k) & 0xFF);
    extension += std::string("0.2.0", 5) + std::string(11, '\0');
    stub.replace(at + marker.size() + 4, extension.size(), extension);
    return stub;
}

// `stub` with its table and setup slots patched, as a made file has them.
std::string slots_patched(std::string stub, std::uint32_t table, std::uint32_t setup)
{
    const std::size_t field = fmt::data_offset_field(stub);
    fmt::patch_extension_slot(stub, field, QELPAK_EXTENSION_TABLE_AT, table);
    fmt::patch_extension_slot(stub, field, QELPAK_EXTENSION_SETUP_AT, setup);
    return stub;
}

std::string patched(std::string stub, std::uint32_t data_offset)
{
    fmt::patch_data_offset(stub, data_offset);
    return stub;
}

class Identity : public qelpak::test::Scratch_Dir {
  protected:

    // The identity of `bytes` as a self-extracting file, found as verify
    // finds it.
    fmt::StubIdentity of_file(const std::string &bytes, const std::vector<std::string> &carried)
    {
        const fs::path path = dir / "file.run";
        std::ofstream(path, std::ios::binary) << bytes;
        std::vector<std::span<const char>> images;
        for (const std::string &image : carried)
            images.push_back(view(image));
        std::ifstream in(path, std::ios::binary);
        const std::string shown = "'" + path.string() + "'";
        return fmt::identify_stub(in, shown, fmt::locate_archive(in, shown), images);
    }

};

TEST(Sha256, KnownDigest)
{
    EXPECT_EQ(fmt::sha256_hex(view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Identity, FilesAgainstTheCarriedStubs)
{
    const std::string archive("pkg\0", 4);
    struct Case {
        std::string label;
        std::string stub;  // the carried one
        std::string file;
        bool genuine;
        std::uint64_t gap = 0, gap_nonzero = 0, first_nonzero = 0;
    };
    const std::string small = bare_stub(1000);
    // Larger than a block of the reader: compared and hashed in pieces.
    const std::string large = bare_stub(150000, 140000);
    std::string altered = patched(small, 1000);
    altered[300] ^= 1;
    std::string altered_late = patched(large, 150000);
    altered_late[149000] ^= 1;
    std::string gap(64, '\0');
    gap[10] = 'x';
    gap[40] = 'y';
    std::string longer = bare_stub(1001);
    const std::string extended = with_extension(small);
    // Its slots across a block boundary of the reader.
    const std::string extended_large = with_extension(bare_stub(150000, 65536 - 30), 65536 - 30);
    const std::vector<Case> cases = {
        {"the table and setup slots patched", extended,
         slots_patched(patched(extended, 1000), 1000, 2) + archive, true},
        {"the slots patched across a block boundary", extended_large,
         slots_patched(patched(extended_large, 150000), 150000, 7) + archive, true},
        {"the carried stub, patched", small, patched(small, 1000) + archive, true},
        {"a large one", large, patched(large, 150000) + archive, true},
        {"with a zero gap", small, patched(small, 1064) + std::string(64, '\0') + archive, true,
         64},
        {"with bytes in the gap", small, patched(small, 1064) + gap + archive, true, 64, 2, 1010},
        {"carried patched, as a built file might be", patched(small, 5000),
         patched(small, 1000) + archive, true},
        {"one byte of the image changed", small, altered + archive, false},
        {"one byte changed late in a large image", large, altered_late + archive, false},
        {"an image one byte longer", small, patched(longer, 1001) + archive, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const fmt::StubIdentity identity = of_file(c.file, {bare_stub(2000), c.stub});
        EXPECT_EQ(identity.genuine(), c.genuine);
        EXPECT_EQ(identity.source, c.genuine ? fmt::StubIdentity::Source::carried
                                             : fmt::StubIdentity::Source::unknown);
        EXPECT_EQ(identity.gap, c.gap);
        EXPECT_EQ(identity.gap_nonzero, c.gap_nonzero);
        if (c.gap_nonzero) {
            EXPECT_EQ(identity.first_nonzero, c.first_nonzero);
        }
        EXPECT_EQ(identity.digest.size(), 64u);
    }
    // The digest is the masked image's: the same whatever data_offset says.
    EXPECT_EQ(of_file(patched(small, 1000) + archive, {}).digest,
              fmt::sha256_hex(fmt::masked_image(small)));
    EXPECT_EQ(fmt::masked_image(patched(small, 1000)), fmt::masked_image(small));
    EXPECT_EQ(of_file(slots_patched(patched(extended, 1000), 1000, 2) + archive, {}).digest,
              fmt::sha256_hex(fmt::masked_image(extended)));
}

TEST_F(Identity, WithoutAKnownImageNothingIsGenuine)
{
    // No header that tells the image's extent: another maker's program,
    // which locating the archive refuses already; handed one anyway, the
    // identity says it is not ours.
    const std::string stub = "no header " + marker + "\xff\xff\xff\xff";
    const std::string file = patched(stub, 30) + std::string("pkg\0", 4);
    EXPECT_THROW(of_file(file, {stub}), fmt::FormatError);
    const fs::path path = dir / "file.run";
    fmt::SfxFile sfx;
    sfx.file_size = file.size();
    sfx.marker_offset = 10;
    sfx.data_offset = 30;
    const std::vector<std::span<const char>> carried{view(stub)};
    std::ifstream in(path, std::ios::binary);
    const fmt::StubIdentity identity = fmt::identify_stub(in, "'file.run'", sfx, carried);
    EXPECT_FALSE(identity.genuine());
    EXPECT_EQ(identity.digest, "");
}

TEST(IdentityOfAStubFile, TrailingBytesAreGap)
{
    const std::string stub = bare_stub(1000);
    const std::vector<std::span<const char>> carried{view(stub)};
    const auto same = fmt::identify_stub(view(stub), carried);
    EXPECT_TRUE(same.genuine());
    EXPECT_EQ(same.gap, 0u);

    const auto trailing = fmt::identify_stub(view(stub + "junk"), carried);
    EXPECT_TRUE(trailing.genuine());
    EXPECT_EQ(trailing.gap, 4u);
    EXPECT_EQ(trailing.gap_nonzero, 4u);
    EXPECT_EQ(trailing.first_nonzero, 1000u);

    std::string other = stub;
    other[100] ^= 1;
    EXPECT_FALSE(fmt::identify_stub(view(other), carried).genuine());
    EXPECT_FALSE(fmt::identify_stub(view(stub), {}).genuine()) << "neither carried nor listed";
}

// The built stub is known without being carried: its digest is listed.
TEST_F(Identity, TheBuiltStubIsListed)
{
    std::ifstream in(QELPAK_UNIT_SFX, std::ios::binary);
    const std::string stub((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(stub.empty());
    if (!fmt::is_listed(fmt::sha256_hex(fmt::masked_image(stub))))
        GTEST_SKIP() << "the built stub is not listed yet; the stub_digests test says what to do";
    const fmt::StubIdentity identity =
        of_file(patched(stub, static_cast<std::uint32_t>(stub.size())) + std::string("p\0", 2), {});
    EXPECT_EQ(identity.source, fmt::StubIdentity::Source::listed);
}

// Every listed stub runs a walk that verify models: a line whose walk is
// missing or mistyped would have verify refuse every file of that stub.
// The walk a line does not give is the current one only for this version.
TEST(ListedWalks, EveryListedStubHasAKnownWalk)
{
    ASSERT_FALSE(fmt::listed_stubs().empty());
    for (const fmt::ListedStub &stub : fmt::listed_stubs()) {
        SCOPED_TRACE(std::string(stub.digest) + " " + std::string(stub.made_by));
        EXPECT_TRUE(fmt::stub_walk(fmt::walk_of(stub)).known());
        EXPECT_LE(fmt::walk_of(stub), fmt::current_walk);
    }
    EXPECT_EQ(fmt::walk_of({"d", "linux", fmt::qelpak_version(), 0, 0}), fmt::current_walk);
    EXPECT_EQ(fmt::walk_of({"d", "linux", "0.3.9", 0, 0}), 0);
    EXPECT_EQ(fmt::walk_of({"d", "linux", fmt::qelpak_version(), 2, 0}), 2);
    EXPECT_FALSE(fmt::stub_walk(0).known());
    EXPECT_FALSE(fmt::stub_walk(fmt::current_walk + 1).known());
}

// Which of the names today's rules refuse the walks before the third took:
// those refused for a component of dots and spaces, or on DOS for DOS's own
// rules, alone; none under the Windows rules, which refuse a trailing dot
// or space anyway.
TEST(ListedWalks, EarlierWalksTookComponentsOfDotsAndSpaces)
{
#ifdef QELPAK_RULES_DOS_NAMES
    constexpr unsigned dos = QELPAK_RULES_FOLD_CASE | QELPAK_RULES_DOS_DEVICES | QELPAK_RULES_DOS_NAMES;
#else
    constexpr unsigned dos = QELPAK_RULES_FOLD_CASE | QELPAK_RULES_DOS_DEVICES;
#endif
    struct Case {
        const char *directory;  // null: the name is the record's
        std::string name;
        unsigned rules;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"app", "app\\ ..\\x", 0, true},
        {"APP", "app\\. .\\x", dos, true},
        {"app", "app\\x\\ .", 0, true},
        {nullptr, " ..", 0, true},
        {"app", "app\\..\\x", 0, false},         // dots only: always refused
        {"app", "app\\.. \\x", 0, false},        // dots then spaces: refused as well
        {"app", "app\\ ..\\..\\x", 0, false},  // and another component refused anyway
        {"app", "app\\ ..\\CON", dos, false},    // a device
        {"app", "app\\ ..\\x", QELPAK_RULES_WINDOWS_HOST, false},
        {"APP", "APP\\A+B.TXT", dos, true},       // DOS's own rules came later
        {"app", "app\\a b\\CON", 0, true},       // a device only on DOS
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fmt::earlier_walk_takes(c.directory, c.name, c.rules), c.taken);
    }
}

}  // namespace
