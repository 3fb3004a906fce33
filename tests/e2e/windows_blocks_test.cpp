// Compressed files for Windows, run under Wine: `qelpak create --target
// windows` puts a folder worth compressing in deflate blocks behind the
// stub that decodes them, and that stub's run is the run of the same
// folder stored, behind the store-only stub, message for message; a
// damaged block ends the run as the stored archive cut where the block
// begins ends it; the store-only stub refuses a compressed file before it
// makes anything.
#include "format/layout.h"
#include "loaders.hpp"
#include "support.hpp"
#include "systems.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace qelpak::e2e {
namespace {

std::uint32_t dword_at(const std::string &bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int k = 3; k >= 0; k--)
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(k)));
    return value;
}

void put_dword(std::string &bytes, std::size_t at, std::uint32_t value)
{
    for (int k = 0; k < 4; k++)
        bytes.at(at + static_cast<std::size_t>(k)) = static_cast<char>(value >> (8 * k));
}

// Where a file's stub keeps its record: the marker, then data_offset and
// the extension (layout.h).
struct StubRecord {
    std::size_t marker = 0;
    std::size_t extension() const { return marker + QELPAK_EXTENSION_AT; }
};

StubRecord record_of(const std::string &file)
{
    static const char marker[] = {QELPAK_MARKER_BYTES};
    const std::size_t at = file.find(std::string(marker, QELPAK_MARKER_SIZE));
    EXPECT_NE(at, std::string::npos) << "no stub record";
    return {at};
}

// The block index of a compressed file: each block's place in the file and
// in the stored stream.
struct Block {
    std::size_t file_at = 0;
    std::uint32_t compressed = 0;
    std::uint64_t stored_at = 0;
};

std::vector<Block> blocks_of(const std::string &file)
{
    const StubRecord record = record_of(file);
    const std::size_t data_offset = dword_at(file, record.marker + QELPAK_MARKER_SIZE);
    const std::size_t index = dword_at(file, record.extension() + QELPAK_EXTENSION_BLOCKS_AT);
    std::vector<Block> blocks;
    std::size_t file_at = data_offset + 1;
    std::uint64_t stored_at = 0;
    for (std::uint32_t k = 0; k < dword_at(file, index + QELPAK_INDEX_COUNT_AT); k++) {
        const std::size_t row = index + QELPAK_INDEX_HEADER_SIZE + k * QELPAK_INDEX_ROW_SIZE;
        blocks.push_back({file_at, dword_at(file, row), stored_at});
        file_at += dword_at(file, row);
        stored_at += dword_at(file, row + 4);
    }
    return blocks;
}

// The file with its stub's image replaced by `stub`'s, the slots moved by
// the difference: what lies behind the image (table, index, archive) holds
// no offset of the file.
std::string with_stub(const std::string &file, const fs::path &stub)
{
    const std::string image = read_bytes(stub);
    const std::size_t old_size = dword_at(file, record_of(file).extension() + QELPAK_EXTENSION_TABLE_AT);
    std::string made = image + file.substr(old_size);
    const StubRecord record = record_of(made);
    const auto moved = [&](std::uint32_t offset) {
        return offset == QELPAK_UNPATCHED_OFFSET ? offset
                                                 : static_cast<std::uint32_t>(offset - old_size + image.size());
    };
    const std::size_t data_slot = record.marker + QELPAK_MARKER_SIZE;
    put_dword(made, data_slot, moved(dword_at(file, record_of(file).marker + QELPAK_MARKER_SIZE)));
    for (std::size_t slot : {QELPAK_EXTENSION_TABLE_AT, QELPAK_EXTENSION_BLOCKS_AT}) {
        const std::uint32_t offset = dword_at(file, record_of(file).extension() + slot);
        put_dword(made, record.extension() + slot, moved(offset));
    }
    return made;
}

// One run of a file under Wine in a fresh directory: its standard output
// and error with their CR LF checked and read as "\n", its status, and the
// tree it left (the file aside).
struct WineRun {
    std::string out;
    std::string err;
    int status = -1;
    Tree tree;
};

WineRun run_file(const TempDir &root, const std::string &name, const std::string &bytes,
                 const std::vector<std::string> &args = {})
{
    const fs::path dir = root / ("run-" + name);
    fs::create_directory(dir);
    write_bytes(dir / "app.exe", bytes, fs::perms(0755));
    const Outcome outcome = run_wine(dir / "app.exe", args, dir);
    EXPECT_TRUE(outcome.exited && !outcome.timed_out) << describe(outcome);
    WineRun result;
    std::string why;
    result.out = strip_crlf(outcome.out, why);
    EXPECT_EQ(why, "") << name << ": standard output";
    result.err = strip_crlf(outcome.err, why);
    EXPECT_EQ(why, "") << name << ": standard error";
    result.status = outcome.status;
    result.tree = snapshot(dir);
    result.tree.erase("app.exe");
    return result;
}

// The payload of systems.hpp, a 0-byte file, and a text of 10 MB (several
// blocks, so that they are decoded on the stub's threads).
fs::path make_blocks_payload(const fs::path &root)
{
    const fs::path app = make_payload(root);
    write_bytes(app / "docs/empty.txt", "");
    std::string text;
    for (unsigned k = 0; text.size() < 10'000'000; k++)
        text += "line " + std::to_string(k * 2654435761u % 1000003u) + " of the log\n";
    write_bytes(app / "data/log.txt", text);
    return app;
}

