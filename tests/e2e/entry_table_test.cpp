// The entry table's version 2 as every reader of a made file meets it: the
// stub's run, --list and --check, and qelpak's verify, list and info.  The
// run's own messages for each damage are in the case table (cases.json).
#include "format/sfx_file.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace qelpak::e2e {
namespace {

class EntryTable : public ::testing::Test {
  public:
    TempDir dir;

    Outcome tool(const std::vector<std::string> &args) { return qelpak(args, dir.path()); }
    Outcome stub(const std::string &file, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{"./" + file};
        argv.insert(argv.end(), args.begin(), args.end());
        return run({dir / file, argv, dir.path(), {}, {}});
    }
};

const std::vector<StoredFile> app_files = {
    {"app\\etc\\config", "mode=1\n", 0644},
    {"app\\readme", "read me\n", 0644},
    {"app\\run.sh", "#!/bin/sh\n", 0755},
};

// Every reader but the run itself, on a file that does not match its
// table, each with what it must say: the command fails, and says so in its
// own words.
struct Reader {
    std::string label;
    std::vector<std::string> args;  // "FILE" stands for the file
    bool by_stub;
};
const std::vector<Reader> readers = {
    {"verify", {"verify", "FILE"}, false},
    {"list", {"list", "FILE"}, false},
    {"list --json", {"list", "--json", "FILE"}, false},
    {"info", {"info", "FILE"}, false},
    {"info --json", {"info", "--json", "FILE"}, false},
    {"stub --list", {"--list"}, true},
    {"stub --check", {"--check"}, true},
};

Outcome read_with(EntryTable &test, const Reader &reader, const std::string &file)
{
    std::vector<std::string> args = reader.args;
    for (std::string &arg : args)
        if (arg == "FILE")
            arg = file;
    return reader.by_stub ? test.stub(file, args) : test.tool(args);
}

// A file cut behind its second entry ends cleanly, but its table counts
// three: every reader fails it, as the run would.
TEST_F(EntryTable, ArchiveCutAtAnEntryBoundaryFailsEveryReader)
{
    const TableFileBytes whole = table_file(sfx_path(), "app", app_files, {});
    write_bytes(dir / "cut.run", whole.bytes.substr(0, whole.entry_ends[1]), fs::perms(0755));
    for (const Reader &reader : readers) {
        SCOPED_TRACE(reader.label);
        const Outcome outcome = read_with(*this, reader, "cut.run");
        EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
        if (reader.args.size() > 1 && reader.args[1] == "--json") {
            const auto doc = nlohmann::json::parse(outcome.out);
            EXPECT_EQ(doc["intact"], false);
            if (reader.args[0] == "list") {
                ASSERT_EQ(doc["problems"].size(), 1u) << outcome.out;
                EXPECT_NE(doc["problems"][0]["message"].get<std::string>().find(
                              "it counts 3 entries, the archive holds 2"),
                          std::string::npos)
                    << outcome.out;
            }
        }
    }
    EXPECT_EQ(stub("cut.run", {"--check"}).err,
              "cut.run: the archive holds fewer entries than its entry table counts\n");
    EXPECT_NE(tool({"list", "cut.run"}).err.find(
                  "entry table at byte " + std::to_string(whole.table_at) +
                  ": it counts 3 entries, the archive holds 2: the archive is cut short\n"),
              std::string::npos);
    EXPECT_EQ(info_fields(tool({"info", "cut.run"}).out).at("intact"), "no (see 'qelpak verify')");
}

// One bit of a stored name flipped (config to congig): no reader takes
// the file as sound, and each names the entry.
TEST_F(EntryTable, FlippedNameBitFailsEveryReader)
{
    TableFileBytes file = table_file(sfx_path(), "app", app_files, {});
    const std::size_t name_at = file.archive_at + 4;  // behind "app\0"
    ASSERT_EQ(file.bytes.substr(name_at, 14), "app\\etc\\config");
    file.bytes[name_at + 11] ^= 1;
    write_bytes(dir / "bad.run", file.bytes, fs::perms(0755));
    for (const Reader &reader : readers) {
        SCOPED_TRACE(reader.label);
        const Outcome outcome = read_with(*this, reader, "bad.run");
        EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    }
    EXPECT_EQ(stub("bad.run", {"--check"}).err,
              "bad.run: entry 1 'app\\etc\\congig': its name or size is not the one the entry table "
              "recorded\n");
    const Outcome verify = tool({"verify", "bad.run"});
    EXPECT_NE(verify.out.find("problem: entry 1 'app\\etc\\congig' at byte " + std::to_string(name_at) +
                              ": its name or size is not the one the entry table recorded"),
              std::string::npos)
        << verify.out;
    EXPECT_NE(verify.out.find("FAILS: running it would stop with \"Error entry does not match entry "
                              "table: app\\etc\\congig\""),
              std::string::npos)
        << verify.out;

    const Extraction ran = run_in_fresh_directory(dir / "bad.run");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.messages, lines({"Creating directory: app", "Extracting: app\\etc\\congig",
                                   "Error entry does not match entry table: app\\etc\\congig", "Done"}));
    EXPECT_EQ(ran.tree.count("app/etc"), 0u) << "the entry's directory was made";
}

