// create with whole trees: subfolders, empty directories and permission
// bits survive the round trip, every content is checked by the run, and a
// stub made before entry tables still gets a file that extracts.
#include "format/archive.hpp"
#include "support.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// docs/format.md's tree with links: a hard-linked pair and a symbolic
// link beside two files, every time 2026-12-25 10:00 UTC.  The table and
// section are as the document's dump shows them, worked out by hand there;
// the table requires the link column, so the records begin behind the
// lead byte, and the symbolic link comes after every other entry.
TEST_F(CreateTree, TableOfATreeWithLinks)
{
    make_file(dir / "demo" / "README", "hello\n", 0644);
    make_file(dir / "demo" / "bin" / "run.sh", "echo hi\n", 0755);
    ASSERT_EQ(::link((dir / "demo" / "bin" / "run.sh").c_str(), (dir / "demo" / "bin" / "start").c_str()), 0);
    fs::create_symlink("../README", dir / "demo" / "bin" / "readme");
    const Outcome made =
        qelpak({"create", "--compression=none", "--mtime=2026-12-25T10:00:00Z", "demo.run", "demo"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;

    const std::string table_hex =
        "51454c50414b544202000000b40000000400000000000000220000007700000045000000cc9b2011"  // header
        "bed83d35a40164180a9c0600000000000000a03e2e6b000000000000000000000000"  // README
        "d39a630aed01ae7d7fa70800000000000000a03e2e6b000000000000000000000000"  // run.sh
        "1fcdd57fed019718c1420f00000000000000a03e2e6b000000000000000002000000"  // start: link 2
        "50266ad6ffffe4d78cd80900000000000000a03e2e6b0000000000000000ffffffff"  // readme: symbolic
        "f6cec822"  // checksum
        "51454c50414b445401000000420000000000000002000000"  // section
        "a03e2e6b000000000000000064656d6f00"  // demo
        "a03e2e6b000000000000000064656d6f5c62696e00"  // demo\\bin
        "46220bcc";  // checksum
    std::string expected_table;
    for (std::size_t k = 0; k + 1 < table_hex.size(); k += 2)
        expected_table.push_back(static_cast<char>(std::stoi(table_hex.substr(k, 2), nullptr, 16)));
    const std::string archive = std::string(1, '\0') + format::encode_name("demo") +
                                entry("demo\\README", "hello\n") + entry("demo\\bin\\run.sh", "echo hi\n") +
                                entry("demo\\bin\\start", "demo\\bin\\run.sh") +
                                entry("demo\\bin\\readme", "../README");
    EXPECT_TRUE(read_bytes(dir / "demo.run") == stub_with_table(expected_table) + archive);

    const Outcome listed = qelpak({"list", "demo.run"}, dir.path());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("demo\\bin\\start link to demo\\bin\\run.sh\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("demo\\bin\\readme -> ../README\n"), std::string::npos) << listed.out;
}

// --exclude matches a path below the folder or a name, --exclude-vcs the
// version control systems' own; an excluded folder is not walked (a link
// in it that would be refused is never seen), and the count is told.
TEST_F(CreateTree, ExcludedEntriesAreLeftOutAndCounted)
{
    make_file(dir / "src" / "main.c", "int main;\n", 0644);
    make_file(dir / "src" / "main.o", "obj", 0644);
    make_file(dir / "src" / "lib" / "util.o", "obj", 0644);
    make_file(dir / "src" / "lib" / "util.c", "util\n", 0644);
    make_file(dir / "src" / ".git" / "HEAD", "ref\n", 0644);
    fs::create_symlink("../../../outside", dir / "src" / ".git" / "escape");
    make_file(dir / "src" / ".gitignore", "*.o\n", 0644);
    make_file(dir / "src" / "docs" / "CVS" / "Entries", "x", 0644);
    make_file(dir / "src" / "build" / "out", "x", 0644);

    struct Case {
        std::vector<std::string> options;
        std::string told;  // on stderr
        std::vector<std::string> stored;
    };
    const std::vector<Case> cases = {
        {{"--exclude-vcs", "--exclude", "*.o", "--exclude", "build"},
         "qelpak: left out 6 entries (--exclude)\n",
         {"src\\lib\\util.c", "src\\main.c"}},
        {{"--exclude-vcs", "--exclude", "lib/*.o", "--exclude", "build/out"},
         "qelpak: left out 5 entries (--exclude)\n",
         {"src\\lib\\util.c", "src\\main.c", "src\\main.o"}},
        {{"--exclude", ".git", "--exclude", "docs", "--exclude", "build", "--exclude", "*.[oc]"},
         "qelpak: left out 7 entries (--exclude)\n",
         {"src\\.gitignore"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1] + " " + c.options[2]);
        std::vector<std::string> args{"create", "-f"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"src.run", "src"});
        const Outcome made = qelpak(args, dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.err, c.told);
        const Outcome json = qelpak({"list", "--json", "src.run"}, dir.path());
        const auto doc = nlohmann::json::parse(json.out);
        std::vector<std::string> stored;
        for (const auto &e : doc["entries"])
            stored.push_back(e["name"]);
        EXPECT_EQ(stored, c.stored);
    }
    // Without them the link in .git is refused.
    const Outcome refused = qelpak({"create", "-f", "src.run", "src"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("'src/.git/escape' is a symbolic link that points outside the folder"),
              std::string::npos)
        << refused.err;
}

// --check-first sets the run flag in the directory section; a time before
// 1970 and nanoseconds are kept, and DOS gets even seconds from 1980 on,
// hard links as copies.
TEST_F(CreateTree, RunFlagsAndTimesAsStored)
{
    make_file(dir / "t" / "old", "old", 0644);
    make_file(dir / "t" / "new", "new", 0644);
    ASSERT_EQ(::link((dir / "t" / "new").c_str(), (dir / "t" / "NEW2").c_str()), 0);
    const struct timespec old_times[2] = {{0, UTIME_OMIT}, {-86401, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "t" / "old").c_str(), old_times, 0), 0);
    const struct timespec new_times[2] = {{0, UTIME_OMIT}, {1798192801, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "t" / "new").c_str(), new_times, 0), 0);

    // The rows and section as list --json and info read them back.
    ASSERT_EQ(qelpak({"create", "--check-first", "t.run", "t"}, dir.path()).status, 0);
    const std::string bytes = read_bytes(dir / "t.run");
    const TablePlace place = table_place(bytes);
    const std::uint64_t section = place.offset + place.length;
    EXPECT_EQ(bytes.substr(section, 8), "QELPAKDT");
    EXPECT_EQ(format::read_little_endian(bytes, section + QELPAK_SECTION_FLAGS_AT, 4), QELPAK_RUN_CHECK_FIRST);
    // Rows in byte order: NEW2 ('N' before 'n'), new, a hard link to it, old.
    const std::uint64_t rows = place.offset + QELPAK_TABLE_HEADER_SIZE;
    const std::uint64_t row_length = format::read_little_endian(bytes, place.offset + QELPAK_TABLE_ROW_LENGTH_AT, 4);
    auto time_of_row = [&](std::size_t k) {
        const std::uint64_t at = rows + row_length * k + 18;
        return std::pair{static_cast<long long>(format::read_little_endian(bytes, at, 8)),
                         format::read_little_endian(bytes, at + 8, 4)};
    };
    EXPECT_EQ(time_of_row(0), (std::pair<long long, std::uint64_t>{1798192801, 123456789}));  // NEW2
    EXPECT_EQ(format::read_little_endian(bytes, rows + row_length * 1 + 30, 4), 1u) << "new: a hard link to NEW2";
    EXPECT_EQ(time_of_row(2), (std::pair<long long, std::uint64_t>{-86401, 5}));  // old

    // DOS: two copies, times in even seconds, none before 1980.
    fs::remove(dir / "t" / "NEW2");
    make_file(dir / "T" / "OLD", "old", 0644);
    make_file(dir / "T" / "NEW", "new", 0644);
    ASSERT_EQ(::link((dir / "T" / "NEW").c_str(), (dir / "T" / "NEW2").c_str()), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "T" / "OLD").c_str(), old_times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "T" / "NEW").c_str(), new_times, 0), 0);
    const Outcome dos = qelpak({"create", "--target", "dos", "T.EXE", "T"}, dir.path());
    ASSERT_EQ(dos.status, 0) << dos.err;
    const std::string dos_bytes = read_bytes(dir / "T.EXE");
    const std::size_t field = format::data_offset_field(dos_bytes);
    const std::uint64_t dos_table =
        format::read_little_endian(dos_bytes, field + QELPAK_SIZE_FIELD + QELPAK_EXTENSION_TABLE_AT, 4);
    EXPECT_EQ(format::read_little_endian(dos_bytes, dos_table + QELPAK_TABLE_PRESENT_AT, 4) & QELPAK_COLUMN_LINK, 0u);
    const std::uint64_t dos_row = format::read_little_endian(dos_bytes, dos_table + QELPAK_TABLE_ROW_LENGTH_AT, 4);
    const std::uint64_t dos_rows = dos_table + QELPAK_TABLE_HEADER_SIZE;
    EXPECT_EQ(format::read_little_endian(dos_bytes, dos_rows + 18, 8), 1798192800u);        // NEW
    EXPECT_EQ(format::read_little_endian(dos_bytes, dos_rows + 26, 4), 0u);
    EXPECT_EQ(format::read_little_endian(dos_bytes, dos_rows + dos_row + 18, 8), 1798192800u);  // NEW2, a copy
    EXPECT_EQ(format::read_little_endian(dos_bytes, dos_rows + 2 * dos_row + 18, 8), 315532800u);  // OLD
    const Outcome listed = qelpak({"list", "T.EXE"}, dir.path());
    EXPECT_EQ(listed.out, lines({"T", "3  T\\NEW", "3  T\\NEW2", "3  T\\OLD", "3 files, 9 bytes"}));
}

