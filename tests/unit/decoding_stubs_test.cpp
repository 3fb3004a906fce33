// The two stubs of a system: what a stub decodes, read from its record
// extension in one place, and the tool's choice between the store-only
// stub and the one that decodes a codec, built in or given with --stub.
#include "format/archive.hpp"
#include "format/layout.h"
#include "format/sfx_file.hpp"
#include "format/stub_identity.hpp"
#include "format/systems.hpp"
#include "tool/failure.hpp"
#include "tool/stub.hpp"

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

namespace fmt = qelpak::format;
namespace tool = qelpak::tool;

constexpr std::uint32_t zstd = QELPAK_CODEC_BIT(QELPAK_CODEC_ZSTD);

// The marker, data_offset and a record extension of `length` bytes (its
// length field saying `said`), with `codecs` where a codecs dword fits,
// in `room` bytes in all (the record cut short or followed by bytes that
// are not a codecs dword).
std::string record(std::size_t length, std::uint32_t said, std::uint32_t codecs, std::size_t room)
{
    std::string bytes(room, '\x5A');
    bytes.replace(0, QELPAK_MARKER_SIZE, std::string(fmt::offset_marker.begin(), fmt::offset_marker.end()));
    const auto put = [&](std::size_t at, std::uint32_t value) {
        for (std::size_t k = 0; k < 4 && at + k < bytes.size(); ++k)
            bytes[at + k] = static_cast<char>(value >> (8 * k) & 0xFF);
    };
    put(QELPAK_MARKER_SIZE, 4096);
    const std::size_t at = QELPAK_EXTENSION_AT;
    bytes.replace(at, QELPAK_EXTENSION_MAGIC_SIZE, "QELPAKEX");
    put(at + QELPAK_EXTENSION_LENGTH_AT, said);
    put(at + QELPAK_EXTENSION_VERSION_AT, QELPAK_EXTENSION_VERSION);
    for (std::size_t slot = 0; slot < QELPAK_EXTENSION_PATCHED_SLOTS; ++slot)
        put(at + QELPAK_EXTENSION_TABLE_AT + 4 * slot, QELPAK_UNPATCHED_OFFSET);
    bytes.replace(at + QELPAK_EXTENSION_BUILDER_AT, QELPAK_BUILDER_SIZE, std::string(QELPAK_BUILDER_SIZE, '\0'));
    if (length >= QELPAK_EXTENSION_DECODING_SIZE)
        put(at + QELPAK_EXTENSION_CODECS_AT, codecs);
    return bytes;
}

TEST(DecodedCodecs, TheExtensionsLengthTellsWhetherItsLastDwordIsThere)
{
    const std::size_t full = QELPAK_EXTENSION_AT + QELPAK_EXTENSION_DECODING_SIZE;
    struct Case {
        const char *label;
        std::string bytes;
        std::uint32_t expected;
    };
    std::string no_magic = record(48, 48, zstd, full);
    no_magic[QELPAK_EXTENSION_AT] = 'X';
    const Case cases[] = {
        // A store-only stub's 44 bytes, then bytes of its own: no codecs.
        {"store_only", record(44, 44, 0, full), 0},
        {"zstd", record(48, 48, zstd, full), zstd},
        {"two_codecs", record(48, 48, zstd | QELPAK_CODEC_BIT(QELPAK_CODEC_DEFLATE), full),
         zstd | QELPAK_CODEC_BIT(QELPAK_CODEC_DEFLATE)},
        // A later, longer extension keeps the dword where it is.
        {"longer", record(48, 52, zstd, full + 4), zstd},
        // Says 48 but the bytes end at 44: nothing is read past them.
        {"cut", record(48, 48, zstd, full - 4), 0},
        {"no_extension", no_magic, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::span<const char> bytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(fmt::decoded_codecs(bytes, QELPAK_MARKER_SIZE), c.expected);
        // What a located file's stub decodes is the same reader's answer.
        fmt::SfxFile sfx;
        if (fmt::read_extension(bytes, 0, sfx)) {
            EXPECT_EQ(sfx.codecs, c.expected);
        }
    }
}

// Each system's built-in stubs: the store-only one decodes nothing, the
// other its row's codec; a stub the build or the system lacks is refused
// with what to do.
TEST(DecodingStubs, TheBuiltInStubsAreChosenByCodec)
{
    for (const fmt::System &system : fmt::systems) {
        SCOPED_TRACE(std::string(system.word));
        if (tool::carries_stub(system.kind)) {
            EXPECT_EQ(tool::load_stub(system.kind, std::nullopt).codecs, 0u);
            EXPECT_EQ(tool::stub_missing(system.kind), std::nullopt);
        }
        for (const fmt::Codec &codec : fmt::codecs) {
            SCOPED_TRACE(std::string(codec.word));
            if (!system.decoding_stub(codec.number)) {
                EXPECT_FALSE(tool::carries_stub(system.kind, codec.number));
                EXPECT_EQ(tool::stub_missing(system.kind, codec.number),
                          "qelpak has no " + std::string(system.stub_shown) + " stub that decodes " +
                              std::string(codec.word));
                EXPECT_THROW(tool::load_stub(system.kind, std::nullopt, codec.number), tool::Failure);
                continue;
            }
            if (!tool::carries_stub(system.kind, codec.number)) {
                const auto missing = tool::stub_missing(system.kind, codec.number);
                ASSERT_TRUE(missing);
                EXPECT_NE(missing->find(system.decoding_stub(codec.number)->missing), std::string::npos) << *missing;
                continue;
            }
            const tool::Stub stub = tool::load_stub(system.kind, std::nullopt, codec.number);
            EXPECT_EQ(stub.target, system.kind);
            EXPECT_TRUE(stub.decodes(codec.number));
            EXPECT_EQ(stub.codecs, QELPAK_CODEC_BIT(codec.number));
        }
    }
}

// A codec the system has no stub for is refused as such.
TEST(DecodingStubs, ARefusalNamesTheStubAskedFor)
{
    try {
        tool::load_stub(fmt::StubKind::dos_mz, std::nullopt, QELPAK_CODEC_ZSTD);
        FAIL() << "loaded";
    } catch (const tool::Failure &e) {
        EXPECT_EQ(std::string(e.what()), "qelpak has no DOS stub that decodes zstd");
    }
}

class StubFile : public qelpak::test::Scratch_Dir {};

// A decoding stub given with --stub is taken for what its extension says,
// and known as one qelpak made (verify vouches for it, info says so).
TEST_F(StubFile, ADecodingStubFileIsKnownAndSaysWhatItDecodes)
{
    if (!tool::carries_stub(fmt::StubKind::linux_elf, QELPAK_CODEC_ZSTD))
        GTEST_SKIP() << "this build has no zstd Linux stub";
    const tool::Stub built_in = tool::load_stub(std::nullopt, std::nullopt, QELPAK_CODEC_ZSTD);
    const auto path = dir / "qelpak-sfx-zstd";
    std::ofstream(path, std::ios::binary).write(built_in.image.data(),
                                                static_cast<std::streamsize>(built_in.image.size()));
    testing::internal::CaptureStderr();
    const tool::Stub given = tool::load_stub(std::nullopt, path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(given.codecs, zstd);
    EXPECT_EQ(given.walk, fmt::current_walk);
    const fmt::StubIdentity identity = fmt::identify_stub(given.image, tool::carried_stubs());
    EXPECT_EQ(identity.source, fmt::StubIdentity::Source::carried);
    // The store-only stub stays the default.
    EXPECT_EQ(tool::load_stub(std::nullopt, std::nullopt).codecs, 0u);
}

}  // namespace
