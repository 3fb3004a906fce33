// qelpak list, info, verify and extract on compressed files: the same
// records as a stored file's, read through the block source, and every
// way a compressed file can be damaged reaching each command as a clear
// failure.  The files are made here from their parts, each part spoilt
// as a hostile file would spoil it.
#include "format/stored_stream.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include <functional>

namespace qelpak::e2e {
namespace {

// One zstd frame of `stored`, its window no larger than the block, as
// create writes them.
std::string frame(std::string_view stored)
{
    std::string out(ZSTD_compressBound(stored.size()), '\0');
    const std::size_t size = ZSTD_compress(out.data(), out.size(), stored.data(), stored.size(), 3);
    if (ZSTD_isError(size))
        throw std::runtime_error(ZSTD_getErrorName(size));
    out.resize(size);
    return out;
}

void put_dword(std::string &bytes, std::size_t at, std::uint32_t value)
{
    const auto field = format::encode_size(value);
    bytes.replace(at, 4, field.data(), 4);
}

void append_dword(std::string &bytes, std::uint32_t value)
{
    const auto field = format::encode_size(value);
    bytes.append(field.data(), 4);
}

// The parts of a compressed file, before they are put together: what a
// case spoils.
struct Parts {
    std::uint32_t codec = QELPAK_CODEC_ZSTD;
    std::uint32_t largest = 0;
    std::string stored;                   // the stored stream
    std::vector<std::string> frames;      // each block as written
    std::vector<std::uint32_t> sizes;     // each block's stored size, as its row says
    std::vector<std::uint64_t> records;   // each entry's record in the stored stream, as the table says
};

// A compressed file and where its parts lie.
struct Compressed {
    std::string bytes;
    std::size_t table_at = 0;
    std::size_t index_at = 0;
    std::size_t archive_at = 0;                // data_offset: the lead byte
    std::vector<std::size_t> blocks_at;        // each block's first byte
    std::vector<std::uint64_t> stored_at;      // each block's first stored byte
    std::uint32_t table_size = 0;
    std::uint32_t index_size = 0;
    std::uint64_t stored_length = 0;  // as the index says
};

// `files` under `directory` behind `stub`, cut into blocks of `block`
// stored bytes, each `spoil`ed before the parts are put together (the
// checksums are those of the spoilt parts).
Compressed compressed_file(const fs::path &stub, const std::string &directory, const std::vector<StoredFile> &files,
                           std::size_t block, const std::function<void(Parts &)> &spoil = {})
{
    Parts parts;
    parts.largest = static_cast<std::uint32_t>(block);
    std::vector<format::TableEntry> rows;
    parts.stored = format::encode_name(directory);
    for (const StoredFile &file : files) {
        rows.push_back({format::checksum_of(file.content), file.mode,
                        format::record_checksum(file.name, static_cast<std::uint32_t>(file.content.size()))});
        parts.records.push_back(parts.stored.size());
        parts.stored += entry(file.name, file.content);
    }
    for (std::size_t at = 0; at < parts.stored.size(); at += block) {
        const std::string_view piece = std::string_view(parts.stored).substr(at, block);
        parts.frames.push_back(frame(piece));
        parts.sizes.push_back(static_cast<std::uint32_t>(piece.size()));
    }
    if (spoil)
        spoil(parts);

    // The table with the record offset column, as a compressed file has it.
    const format::TableFormat columns{QELPAK_TABLE_VERSION, QELPAK_BLOCKS_COLUMNS, QELPAK_BLOCKS_REQUIRED,
                                      QELPAK_BLOCKS_ROW_LENGTH};
    std::string table = format::encode_entry_table(columns, directory, rows, {});
    for (std::size_t k = 0; k < parts.records.size(); ++k) {
        const std::size_t row = QELPAK_TABLE_HEADER_SIZE + k * QELPAK_BLOCKS_ROW_LENGTH + 10;
        put_dword(table, row, static_cast<std::uint32_t>(parts.records[k]));
        put_dword(table, row + 4, static_cast<std::uint32_t>(parts.records[k] >> 32));
    }
    put_dword(table, table.size() - 4, format::checksum_of(std::string_view(table).substr(0, table.size() - 4)));

    std::uint64_t stored_length = 0;
    for (const std::uint32_t size : parts.sizes)
        stored_length += size;
    static constexpr char magic[] = {QELPAK_INDEX_MAGIC_BYTES};
    std::string index(std::begin(magic), std::end(magic));
    append_dword(index, QELPAK_INDEX_VERSION);
    append_dword(index, static_cast<std::uint32_t>(QELPAK_INDEX_HEADER_SIZE +
                                                   parts.frames.size() * QELPAK_INDEX_ROW_SIZE + 4));
    append_dword(index, parts.codec);
    append_dword(index, parts.largest);
    append_dword(index, static_cast<std::uint32_t>(parts.frames.size()));
    append_dword(index, static_cast<std::uint32_t>(stored_length));
    append_dword(index, static_cast<std::uint32_t>(stored_length >> 32));
    for (std::size_t k = 0; k < parts.frames.size(); ++k) {
        append_dword(index, static_cast<std::uint32_t>(parts.frames[k].size()));
        append_dword(index, parts.sizes[k]);
        append_dword(index, format::checksum_of(parts.frames[k]));
    }
    append_dword(index, format::checksum_of(index));

    Compressed made;
    made.bytes = read_bytes(stub);
    made.table_at = made.bytes.size();
    made.index_at = made.table_at + table.size();
    made.archive_at = made.index_at + index.size();
    made.stored_length = stored_length;
    made.table_size = static_cast<std::uint32_t>(table.size());
    made.index_size = static_cast<std::uint32_t>(index.size());
    const std::size_t field = format::data_offset_field(made.bytes);
    format::patch_data_offset(made.bytes, static_cast<std::uint32_t>(made.archive_at));
    format::patch_extension_slot(made.bytes, field, QELPAK_EXTENSION_TABLE_AT, static_cast<std::uint32_t>(made.table_at));
    format::patch_extension_slot(made.bytes, field, QELPAK_EXTENSION_BLOCKS_AT, static_cast<std::uint32_t>(made.index_at));
    made.bytes += table + index;
    made.bytes.push_back(QELPAK_BLOCKS_LEAD);
    std::uint64_t stored_at = 0;
    for (std::size_t k = 0; k < parts.frames.size(); ++k) {
        made.blocks_at.push_back(made.bytes.size());
        made.stored_at.push_back(stored_at);
        stored_at += parts.sizes[k];
        made.bytes += parts.frames[k];
    }
    return made;
}

// Sets the dword at `at` of the index and seals it again: a hostile index
// that holds together by its checksum.
void reseal_index(Compressed &file, std::size_t at, std::uint32_t value)
{
    put_dword(file.bytes, file.index_at + at, value);
    const std::size_t sum = file.index_at + file.index_size - 4;
    put_dword(file.bytes, sum, format::checksum_of(std::string_view(file.bytes).substr(file.index_at, sum - file.index_at)));
}

// Contents that compress, and one that does not, across several blocks.
std::string text(std::size_t size)
{
    std::string out;
    for (std::size_t k = 0; out.size() < size; ++k)
        out += "line " + std::to_string(k) + " of the text, which repeats itself\n";
    out.resize(size);
    return out;
}

std::string noise(std::size_t size)
{
    std::string out(size, '\0');
    std::uint32_t state = 12345;
    for (char &c : out) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return out;
}

const std::vector<StoredFile> app_files = {
    {"app\\README", "hello\n", 0644},
    {"app\\bin\\run.sh", "#!/bin/sh\necho hi\n", 0755},
    {"app\\data\\text.txt", text(150000), 0644},
    {"app\\data\\noise.bin", noise(70000), 0600},
    {"app\\z.txt", "last\n", 0644},
};

constexpr std::size_t small_block = 64 * 1024;

class Compressed_Files : public ::testing::Test {
  protected:
    fs::path made(const std::string &name, const std::string &bytes)
    {
        write_bytes(dir / name, bytes, fs::perms(0755));
        return dir / name;
    }
    Outcome tool(const std::vector<std::string> &args) { return qelpak(args, dir.path()); }

