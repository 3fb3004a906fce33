// create with whole trees: subfolders, empty directories and permission
// bits survive the round trip, every content is checked by the run, and a
// stub made before entry tables still gets a file that extracts.
#include "format/archive.hpp"
#include "support.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <sys/stat.h>

namespace qelpak::e2e {
namespace {

Node dir_node() { return {Node::Kind::directory, "", std::nullopt}; }
Node file_node(std::string content, std::optional<unsigned> mode = std::nullopt)
{
    return {Node::Kind::file, std::move(content), mode};
}

void make_file(const fs::path &path, const std::string &content, unsigned mode)
{
    fs::create_directories(path.parent_path());
    write_bytes(path, content);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A program's tree: a script, a read-only and a private file, a name with
// spaces, a large file, an empty file, an empty directory and one whose
// only content is an empty directory.
struct AppTree {
    std::string big = pattern(200000);
    explicit AppTree(const fs::path &root)
    {
        make_file(root / "app" / "bin" / "run me.sh", "#!/bin/sh\necho hi\n", 0755);
        make_file(root / "app" / "README", "read me\n", 0644);
        make_file(root / "app" / "data" / "big.bin", big, 0444);
        make_file(root / "app" / "data" / "empty", "", 0600);
        make_file(root / "app" / "setid", "set-user-id\n", 04755);
        fs::create_directories(root / "app" / "var" / "log");
        fs::create_directories(root / "app" / "data" / "cache");
    }

    // What a run under umask 022 prints and leaves.
    static std::string messages()
    {
        return lines({"Creating directory: app",
                      "Extracting: app\\README",
                      "Creating directory: app\\bin",
                      "Extracting: app\\bin\\run me.sh",
                      "Creating directory: app\\data",
                      "Extracting: app\\data\\big.bin",
                      "Extracting: app\\data\\empty",
                      "Extracting: app\\setid",
                      "Creating directory: app\\data\\cache",
                      "Creating directory: app\\var",
                      "Creating directory: app\\var\\log",
                      "Done"});
    }
    Tree tree() const
    {
        return {{"app", dir_node()},
                {"app/README", file_node("read me\n", 0644)},
                {"app/bin", dir_node()},
                {"app/bin/run me.sh", file_node("#!/bin/sh\necho hi\n", 0755)},
                {"app/data", dir_node()},
                {"app/data/big.bin", file_node(big, 0444)},
                {"app/data/cache", dir_node()},
                {"app/data/empty", file_node("", 0600)},
                {"app/setid", file_node("set-user-id\n", 0755)},  // never set-id
                {"app/var", dir_node()},
                {"app/var/log", dir_node()}};
    }
};

class CreateTree : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(CreateTree, RoundTripByRunningAndByExtract)
{
    const AppTree app(dir.path());
    // Stored, the layout this test reads byte for byte (compressed_create_test
    // takes the compressed one).
    const Outcome made =
        qelpak({"create", "--compression=none", "--mtime=2026-12-25T10:00:00Z", "app.run", "app"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");

    // The records and the table, byte for byte: contents in byte order of
    // the stored names, each row its checksum and mode, and only the leaf
    // directories that hold nothing.
    const std::string table = tree_table_of("app",
                                       {{"app\\README", "read me\n", 0644},
                                        {"app\\bin\\run me.sh", "#!/bin/sh\necho hi\n", 0755},
                                        {"app\\data\\big.bin", app.big, 0444},
                                        {"app\\data\\empty", "", 0600},
                                        {"app\\setid", "set-user-id\n", 0755}},
                                       {"app\\data\\cache", "app\\var\\log"},
                                       {"app\\bin", "app\\data", "app\\data\\cache", "app\\var", "app\\var\\log"},
                                       {1798192800, 0});
    const std::string archive = format::encode_name("app") + entry("app\\README", "read me\n") +
                                entry("app\\bin\\run me.sh", "#!/bin/sh\necho hi\n") +
                                entry("app\\data\\big.bin", app.big) + entry("app\\data\\empty", "") +
                                entry("app\\setid", "set-user-id\n");
    EXPECT_TRUE(read_bytes(dir / "app.run") == stub_with_table(table) + archive);

    const Extraction ran = run_in_fresh_directory(dir / "app.run");
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.messages, AppTree::messages());
    std::string differences = compare_trees(app.tree(), ran.tree);
    EXPECT_TRUE(differences.empty()) << differences;

    fs::create_directory(dir / "out");
    const Outcome extracted = qelpak({"extract", "-q", "-C", "out", "app.run"}, dir.path());
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    std::string why;
    const auto after = after_banner(extracted.out, why);
    ASSERT_TRUE(after) << why;
    EXPECT_EQ(*after, AppTree::messages());
    differences = compare_trees(app.tree(), snapshot(dir / "out"));
    EXPECT_TRUE(differences.empty()) << differences;
}

// Each mode less the umask of the run: under 027 the group loses writing
// (it had none) and the others everything.
TEST_F(CreateTree, ModesLessTheUmask)
{
    const AppTree app(dir.path());
    ASSERT_EQ(qelpak({"create", "app.run", "app"}, dir.path()).status, 0);
    fs::create_directory(dir / "run");
    fs::copy_file(dir / "app.run", dir / "run" / "x.run");
    const Outcome ran =
        run({"/bin/sh", {"sh", "-c", "umask 027 && exec ./x.run"}, dir / "run", {}, {}});
    ASSERT_TRUE(ran.exited) << describe(ran);
    EXPECT_EQ(ran.status, 0) << ran.out;
    Tree expected = app.tree();
    for (const auto &[path, mode] : std::vector<std::pair<std::string, unsigned>>{
             {"app/README", 0640}, {"app/bin/run me.sh", 0750}, {"app/data/big.bin", 0440},
             {"app/data/empty", 0600}, {"app/setid", 0750}})
        expected[path].mode = mode;
    Tree tree = snapshot(dir / "run");
    tree.erase("x.run");
    const std::string differences = compare_trees(expected, tree);
    EXPECT_TRUE(differences.empty()) << differences;
}

// The same tree, its files and folders made in another order, gives the
// same bytes, given the same times.
TEST_F(CreateTree, IsReproducible)
{
    const AppTree one(dir / "one");
    fs::create_directories(dir / "two" / "app" / "var" / "log");
    fs::create_directories(dir / "two" / "app" / "data" / "cache");
    make_file(dir / "two" / "app" / "setid", "set-user-id\n", 04755);
    make_file(dir / "two" / "app" / "data" / "empty", "", 0600);
    make_file(dir / "two" / "app" / "data" / "big.bin", one.big, 0444);
    make_file(dir / "two" / "app" / "README", "read me\n", 0644);
    make_file(dir / "two" / "app" / "bin" / "run me.sh", "#!/bin/sh\necho hi\n", 0755);
    ASSERT_EQ(qelpak({"create", "--mtime=@1", "a.run", "one/app"}, dir.path()).status, 0);
    ASSERT_EQ(qelpak({"create", "--mtime=@1", "b.run", "one/app"}, dir.path()).status, 0);
    ASSERT_EQ(qelpak({"create", "--mtime=@1", "c.run", "two/app"}, dir.path()).status, 0);
    const std::string first = read_bytes(dir / "a.run");
    EXPECT_TRUE(first == read_bytes(dir / "b.run"));
    EXPECT_TRUE(first == read_bytes(dir / "c.run"));
}

// Where the entry table begins and how long it is, from the file itself.
struct TablePlace {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

TablePlace table_place(const std::string &bytes)
{
    const std::size_t field = format::data_offset_field(bytes);
    TablePlace place;
    place.offset = format::read_little_endian(bytes, field + QELPAK_SIZE_FIELD + QELPAK_EXTENSION_TABLE_AT, 4);
    place.length = format::read_little_endian(bytes, place.offset + QELPAK_TABLE_LENGTH_AT, 4);
    return place;
}

// A changed content is caught whichever way the run moves it: a small
// one through its buffer, one over 64 KiB in the kernel, and an empty one
// whose row (with the table's own checksum made good) expects bytes it
// does not have.
TEST_F(CreateTree, DamagedContentIsReported)
{
    make_file(dir / "src" / "a-small", "small content", 0644);
    make_file(dir / "src" / "b-large", pattern(100000), 0644);
    make_file(dir / "src" / "c-empty", "", 0644);
    make_file(dir / "src" / "d-last", "last", 0644);
    ASSERT_EQ(qelpak({"create", "s.run", "src"}, dir.path()).status, 0);
    const std::string good = read_bytes(dir / "s.run");
    const std::uint32_t data_offset = format::read_data_offset(good, format::data_offset_field(good));
    std::istringstream in(good);
    const format::Scan scan = format::scan_archive(in, data_offset, good.size());
    ASSERT_EQ(scan.entries.size(), 4u);

    struct Damage {
        std::string label;
        std::size_t entry;  // 0-based
        std::function<void(std::string &)> apply;
    };
    const std::vector<Damage> damages = {
        {"a small content", 0, [&](std::string &b) { b[scan.entries[0].content_offset + 3] ^= 0x20; }},
        {"a large content", 1,
         [&](std::string &b) { b[scan.entries[1].content_offset + 99000] ^= 0x01; }},
        {"an empty file's row", 2,
         [&](std::string &b) {
             const TablePlace place = table_place(b);
             // Rows as they are, the third one's checksum changed, and the
             // table's checksum made to fit.
             const format::TableFormat tree = format::TableFormat::for_tree(false, false, false);
             std::vector<format::TableEntry> rows;
             for (std::size_t k = 0; k < 4; ++k) {
                 const std::uint64_t row = place.offset + QELPAK_TABLE_HEADER_SIZE + tree.row_bytes() * k;
                 rows.push_back({static_cast<std::uint32_t>(format::read_little_endian(b, row, 4)),
                                 static_cast<std::uint16_t>(format::read_little_endian(b, row + 4, 2)),
                                 static_cast<std::uint32_t>(format::read_little_endian(b, row + 6, 4))});
                 rows.back().size = format::read_little_endian(b, row + 10, 8);
                 rows.back().time = {static_cast<long long>(format::read_little_endian(b, row + 18, 8)),
                                     static_cast<dword>(format::read_little_endian(b, row + 26, 4))};
             }
             rows[2].checksum ^= 0x80;
             const std::string table = format::encode_entry_table(tree, "src", rows, {});
             ASSERT_EQ(table.size(), place.length);
             b.replace(place.offset, table.size(), table);
         }},
    };
    const std::vector<std::string> names = {"src\\a-small", "src\\b-large", "src\\c-empty", "src\\d-last"};
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.label);
        std::string bytes = good;
        d.apply(bytes);
        ASSERT_NE(bytes, good);
        write_bytes(dir / "bad.run", bytes, fs::perms(0755));
        const Extraction ran = run_in_fresh_directory(dir / "bad.run");
        std::vector<std::string> expected{"Creating directory: src"};
        for (std::size_t k = 0; k <= d.entry; ++k)
            expected.push_back("Extracting: " + names[k]);
        expected.push_back("Error decoding stored file");
        expected.push_back("Done");
        EXPECT_EQ(ran.messages, lines(expected));
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.tree.count("src/d-last"), 0u) << "the run went on past the damage";
    }
}

// A file cut where an entry ends reads as a clean archive; the table's
// count tells that entries are missing.
TEST_F(CreateTree, CutAtEveryEntryBoundary)
{
    const AppTree app(dir.path());
    // Stored: the cuts are at the stored records' boundaries.
    ASSERT_EQ(qelpak({"create", "--compression=none", "app.run", "app"}, dir.path()).status, 0);
    const std::string whole = read_bytes(dir / "app.run");
    const std::uint32_t data_offset = format::read_data_offset(whole, format::data_offset_field(whole));
    std::istringstream in(whole);
    const format::Scan scan = format::scan_archive(in, data_offset, whole.size());
    ASSERT_EQ(scan.entries.size(), 5u);

    // Where each entry ends; the first cut leaves the directory record only.
    std::vector<std::uint64_t> cuts{data_offset + 4};
    for (const format::Entry &e : scan.entries)
        cuts.push_back(e.content_offset + e.size);
    cuts.pop_back();  // the end of the last one is the whole file
    const std::vector<std::string> full = split_lines(AppTree::messages());
    for (std::size_t kept = 0; kept < cuts.size(); ++kept) {
        SCOPED_TRACE("entries kept: " + std::to_string(kept));
        write_bytes(dir / "cut.run", whole.substr(0, cuts[kept]), fs::perms(0755));
        const Extraction ran = run_in_fresh_directory(dir / "cut.run");
        // The full run's lines up to the last kept entry's.
        std::vector<std::string> expected{full.front()};
        std::size_t extracted = 0;
        for (std::size_t k = 1; k < full.size() && extracted < kept; ++k) {
            expected.push_back(full[k]);
            extracted += full[k].starts_with("Extracting: ");
        }
        expected.push_back("Unexpected end of file encountered");
        expected.push_back("Done");
        EXPECT_EQ(ran.messages, lines(expected));
        EXPECT_EQ(ran.status, 1);
    }
}

// A stub made before entry tables: create says what the file will lack,
// and the file holds no table and extracts the tree as such a stub does,
// making the subfolders on the entries' paths, without modes or empty
// directories.
TEST_F(CreateTree, StubWithoutTheExtension)
{
    const AppTree app(dir.path());
    std::string old = read_bytes(sfx_path());
    const std::size_t field = format::data_offset_field(old);
    ASSERT_TRUE(format::has_extension(old, field));
    old.replace(field + QELPAK_SIZE_FIELD, QELPAK_EXTENSION_MAGIC_SIZE, "OLDSTUB!");
    write_bytes(dir / "old.stub", old, fs::perms(0755));

    const Outcome made = qelpak({"create", "--stub", "old.stub", "app.run", "app"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.err.find("qelpak: warning: 'old.stub' was made before entry tables (it has no "
                            "record extension): 'app.run' will be without the files' permission "
                            "bits, the checks of their contents and 2 empty directories\n"),
              std::string::npos)
        << made.err;
    const std::string archive = format::encode_name("app") + entry("app\\README", "read me\n") +
                                entry("app\\bin\\run me.sh", "#!/bin/sh\necho hi\n") +
                                entry("app\\data\\big.bin", app.big) + entry("app\\data\\empty", "") +
                                entry("app\\setid", "set-user-id\n");
    EXPECT_TRUE(read_bytes(dir / "app.run") == sfx_bytes(archive, 0, dir / "old.stub"));

    const Extraction ran = run_in_fresh_directory(dir / "app.run");
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.messages, lines({"Creating directory: app", "Extracting: app\\README",
                                   "Creating directory: app\\bin", "Extracting: app\\bin\\run me.sh",
                                   "Creating directory: app\\data", "Extracting: app\\data\\big.bin",
                                   "Extracting: app\\data\\empty", "Extracting: app\\setid", "Done"}));
    // Every file with the mode a new file gets under umask 022.
    Tree expected = app.tree();
    expected.erase("app/data/cache");
    expected.erase("app/var");
    expected.erase("app/var/log");
    for (auto &[path, node] : expected)
        if (node.kind == Node::Kind::file)
            node.mode = 0644;
    const std::string differences = compare_trees(expected, ran.tree);
    EXPECT_TRUE(differences.empty()) << differences;

    // attach says what it lacks too.
    const std::string raw = format::encode_name("pkg") + entry("pkg\\a.txt", "a");
    write_bytes(dir / "raw.qpk", raw);
    const Outcome attached = qelpak({"attach", "--stub", "old.stub", "raw.run", "raw.qpk"}, dir.path());
    ASSERT_EQ(attached.status, 0) << attached.err;
    EXPECT_NE(attached.err.find("qelpak: warning: 'old.stub' was made before entry tables (it has "
                                "no record extension): 'raw.run' will be without the checks of its "
                                "contents\n"),
              std::string::npos)
        << attached.err;
    EXPECT_TRUE(read_bytes(dir / "raw.run") == sfx_bytes(raw, 0, dir / "old.stub"));
}

}  // namespace
}  // namespace qelpak::e2e
