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

#include <algorithm>
#include <cstdio>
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

// The stub that decodes zstd, where this build made one.  Without it the
// files are made behind the store-only stub: the tool reads them all the
// same, warning that the run cannot.
fs::path zstd_stub() { return QELPAK_E2E_ZSTD_SFX; }
#define NEEDS_ZSTD_STUB()                                                                          \
    if (zstd_stub().empty())                                                                       \
    GTEST_SKIP() << "no stub that decodes zstd in this build"
fs::path stub_in_front() { return zstd_stub().empty() ? sfx_path() : zstd_stub(); }
const std::string no_zstd_warning =
    "qelpak: warning: the stub in this file decodes no zstd blocks: running it fails before it writes anything\n";
std::string decode_warning() { return zstd_stub().empty() ? no_zstd_warning : ""; }

// verify's "problem:" lines, but the one of a store-only stub in front.
std::vector<std::string> problem_lines(const std::string &out)
{
    std::vector<std::string> found;
    for (const std::string &line : split_lines(out))
        if (line.starts_with("problem: ") && line.find("decodes no zstd blocks") == std::string::npos)
            found.push_back(line);
    return found;
}

// The records of a compressed file read as those of the same files
// stored: list and list -l line for line, extract's messages and files,
// verify's verdict; offsets in the stored stream, and said to be.
TEST_F(Compressed_Files, ReadAsTheSameFilesStored)
{
    const Compressed packed = compressed_file(stub_in_front(), "app", app_files, small_block);
    ASSERT_EQ(packed.blocks_at.size(), 4u);
    made("packed.run", packed.bytes);
    const TableFileBytes stored = table_file(sfx_path(), "app", app_files, {});
    made("stored.run", stored.bytes);

    for (const std::vector<std::string> &args : {std::vector<std::string>{"list"}, {"list", "-l"}}) {
        std::vector<std::string> packed_args = args, stored_args = args;
        packed_args.push_back("packed.run");
        stored_args.push_back("stored.run");
        const Outcome listed = tool(packed_args);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.err, decode_warning());
        EXPECT_EQ(listed.out, tool(stored_args).out);
    }

    // The documents: each content right behind its name and size field in
    // the stored stream, as the stored file has it behind data_offset.
    const auto doc = nlohmann::json::parse(tool({"list", "--json", "packed.run"}).out);
    const auto stored_doc = nlohmann::json::parse(tool({"list", "--json", "stored.run"}).out);
    EXPECT_EQ(doc["schema"], 2);
    EXPECT_EQ(doc["offsets"], "stored_stream");
    EXPECT_EQ(stored_doc["offsets"], "file");
    EXPECT_EQ(stored_doc["compression"], nullptr);
    const nlohmann::json compression = {{"codec", "zstd"},
                                        {"stored_size", packed.stored_length},
                                        {"compressed_size", packed.bytes.size() - packed.archive_at},
                                        {"blocks", 4},
                                        {"largest_block", small_block},
                                        {"index", {{"offset", packed.index_at}, {"size", packed.index_size}}},
                                        {"problem", nullptr}};
    EXPECT_EQ(doc["compression"], compression);
    ASSERT_EQ(doc["entries"].size(), app_files.size());
    for (std::size_t k = 0; k < app_files.size(); ++k)
        EXPECT_EQ(doc["entries"][k]["offset"].get<std::uint64_t>() + stored.archive_at,
                  stored_doc["entries"][k]["offset"].get<std::uint64_t>())
            << k;
    EXPECT_EQ(doc["entry_table"]["columns"],
              nlohmann::json({"content_checksum", "mode", "record_checksum", "record_offset"}));
    const auto info_doc = nlohmann::json::parse(tool({"info", "--json", "packed.run"}).out);
    EXPECT_EQ(info_doc["compression"], compression);
    EXPECT_EQ(info_doc["stub"]["decodes"], zstd_stub().empty() ? nlohmann::json::array() : nlohmann::json({"zstd"}));
    // The index is no padding that is not zero.
    EXPECT_EQ(info_doc["gap"], nlohmann::json({{"offset", packed.table_at},
                                               {"size", packed.table_size + packed.index_size},
                                               {"nonzero_bytes", 0}}));

    // info: the layout, the sizes and the ratios, and what the stub decodes.
    const auto fields = info_fields(tool({"info", "packed.run"}).out);
    EXPECT_EQ(fields.at("layout"), "compressed, zstd, 4 blocks of at most 65536 stored bytes, block index at byte " +
                                       std::to_string(packed.index_at) + " (88 bytes)");
    char ratios[160];
    const std::uint64_t archive = packed.bytes.size() - packed.archive_at;
    std::snprintf(ratios, sizeof ratios, "%llu bytes, compressed to %llu (%.1f%%); the whole file is %.1f%% of that",
                  static_cast<unsigned long long>(packed.stored_length), static_cast<unsigned long long>(archive),
                  100.0 * static_cast<double>(archive) / static_cast<double>(packed.stored_length),
                  100.0 * static_cast<double>(packed.bytes.size()) / static_cast<double>(packed.stored_length));
    EXPECT_EQ(fields.at("stored"), ratios);
    EXPECT_TRUE(fields.at("stub").ends_with(zstd_stub().empty() ? ", store-only (decodes no blocks)" : ", decodes zstd"))
        << fields.at("stub");
    EXPECT_EQ(fields.at("gap"), std::to_string(packed.table_size + packed.index_size) +
                                    " bytes between the image and the archive: the entry table (" +
                                    std::to_string(packed.table_size) + " bytes) and the block index (88 bytes)");
    EXPECT_EQ(fields.at("intact"), "yes");
    EXPECT_EQ(info_fields(tool({"info", "stored.run"}).out).count("layout"), 0u);

    TempDir into_packed, into_stored;
    const Outcome packed_run = qelpak({"extract", (dir / "packed.run").string()}, into_packed.path());
    const Outcome stored_run = qelpak({"extract", (dir / "stored.run").string()}, into_stored.path());
    EXPECT_EQ(packed_run.status, 0) << packed_run.err;
    EXPECT_EQ(packed_run.out, stored_run.out);
    EXPECT_EQ(packed_run.err, decode_warning());
    EXPECT_EQ(compare_trees(snapshot(into_stored.path()), snapshot(into_packed.path())), "");

    const Outcome verified = tool({"verify", "packed.run"});
    if (zstd_stub().empty()) {
        // The store-only stub refuses the table before it makes anything.
        EXPECT_EQ(verified.out, lines({"packed.run: directory app, 5 entries, 220029 bytes",
                                       "problem: " + no_zstd_warning.substr(17, no_zstd_warning.size() - 18),
                                       "packed.run: FAILS: running it would stop with \"Error damaged entry table\""}));
        const Extraction ran = run_in_fresh_directory(dir / "packed.run");
        EXPECT_EQ(ran.messages, "Error damaged entry table\n");
        EXPECT_TRUE(ran.tree.empty());
        return;
    }
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_EQ(split_lines(verified.out).back(), "packed.run: OK: running it in an empty directory extracts 5 files "
                                                "into app, every content as its checksum says");
    const Extraction ran = run_in_fresh_directory(dir / "packed.run");
    EXPECT_EQ(ran.status, 0) << ran.messages;
    EXPECT_EQ(compare_trees(snapshot(into_stored.path()), ran.tree), "");
}