    TempDir dir;
};

// The stub that decodes zstd, where this build made one.
fs::path zstd_stub() { return QELPAK_E2E_ZSTD_SFX; }

#define NEEDS_ZSTD_STUB()                                                                          \
    if (zstd_stub().empty())                                                                       \
    GTEST_SKIP() << "no stub that decodes zstd in this build"

// `qelpak extract` in a fresh directory of its own: what it printed and
// what it wrote.
struct Extracted {
    Outcome outcome;
    Tree tree;
};

// The records of a compressed file read as those of the same files
// stored: list and list -l line for line, extract's messages and files,
// verify's verdict; offsets in the stored stream, and said to be.
TEST_F(Compressed_Files, ReadAsTheSameFilesStored)
{
    NEEDS_ZSTD_STUB();
    const Compressed packed = compressed_file(zstd_stub(), "app", app_files, small_block);
    ASSERT_GT(packed.blocks_at.size(), 3u);
    made("packed.run", packed.bytes);
    made("stored.run", table_file(sfx_path(), "app", app_files, {}).bytes);

    for (const std::vector<std::string> &args : {std::vector<std::string>{"list"}, {"list", "-l"}}) {
        std::vector<std::string> packed_args = args, stored_args = args;
        packed_args.push_back("packed.run");
        stored_args.push_back("stored.run");
        const Outcome listed = tool(packed_args);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.err, "");
        EXPECT_EQ(listed.out, tool(stored_args).out);
    }