// A table of a later qelpak, with a column this one does not know behind
// the ones it does: optional, it is skipped by every reader; required, the
// table is refused before anything is made.
TEST_F(EntryTable, ColumnsOfALaterQelpak)
{
    const format::TableFormat optional{QELPAK_TABLE_VERSION, QELPAK_CREATE_COLUMNS | 0x80u,
                                       QELPAK_CREATE_REQUIRED, 14};
    write_bytes(dir / "later.run", table_file(sfx_path(), "app", app_files, {"app\\tmp"}, true, 0, optional).bytes,
                fs::perms(0755));
    const Outcome verify = tool({"verify", "later.run"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(stub("later.run", {"--check"}).status, 0);
    const Outcome listed = tool({"list", "--json", "later.run"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto doc = nlohmann::json::parse(listed.out);
    EXPECT_EQ(doc["entry_table"]["columns"],
              nlohmann::json({"content_checksum", "mode", "record_checksum", "column_7"}));
    EXPECT_EQ(doc["entries"][2]["mode"], "0755");
    const Extraction ran = run_in_fresh_directory(dir / "later.run");
    EXPECT_EQ(ran.status, 0) << ran.messages;
    EXPECT_EQ(ran.tree.count("app/tmp"), 1u);

    format::TableFormat required = optional;
    required.required |= 0x80u;
    write_bytes(dir / "newer.run", table_file(sfx_path(), "app", app_files, {}, true, 0, required).bytes,
                fs::perms(0755));
    const Outcome refused = tool({"verify", "newer.run"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("damaged: a newer qelpak made it: it requires columns this qelpak does "
                               "not know (column 7)"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(stub("newer.run", {"--check"}).err, "newer.run: the entry table is damaged\n");
    const Extraction stopped = run_in_fresh_directory(dir / "newer.run");
    EXPECT_EQ(stopped.messages, "Error damaged entry table\n");
    EXPECT_TRUE(stopped.tree.empty());
}

// A compressed file's archive, table and index put behind `stub` (a bare
// stub), its slots patched to them as create patches its own stub's.
std::string behind(const std::string &compressed, const std::string &stub)
{
    std::istringstream in(compressed);
    const format::SfxFile sfx = format::locate_archive(in, "'x.run'");
    const auto dword = [&](std::uint64_t at) {
        return static_cast<std::uint32_t>(format::read_little_endian(compressed, at, 4));
    };
    const std::uint64_t extension = sfx.marker_offset + QELPAK_EXTENSION_AT;
    const std::uint32_t index_at = dword(extension + QELPAK_EXTENSION_BLOCKS_AT);
    const std::string table = compressed.substr(sfx.table_offset, dword(sfx.table_offset + QELPAK_TABLE_LENGTH_AT));
    const std::string index = compressed.substr(index_at, dword(index_at + QELPAK_INDEX_LENGTH_AT));
    std::string made = stub;
    const std::size_t field = format::data_offset_field(made);
    std::span<char> image(made.data(), made.size());
    format::patch_extension_slot(image, field, QELPAK_EXTENSION_TABLE_AT, static_cast<std::uint32_t>(stub.size()));
    format::patch_extension_slot(image, field, QELPAK_EXTENSION_BLOCKS_AT,
                                 static_cast<std::uint32_t>(stub.size() + table.size()));
    format::patch_data_offset(image, static_cast<std::uint32_t>(stub.size() + table.size() + index.size()));
    return made + table + index + compressed.substr(sfx.data_offset);
}

// A compressed file's table requires the offset column, so a stub that
// decodes no blocks, today's store-only one or an earlier release's,
// refuses the file before it makes anything; the tool then says what made
// the file.
TEST_F(EntryTable, ACompressedFileStopsAStubThatDecodesNothingAtOnce)
{
    std::string text;
    for (int k = 0; k < 4000; ++k)
        text += "line " + std::to_string(k % 97) + " of a text that compresses well\n";
    make_folder(dir.path(), "app", {{"a.txt", text}, {"b.txt", text}});
    const Outcome made = tool({"create", "--compression=default", "x.run", "app"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string compressed = read_bytes(dir / "x.run");
    std::istringstream in(compressed);
    const format::SfxFile sfx = format::locate_archive(in, "'x.run'");
    if (format::read_little_endian(compressed, sfx.marker_offset + QELPAK_EXTENSION_AT + QELPAK_EXTENSION_BLOCKS_AT,
                                   4) == QELPAK_UNPATCHED_OFFSET)
        GTEST_SKIP() << "create stored the folder: this build has no zstd Linux stub";

    struct Stub {
        const char *label;
        fs::path image;
    };
    const Stub stubs[] = {
        {"today's store-only stub", sfx_path()},
        {"the stub of 0.3.0", fs::path(QELPAK_E2E_EARLIER_STUBS) / "walk2-linux"},
    };
    for (const Stub &bare : stubs) {
        SCOPED_TRACE(bare.label);
        write_bytes(dir / "old.run", behind(compressed, read_bytes(bare.image)), fs::perms(0755));
        const Extraction stopped = run_in_fresh_directory(dir / "old.run");
        EXPECT_EQ(stopped.status, 1);
        EXPECT_EQ(stopped.messages, "Error damaged entry table\n");
        EXPECT_TRUE(stopped.tree.empty());
        for (const char *option : {"--list", "--check"}) {
            SCOPED_TRACE(option);
            const Outcome inspected = stub("old.run", {option});
            EXPECT_EQ(inspected.status, 1);
            EXPECT_EQ(inspected.out, "");
        }
    }
}

// A stub whose record extension is of version 1 reads only version 1
// tables: create and attach write one for it, and warn that the names and
// sizes go unchecked.
TEST_F(EntryTable, StubOfExtensionVersion1GetsAVersion1Table)
{
    std::string old_stub = read_bytes(sfx_path());
    const std::size_t field = format::data_offset_field(old_stub);
    old_stub.replace(field + QELPAK_SIZE_FIELD + QELPAK_EXTENSION_VERSION_AT, 4, std::string("\x01\0\0\0", 4));
    write_bytes(dir / "old.stub", old_stub);
    make_folder(dir.path(), "app", {{"a.txt", "a"}});
    write_bytes(dir / "raw.qpk", archive_of("app", {{"app\\a.txt", "a"}}));

    const std::vector<std::vector<std::string>> makers = {
        {"create", "--stub", "old.stub", "made.run", "app"},
        {"attach", "--stub", "old.stub", "made.run", "raw.qpk"},
    };
    for (const auto &args : makers) {
        SCOPED_TRACE(args[0]);
        fs::remove(dir / "made.run");
        const Outcome made = tool(args);
        ASSERT_EQ(made.status, 0) << made.err;
        // The patched stub is no longer one qelpak made, which is warned of
        // first.
        EXPECT_TRUE(made.err.ends_with("qelpak: warning: 'old.stub' reads entry tables of version 1 only: in "
                                       "'made.run' no checksum covers the stored names and sizes\n"))
            << made.err;
        const std::string bytes = read_bytes(dir / "made.run");
        EXPECT_EQ(format::read_little_endian(bytes, old_stub.size() + QELPAK_TABLE_VERSION_AT, 4), 1u);
        EXPECT_EQ(info_fields(tool({"info", "made.run"}).out).at("columns"),
                  "content checksum, mode (no checksum covers the names and sizes)");
        EXPECT_EQ(stub("made.run", {"--check"}).status, 0);
        EXPECT_EQ(run_in_fresh_directory(dir / "made.run").status, 0);
    }

    // A version 2 table behind such a stub, made by hand: the stub refuses
    // it before it makes anything, and so verify's run does.
    write_bytes(dir / "mixed.run",
                table_file(dir / "old.stub", "app", {{"app\\a.txt", "a"}}, {}).bytes, fs::perms(0755));
    const Outcome verify = tool({"verify", "--json", "mixed.run"});
    EXPECT_EQ(verify.status, 1);
    const auto doc = nlohmann::json::parse(verify.out);
    EXPECT_EQ(doc["run"]["succeeds"], false);
    EXPECT_EQ(doc["run"]["stops_with"], "Error damaged entry table");
    EXPECT_NE(verify.out.find("version 2, which this file's stub does not read (its record extension is "
                              "of version 1)"),
              std::string::npos)
        << verify.out;
    EXPECT_EQ(tool({"list", "mixed.run"}).status, 1);
}

}  // namespace
}  // namespace qelpak::e2e