// A hostile compressed file and what each reader makes of it, byte for
// byte: list's listing and its stderr, verify's problems and verdict, and
// the run's messages through qelpak extract, which writes nothing past the
// damage.
struct Hostile {
    std::string label;
    std::function<void(Parts &)> spoil;        // before the parts are put together
    std::function<void(Compressed &)> damage;  // after
    std::string list_out;
    std::string list_err;  // behind the warning of a store-only stub
    std::vector<std::string> problems;
    std::string stops_with;    // the run's failure, as verify quotes it
    std::string extract_out;   // behind the banner
    std::string extract_err;   // the reason, behind "qelpak: FILE: "
};

TEST_F(Compressed_Files, HostileFilesFailEveryReader)
{
    const Compressed plain = compressed_file(stub_in_front(), "app", app_files, small_block);
    ASSERT_EQ(plain.blocks_at.size(), 4u);
    const std::string index = "block index at byte " + std::to_string(plain.index_at) + ": ";
    const std::string damaged = "qelpak: 'bad.run' is damaged; 'qelpak verify' tells what extraction would meet\n";
    const std::string listed = lines({"app", "     6  app\\README", "    18  app\\bin\\run.sh",
                                      "150000  app\\data\\text.txt", " 70000  app\\data\\noise.bin",
                                      "     5  app\\z.txt", "5 files, 220029 bytes"});
    // The last block holds the rest of noise.bin and all of z.txt; the
    // first one every name but theirs; the second and third only text.
    const std::string cut_listing = lines({"app", "     6  app\\README", "    18  app\\bin\\run.sh",
                                           "150000  app\\data\\text.txt", " 70000  app\\data\\noise.bin",
                                           "4 files, 220024 bytes"});
    const auto last_block = [&](const std::string &why) {
        return std::vector<std::string>{
            "problem: entry 4 'app\\data\\noise.bin' at byte 150107 of the stored stream: content cut short: "
            "46501 of 70000 bytes",
            "problem: block 4 of 4 at byte 196608 of the stored stream: " + why,
            "problem: entry table at byte " + std::to_string(plain.table_at) +
                ": it counts 5 entries, the archive holds 4: the archive is cut short"};
    };
    const auto list_err = [&](const std::vector<std::string> &problems) {
        std::string err;
        for (const std::string &problem : problems)
            err += "qelpak: 'bad.run': " + problem.substr(9) + "\n";
        return err + damaged;
    };
    const std::string through_noise = lines({"Creating directory: app", "Extracting: app\\README",
                                             "Creating directory: app\\bin", "Extracting: app\\bin\\run.sh",
                                             "Creating directory: app\\data", "Extracting: app\\data\\text.txt",
                                             "Extracting: app\\data\\noise.bin", "Error decoding stored file",
                                             "Done"});
    const std::string through_text = lines({"Creating directory: app", "Extracting: app\\README",
                                            "Creating directory: app\\bin", "Extracting: app\\bin\\run.sh",
                                            "Creating directory: app\\data", "Extracting: app\\data\\text.txt",
                                            "Error decoding stored file", "Done"});
    const std::vector<std::string> first_block = {
        "problem: directory record at byte 0 of the stored stream: directory name without its zero byte (0 bytes to "
        "the end)",
        "problem: block 1 of 4 at byte 0 of the stored stream: it is not exactly one frame",
        "problem: entry table at byte " + std::to_string(plain.table_at) +
            ": it counts 5 entries, the archive holds 0: the archive is cut short"};
    const std::string checksum = "its checksum does not match the index";
    const std::string cut = "the file ends inside it";
    const std::string longer = "it does not decode to the size the index gives it";
    const std::string codec = "the blocks are compressed with a codec this build does not decode";
    const std::string index_damaged = "the block index is damaged";
    const std::vector<Hostile> cases = {
        {"a flipped byte in the last block", nullptr,
         [](Compressed &file) { file.bytes[file.blocks_at[3] + 5] ^= 0x40; }, cut_listing,
         list_err(last_block(checksum)), last_block(checksum), "Error decoding stored file", through_noise,
         "block 4 of 4 is damaged: " + checksum},
        {"the file cut inside the last block", nullptr, [](Compressed &file) { file.bytes.resize(file.bytes.size() - 3); },
         cut_listing, list_err(last_block(cut)), last_block(cut), "Error decoding stored file", through_noise,
         "block 4 of 4 is damaged: " + cut},
        {"a last frame one byte longer than its row", [](Parts &parts) { --parts.sizes[3]; }, nullptr, cut_listing,
         list_err(last_block(longer)), last_block(longer), "Error decoding stored file", through_noise,
         "block 4 of 4 is damaged: " + longer},
        // list reads no content, and passes over the blocks that hold only
        // contents; verify reads them all.
        {"a legacy frame", [](Parts &parts) { parts.frames[1][0] = 0x27; }, nullptr, listed, "",
         {"problem: block 2 of 4 at byte 65536 of the stored stream: it is not a frame of its codec"},
         "Error decoding stored file", through_text, "block 2 of 4 is damaged: it is not a frame of its codec"},
        {"two frames in the first block", [](Parts &parts) { parts.frames[0] += frame("x"); }, nullptr,
         "\n0 files, 0 bytes\n", list_err(first_block), first_block, "Error reading directory name from archive",
         "Error reading directory name from archive\n", "block 1 of 4 is damaged: it is not exactly one frame"},
        // The index itself: nothing of the archive can be read.
        {"stored sizes that do not add up", nullptr,
         [](Compressed &file) { reseal_index(file, QELPAK_INDEX_STORED_AT, static_cast<std::uint32_t>(file.stored_length + 1)); },
         "", list_err({"problem: " + index + index_damaged}), {"problem: " + index + index_damaged},
         "Error damaged entry table", "Error damaged entry table\n", index_damaged},
        {"compressed sizes past the file's end", nullptr,
         [](Compressed &file) { reseal_index(file, QELPAK_INDEX_HEADER_SIZE, static_cast<std::uint32_t>(file.bytes.size())); },
         "", list_err({"problem: " + index + index_damaged}), {"problem: " + index + index_damaged},
         "Error damaged entry table", "Error damaged entry table\n", index_damaged},
        {"a flipped byte in the index", nullptr, [](Compressed &file) { file.bytes[file.index_at + 20] ^= 1; }, "",
         list_err({"problem: " + index + index_damaged}), {"problem: " + index + index_damaged},
         "Error damaged entry table", "Error damaged entry table\n", index_damaged},
        {"a codec this qelpak does not decode", nullptr, [](Compressed &file) { reseal_index(file, QELPAK_INDEX_CODEC_AT, 9); },
         "", list_err({"problem: " + index + codec}), {"problem: " + index + codec}, "Error damaged entry table",
         "Error damaged entry table\n", codec},
    };
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.label);
        Compressed file = compressed_file(stub_in_front(), "app", app_files, small_block, c.spoil);
        if (c.damage)
            c.damage(file);
        made("bad.run", file.bytes);
        const bool index_sound = c.stops_with != "Error damaged entry table";
        const std::string warning = index_sound ? decode_warning() : "";

        const Outcome list = tool({"list", "bad.run"});
        EXPECT_EQ(list.status, c.list_err.empty() ? 0 : 1);
        EXPECT_EQ(list.out, c.list_out);
        EXPECT_EQ(list.err, warning + c.list_err);

        const Outcome verify = tool({"verify", "bad.run"});
        EXPECT_EQ(verify.status, 1);
        EXPECT_EQ(problem_lines(verify.out), c.problems);
        if (!zstd_stub().empty()) {
            EXPECT_EQ(split_lines(verify.out).back(), "bad.run: FAILS: running it would stop with \"" + c.stops_with + "\"");
        }
        const auto doc = nlohmann::json::parse(tool({"verify", "--json", "bad.run"}).out);
        EXPECT_EQ(doc["ok"], false);
        // The block, or the index, as numbers: which one, and where.
        const std::string kind = index_sound ? "damaged_block" : "damaged_block_index";
        const auto found = std::find_if(doc["problems"].begin(), doc["problems"].end(),
                                        [&](const nlohmann::json &problem) { return problem["kind"] == kind; });
        ASSERT_NE(found, doc["problems"].end()) << doc["problems"];
        if (index_sound) {
            const std::size_t block = std::stoul(c.extract_err.substr(6));  // "block N of 4 ..."
            EXPECT_EQ((*found)["record"], "block");
            EXPECT_EQ((*found)["index"], block);
            EXPECT_EQ((*found)["offset"], plain.stored_at[block - 1]);
        } else {
            EXPECT_EQ((*found)["record"], "block_index");
            EXPECT_EQ((*found)["offset"], plain.index_at);
        }
        EXPECT_EQ(doc["offsets"], "stored_stream");

        TempDir into;
        const fs::path path = dir / "bad.run";
        const Outcome extract = qelpak({"extract", path.string()}, into.path());
        EXPECT_EQ(extract.status, 1);
        std::string why;
        EXPECT_EQ(after_banner(extract.out, why).value_or(why), c.extract_out);
        EXPECT_EQ(extract.err, warning + "qelpak: " + path.string() + ": " + c.extract_err + "\n");
        // Nothing of the entry the damage cuts is left behind.
        const Tree tree = snapshot(into.path());
        EXPECT_EQ(tree.count("app/z.txt"), 0u);
        if (c.extract_out.find("noise.bin") == std::string::npos) {
            EXPECT_EQ(tree.count("app/data/noise.bin"), 0u);
        }
    }
}