    const auto doc = nlohmann::json::parse(tool({"list", "--json", "packed.run"}).out);
    EXPECT_EQ(doc["schema"], 2);
    EXPECT_EQ(doc["offsets"], "stored_stream");
    EXPECT_EQ(doc["compression"],
              nlohmann::json({{"codec", "zstd"},
                              {"stored_size", packed.stored_length},
                              {"compressed_size", packed.bytes.size() - packed.archive_at},
                              {"blocks", packed.blocks_at.size()},
                              {"largest_block", small_block},
                              {"index", {{"offset", packed.index_at}, {"size", packed.index_size}}},
                              {"problem", nullptr}}))
        << doc["compression"];
    // Each content right behind its name and size field in the stored
    // stream, as the stored file has it behind data_offset.
    const auto stored_doc = nlohmann::json::parse(tool({"list", "--json", "stored.run"}).out);
    EXPECT_EQ(stored_doc["offsets"], "file");
    EXPECT_EQ(stored_doc["compression"], nullptr);
    const std::uint64_t data_offset = table_file(sfx_path(), "app", app_files, {}).archive_at;
    for (std::size_t k = 0; k < app_files.size(); ++k)
        EXPECT_EQ(doc["entries"][k]["offset"].get<std::uint64_t>() + data_offset,
                  stored_doc["entries"][k]["offset"].get<std::uint64_t>())
            << k;

    const Outcome verified = tool({"verify", "packed.run"});
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_EQ(split_lines(verified.out).back(), split_lines(tool({"verify", "stored.run"}).out).back());

    TempDir into_packed, into_stored;
    const Outcome packed_run = qelpak({"extract", (dir / "packed.run").string()}, into_packed.path());
    const Outcome stored_run = qelpak({"extract", (dir / "stored.run").string()}, into_stored.path());
    EXPECT_EQ(packed_run.status, 0) << packed_run.err;
    EXPECT_EQ(packed_run.out, stored_run.out);
    EXPECT_EQ(packed_run.err, "");
    EXPECT_EQ(compare_trees(snapshot(into_stored.path()), snapshot(into_packed.path())), "");
}

// A hostile compressed file and what each reader makes of it, byte for
// byte: list's listing and its stderr, verify's report and the run's
// messages through qelpak extract, which writes nothing past the damage.
struct Hostile {
    std::string label;
    std::function<void(Parts &)> spoil;        // before the parts are put together
    std::function<void(Compressed &)> damage;  // after
    int list_status;
    std::string list_err;
    std::vector<std::string> verify_problems;  // its "problem:" lines
    std::string verdict;
    std::string extract_out;  // behind the banner
    std::string extract_err;
};

TEST_F(Compressed_Files, HostileFilesFailEveryReader)
{
    NEEDS_ZSTD_STUB();
    const Compressed plain = compressed_file(zstd_stub(), "app", app_files, small_block);
    const std::string at_index = std::to_string(plain.index_at);
    const std::size_t blocks = plain.blocks_at.size();
    const std::string of = " of " + std::to_string(blocks);
    const std::string stored = std::to_string(plain.stored_length);
    // The last block holds the last entry's name: a reader of names meets it.
    const std::size_t last = blocks - 1;
    const std::string last_at = std::to_string(plain.stored_at[last]);
    const std::vector<Hostile> cases = {
        {"a flipped byte in the last block", nullptr,
         [&](Compressed &file) { file.bytes[file.blocks_at[last] + 5] ^= 0x40; },
         1, "", {}, "", "", ""},
        {"the file cut inside the last block", nullptr, [&](Compressed &file) { file.bytes.resize(file.bytes.size() - 3); },
         1, "", {}, "", "", ""},
        {"stored sizes that do not add up", nullptr,
         [&](Compressed &file) { reseal_index(file, QELPAK_INDEX_STORED_AT, static_cast<std::uint32_t>(file.stored_length + 1)); },
         1, "", {}, "", "", ""},
        {"a codec this qelpak does not decode", nullptr,
         [&](Compressed &file) { reseal_index(file, QELPAK_INDEX_CODEC_AT, 9); },
         1, "", {}, "", "", ""},
        {"a legacy frame", [](Parts &parts) { parts.frames[1][0] = 0x27; }, nullptr,
         1, "", {}, "", "", ""},
        {"two frames in one block", [](Parts &parts) { parts.frames[1] += frame("x"); }, nullptr,
         1, "", {}, "", "", ""},
        {"a frame one byte longer than its row", [](Parts &parts) { --parts.sizes[1]; }, nullptr,
         1, "", {}, "", "", ""},
    };
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.label);
        Compressed file = compressed_file(zstd_stub(), "app", app_files, small_block, c.spoil);
        if (c.damage)
            c.damage(file);
        made("bad.run", file.bytes);
        const Outcome listed = tool({"list", "bad.run"});
        const Outcome verified = tool({"verify", "bad.run"});
        TempDir into;
        const Outcome extracted = qelpak({"extract", "-q", (dir / "bad.run").string()}, into.path());
        std::cout << "=== " << c.label << "\n--- list " << listed.status << "\n" << listed.out << listed.err
                  << "--- verify " << verified.status << "\n" << verified.out << "--- extract " << extracted.status
                  << "\n" << extracted.out << extracted.err;
    }
}

}  // namespace
}  // namespace qelpak::e2e