class WindowsBlocks : public ::testing::Test {
  protected:
    void SetUp() override
    {
        for (const char *system : {"windows", "windows-deflate"})
            if (const std::string why = unavailable(loader(system)); !why.empty())
                GTEST_SKIP() << why;
        make_blocks_payload(root.path());
        compressed = made("compressed.exe", {"--compression=default"});
        stored = made("stored.exe", {"--compression=none"});
        const StubRecord record = record_of(compressed);
        ASSERT_EQ(dword_at(compressed, record.extension() + QELPAK_EXTENSION_LENGTH_AT),
                  QELPAK_EXTENSION_DECODING_SIZE);
        ASSERT_EQ(dword_at(compressed, record.extension() + QELPAK_EXTENSION_CODECS_AT),
                  QELPAK_CODEC_BIT(QELPAK_CODEC_DEFLATE));
        ASSERT_GE(blocks_of(compressed).size(), 3u);
        ASSERT_LT(compressed.size(), stored.size() / 4);
    }

    std::string made(const std::string &file, const std::vector<std::string> &options)
    {
        std::vector<std::string> args = {"create", "--target", "windows"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {file, "App"});
        const Outcome outcome = qelpak(args, root.path());
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const Outcome verified = qelpak({"verify", file}, root.path());
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        return read_bytes(root / file);
    }

    TempDir root;
    std::string compressed;
    std::string stored;
};

// Extracting, listing and checking: the stored file's run, byte for byte,
// and the folder itself back.
TEST_F(WindowsBlocks, RunAsTheStoredFileRuns)
{
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{}, {"--list"}, {"--check"}, {"--quiet"}}) {
        const std::string shown = args.empty() ? "extract" : args[0].substr(2);
        SCOPED_TRACE(shown);
        const WineRun expected = run_file(root, "stored-" + shown, stored, args);
        const WineRun actual = run_file(root, "compressed-" + shown, compressed, args);
        EXPECT_EQ(actual.out, expected.out);
        EXPECT_EQ(actual.err, expected.err);
        EXPECT_EQ(actual.status, 0);
        EXPECT_EQ(actual.status, expected.status);
        const std::string differences = compare_trees(expected.tree, actual.tree);
        EXPECT_TRUE(differences.empty()) << differences;
    }
    expect_same_folder(root / "run-compressed-extract/App", root / "App", false);
}

// A block whose bytes are not those of the index: the walk meets the end
// of the stored stream where the block begins, as it meets the end of a
// stored archive cut there, and stderr says which block and why.
TEST_F(WindowsBlocks, ADamagedBlockEndsTheRunAsACutArchive)
{
    const std::vector<Block> blocks = blocks_of(compressed);
    const StubRecord record = record_of(stored);
    const std::size_t stored_data = dword_at(stored, record.marker + QELPAK_MARKER_SIZE);
    for (std::size_t k : {std::size_t{1}, blocks.size() - 1}) {
        SCOPED_TRACE("block " + std::to_string(k + 1));
        std::string damaged = compressed;
        damaged[blocks[k].file_at + blocks[k].compressed / 2] ^= 0x08;
        const std::string cut = stored.substr(0, stored_data + blocks[k].stored_at);
        const WineRun expected = run_file(root, "cut-" + std::to_string(k), cut);
        const WineRun actual = run_file(root, "damaged-" + std::to_string(k), damaged);
        // verify agrees with the run.
        write_bytes(root / "damaged.exe", damaged);
        EXPECT_EQ(qelpak({"verify", "damaged.exe"}, root.path()).status, 1);
        EXPECT_EQ(actual.out, expected.out);
        EXPECT_NE(actual.out.find("Error decoding stored file\n"), std::string::npos) << actual.out;
        EXPECT_EQ(actual.status, 1);
        EXPECT_NE(actual.err.find("block " + std::to_string(k + 1) + " of " + std::to_string(blocks.size())),
                  std::string::npos)
            << actual.err;
        const std::string differences = compare_trees(expected.tree, actual.tree);
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

// The store-only stub knows no record offsets: the entry table that
// requires them is refused before anything is made.
TEST_F(WindowsBlocks, TheStoreOnlyStubRefusesACompressedFileAtOnce)
{
    const WineRun run = run_file(root, "store-only", with_stub(compressed, loader("windows").stub));
    std::string why;
    EXPECT_EQ(after_banner(run.out, why), lines({"Error damaged entry table"})) << why;
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.tree.empty()) << compare_trees({}, run.tree);
}

// zlib is named by the stub that carries it, and by no other.
TEST(WindowsDeflateStub, VersionNamesZlib)
{
    for (const char *system : {"windows", "windows-deflate"}) {
        SCOPED_TRACE(system);
        const Loader &stub = loader(system);
        if (const std::string why = unavailable(stub); !why.empty())
            GTEST_SKIP() << why;
        TempDir root;
        const Outcome run = run_wine(stub.stub, {"--version"}, root.path());
        EXPECT_EQ(run.status, 0) << describe(run);
        const bool named = run.out.find("This program contains zlib") != std::string::npos;
        EXPECT_EQ(named, !stub.decodes.empty()) << run.out;
    }
}

}  // namespace
}  // namespace qelpak::e2e