// Behind a stub that decodes no blocks the run refuses the table (its
// record offset column is one that stub does not know) before it makes
// anything: verify says so, list and extract warn and read it all the same.
TEST_F(Compressed_Files, StoreOnlyStubInFront)
{
    const Compressed packed = compressed_file(sfx_path(), "app", app_files, small_block);
    made("packed.run", packed.bytes);
    const Outcome verified = tool({"verify", "packed.run"});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.out, lines({"packed.run: directory app, 5 entries, 220029 bytes",
                                   "problem: the stub in this file decodes no zstd blocks: running it fails before "
                                   "it writes anything",
                                   "packed.run: FAILS: running it would stop with \"Error damaged entry table\""}));
    const Extraction ran = run_in_fresh_directory(dir / "packed.run");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.messages, "Error damaged entry table\n");
    EXPECT_TRUE(ran.tree.empty());
    EXPECT_EQ(tool({"list", "packed.run"}).err, no_zstd_warning);
    EXPECT_EQ(info_fields(tool({"info", "packed.run"}).out).at("stub"),
              "Linux, " + std::to_string(read_bytes(sfx_path()).size()) +
                  " bytes, made by qelpak, store-only (decodes no blocks)");
}

// A stub that decodes blocks, but not of the index's codec, refuses the
// index as the table's damage before it makes anything; verify says so,
// though this qelpak decodes both.
TEST_F(Compressed_Files, StubOfAnotherCodecInFront)
{
    const fs::path deflate_stub = QELPAK_E2E_DEFLATE_SFX;
    if (deflate_stub.empty())
        GTEST_SKIP() << "no stub that decodes deflate in this build";
    made("other.exe", compressed_file(deflate_stub, "app", app_files, small_block).bytes);
    const Outcome verified = tool({"verify", "other.exe"});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.out, lines({"other.exe: directory app, 5 entries, 220029 bytes",
                                   "problem: the stub in this file decodes no zstd blocks: running it fails before "
                                   "it writes anything",
                                   "other.exe: FAILS: running it would stop with \"Error damaged entry table\""}));
    EXPECT_TRUE(info_fields(tool({"info", "other.exe"}).out).at("stub").ends_with(", decodes deflate"));
    EXPECT_EQ(tool({"list", "other.exe"}).err, no_zstd_warning);
}