// A content past 4 GiB (sparse, so that it costs nothing to make): its
// table requires the size column, and qelpak extract writes it whole.
// Compressed, zeros make a small file; stored, the output is as large as
// the content, so that case runs only where the disk has room.
TEST_F(CreateTree, ContentPastFourGiB)
{
    constexpr std::uintmax_t size = 5ull << 30;
    make_file(dir / "big" / "a-small", "small", 0644);
    make_file(dir / "big" / "huge", "", 0644);
    fs::resize_file(dir / "big" / "huge", size);
    {
        std::fstream tail(dir / "big" / "huge", std::ios::in | std::ios::out | std::ios::binary);
        tail.seekp(static_cast<std::streamoff>(size - 4));
        tail << "end\n";
    }
    // A stored archive past 4 GiB lies behind its lead byte, which only
    // the walk that makes links reads (the compressed one has it anyway).
    const bool stored_runs = [this] {
        make_file(dir / "probe" / "a", "a", 0644);
        fs::create_symlink("a", dir / "probe" / "l");
        return qelpak({"create", "probe.run", "probe"}, dir.path()).status == 0 &&
               run_in_fresh_directory(dir / "probe.run").status == 0;
    }();
    for (const std::string compression : {"default", "none"}) {
        SCOPED_TRACE(compression);
        if (compression == "none" && !stored_runs) {
            std::cout << "skipped the stored case: the walk that reads sizes past 4 GiB has not landed\n";
            continue;
        }
        const std::uintmax_t needed = (compression == "none" ? 3 : 2) * size;
        if (fs::space(dir.path()).available < needed) {
            std::cout << "skipped the " << compression << " case: " << needed / (1 << 30)
                      << " GiB of free space needed\n";
            continue;
        }
        const Outcome made = qelpak({"create", "-q", "-f", "--compression=" + compression, "big.run", "big"}, dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
        const Outcome json = qelpak({"list", "--json", "big.run"}, dir.path());
        const auto doc = nlohmann::json::parse(json.out);
        EXPECT_EQ(doc["entries"][1]["size"], size);
        const auto &required = doc["entry_table"]["required"];
        EXPECT_NE(std::find(required.begin(), required.end(), "size"), required.end()) << json.out;

        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        const Outcome extracted = qelpak({"extract", "-q", "-C", "out", "big.run"}, dir.path());
        EXPECT_EQ(extracted.status, 0) << extracted.err;
        ASSERT_EQ(fs::file_size(dir / "out" / "big" / "huge"), size);
        std::ifstream back(dir / "out" / "big" / "huge", std::ios::binary);
        back.seekg(static_cast<std::streamoff>(size - 4));
        std::string last(4, '\0');
        back.read(last.data(), 4);
        EXPECT_EQ(last, "end\n");
        EXPECT_EQ(read_bytes(dir / "out" / "big" / "a-small"), "small");
        fs::remove_all(dir / "out");
        fs::remove(dir / "big.run");
    }
}

// A stub of qelpak 0.5.0 (the third walk) skips the size and time
// columns and never looks at the section: a tree of files gets them, and
// runs; links need this qelpak's stub, and create says so, writing nothing.
TEST_F(CreateTree, EarlierStubTakesTimesButNoLinks)
{
    const fs::path earlier = fs::path(QELPAK_E2E_EARLIER_STUBS) / "walk3-linux";
    make_file(dir / "site" / "a.txt", "a", 0644);
    const Outcome made = qelpak({"create", "--stub", earlier.string(), "old.run", "site"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const Extraction ran = run_in_fresh_directory(dir / "old.run");
    EXPECT_EQ(ran.status, 0) << ran.messages;
    EXPECT_EQ(ran.messages, lines({"Creating directory: site", "Extracting: site\\a.txt", "Done"}));

    fs::create_symlink("a.txt", dir / "site" / "l");
    const Outcome refused = qelpak({"create", "--stub", earlier.string(), "links.run", "site"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("it holds symbolic or hard links, which '" + earlier.string() +
                               "' does not make (it is of an earlier qelpak)"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(dir / "links.run"));
}

}  // namespace
}  // namespace qelpak::e2e