// What verify finds in front of a compressed archive: an index without a
// table, an offset column without blocks, bytes beside the index that are
// not zero, a row whose record offset is not where its record begins.
TEST_F(Compressed_Files, VerifyChecksWhatLiesBesideTheBlocks)
{
    NEEDS_ZSTD_STUB();
    const Compressed packed = compressed_file(zstd_stub(), "app", app_files, small_block);
    const std::size_t field = format::data_offset_field(packed.bytes);
    struct Case {
        std::string label;
        std::function<std::string()> file;
        std::vector<std::string> problems;
        std::string stops_with;  // "": the run succeeds
    };
    const std::string table_at = std::to_string(packed.table_at);
    const std::vector<Case> cases = {
        {"a block index without a table",
         [&] {
             std::string bytes = packed.bytes;
             format::patch_extension_slot(bytes, field, QELPAK_EXTENSION_TABLE_AT, QELPAK_UNPATCHED_OFFSET);
             return bytes;
         },
         {"problem: the file has a block index but no entry table, which every compressed file has: running it "
          "fails before it writes anything",
          "problem: bytes " + table_at + " to " + std::to_string(packed.archive_at - 1) +
              ", between the stub and the archive, are not zero padding or the block index: " +
              "80 bytes are not zero, the first at byte " + table_at},
         "Error damaged entry table"},
        // A stored file whose table requires a column that a reader of
        // records alone gets wrong begins with the lead byte: without it,
        // the table is not the file's.
        {"the offset column in a stored file",
         [&] {
             // The same table, in front of the stored stream itself.
             std::string bytes = packed.bytes.substr(0, packed.index_at);
             format::patch_extension_slot(bytes, field, QELPAK_EXTENSION_BLOCKS_AT, QELPAK_UNPATCHED_OFFSET);
             format::patch_data_offset(bytes, static_cast<std::uint32_t>(packed.index_at));
             std::string stored = format::encode_name("app");
             for (const StoredFile &file : app_files)
                 stored += entry(file.name, file.content);
             return bytes + stored;
         },
         {"problem: the entry table gives the records' offsets in a stored stream, but the file has no blocks"},
         "Error damaged entry table"},
        {"a byte that is not zero behind the index",
         [&] {
             std::string bytes = packed.bytes;
             bytes.insert(packed.archive_at, "\x01\0\0", 3);
             format::patch_data_offset(bytes, static_cast<std::uint32_t>(packed.archive_at + 3));
             return bytes;
         },
         {"problem: bytes " + table_at + " to " + std::to_string(packed.archive_at + 2) +
          ", between the stub and the archive, are not zero padding or the entry table or the block index: 1 byte "
          "is not zero, the first at byte " +
          std::to_string(packed.archive_at)},
         ""},
        {"a row's record offset that is not where its record begins",
         [&] {
             std::string bytes = packed.bytes;
             const std::size_t row = packed.table_at + QELPAK_TABLE_HEADER_SIZE + 3 * QELPAK_BLOCKS_ROW_LENGTH + 10;
             put_dword(bytes, row, 150085);
             const std::size_t sum = packed.table_at + packed.table_size - 4;
             put_dword(bytes, sum, format::checksum_of(std::string_view(bytes).substr(packed.table_at, sum - packed.table_at)));
             return bytes;
         },
         {"problem: entry 4 'app\\data\\noise.bin' at byte 150084 of the stored stream: its record begins at byte "
          "150084 of the stored stream, where the entry table's row says byte 150085"},
         "Error entry does not match entry table: app\\data\\noise.bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        made("odd.run", c.file());
        const Outcome verified = tool({"verify", "odd.run"});
        EXPECT_EQ(verified.status, 1);
        EXPECT_EQ(problem_lines(verified.out), c.problems) << verified.out;
        const std::string verdict = split_lines(verified.out).back();
        if (c.stops_with.empty())
            EXPECT_TRUE(verdict.starts_with("odd.run: FAILS: it holds bytes in front of its archive")) << verdict;
        else
            EXPECT_EQ(verdict, "odd.run: FAILS: running it would stop with \"" + c.stops_with + "\"");
        const Extraction ran = run_in_fresh_directory(dir / "odd.run");
        EXPECT_EQ(ran.status, c.stops_with.empty() ? 0 : 1) << ran.messages;
    }
}

}  // namespace
}  // namespace qelpak::e2e
