// The qelpak tool as a user runs it: create and attach write
// self-extracting files that the stub then extracts, and refuse what would
// not extract cleanly without leaving anything behind.
#include "format/archive.hpp"
#include "support.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace qelpak::e2e {
namespace {

// The archive behind the stub of a self-extracting file, read the
// extractor's way.
format::Scan scan_sfx(const fs::path &path)
{
    const std::string bytes = read_bytes(path);
    const std::uint32_t offset = format::read_data_offset(bytes, format::data_offset_field(bytes));
    std::istringstream in(bytes);
    return format::scan_archive(in, offset, bytes.size());
}

// The bytes from data_offset on.
std::string archive_behind_stub(const fs::path &path)
{
    const std::string bytes = read_bytes(path);
    const std::uint32_t offset = format::read_data_offset(bytes, format::data_offset_field(bytes));
    return offset <= bytes.size() ? bytes.substr(offset) : "";
}

// Runs the self-extracting file `sfx` in a fresh directory and returns what
// it printed after the banner and the tree it left (without its own copy).
Extraction extract(const fs::path &sfx) { return run_in_fresh_directory(sfx); }

Node dir_node() { return {Node::Kind::directory, "", std::nullopt}; }
Node file_node(std::string content) { return {Node::Kind::file, std::move(content), std::nullopt}; }

// The refusal left nothing at `output`: neither the file nor a temporary
// file beside it.
void expect_nothing_written(const fs::path &output)
{
    EXPECT_FALSE(fs::exists(fs::symlink_status(output))) << output << " was written";
    const std::string prefix = output.filename().string() + ".";
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(output.parent_path(), ec))
        EXPECT_FALSE(e.path().filename().string().starts_with(prefix))
            << "temporary file left behind: " << e.path();
}

void expect_refused(const Outcome &outcome, const std::string &mentions)
{
    ASSERT_TRUE(outcome.exited) << describe(outcome) << "\n" << outcome.err;
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with("qelpak: ")) << outcome.err;
    EXPECT_NE(outcome.err.find(mentions), std::string::npos)
        << "the message does not mention " << printable(mentions) << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "");
}

class Tool : public ::testing::Test {
  protected:
    // A folder `name` under the temporary directory holding `files`.
    fs::path folder(const std::string &name, const std::map<std::string, std::string> &files)
    {
        return make_folder(dir.path(), name, files);
    }

    TempDir dir;
};

// Names chosen so that byte order differs from a case-blind or locale order.
const std::map<std::string, std::string> site_files = {
    {"a.txt", "hello\n"},        {"B.bin", pattern(70000)},       {"empty", ""},
    {"_under", {"\0\0zero\0", 8}}, {"Zed", "zed"},                  {"\xc3\xbcml", "utf-8 name"},
};
const std::vector<std::string> site_order = {"B.bin", "Zed", "_under", "a.txt", "empty", "\xc3\xbcml"};

// A raw archive as another tool would write it, for attach.
const std::string good_archive =
    format::encode_name("pkg") + entry("pkg\\a.txt", "alpha\n") + entry("pkg\\b.bin", pattern(70000));

TEST_F(Tool, CreateRoundTrip)
{
    folder("site", site_files);
    const Outcome outcome = qelpak({"create", "--mtime=@1700000000", "site.run", "site"}, dir.path());
    ASSERT_TRUE(outcome.exited) << describe(outcome);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");

    const fs::path sfx = dir / "site.run";
    EXPECT_EQ(static_cast<unsigned>(fs::status(sfx).permissions()) & 0777, 0755u)
        << "the output is not executable (umask 022)";

    // The built stub, the entry table right behind it (checksums, modes
    // 0644 under umask 022, sizes, the one time) and the directory
    // section, then the archive.
    std::vector<StoredFile> contents;
    for (const auto &name : site_order)
        contents.push_back({"site\\" + name, site_files.at(name), 0644});
    const std::string stub = stub_with_table(tree_table_of("site", contents, {}, {}, {1700000000, 0}));
    const std::string bytes = read_bytes(sfx);
    ASSERT_GT(bytes.size(), stub.size());
    EXPECT_TRUE(bytes.compare(0, stub.size(), stub) == 0)
        << "the output does not start with the stub and its table";
    std::string archive = format::encode_name("site");
    for (const auto &name : site_order)
        archive += entry("site\\" + name, site_files.at(name));
    EXPECT_TRUE(bytes.substr(stub.size()) == archive) << "the archive differs from the expected records";

    const Extraction result = extract(sfx);
    std::vector<std::string> expected_lines{"Creating directory: site"};
    Tree expected{{"site", dir_node()}};
    for (const auto &name : site_order) {
        expected_lines.push_back("Extracting: site\\" + name);
        expected["site/" + name] = file_node(site_files.at(name));
    }
    expected_lines.push_back("Done");
    EXPECT_EQ(result.messages, lines(expected_lines));
    EXPECT_EQ(result.status, 0);
    const std::string differences = compare_trees(expected, result.tree);
    EXPECT_TRUE(differences.empty()) << differences;
}

TEST_F(Tool, CreateFromEmptyFolder)
{
    folder("nothing", {});
    ASSERT_EQ(qelpak({"create", "n.run", "nothing"}, dir.path()).status, 0);
    const Extraction result = extract(dir / "n.run");
    EXPECT_EQ(result.messages, lines({"Creating directory: nothing", "Done"}));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(compare_trees({{"nothing", dir_node()}}, result.tree).empty());
}

TEST_F(Tool, CreateNamesTheDirectory)
{
    folder("deep/site", {{"a", "1"}});
    struct Variant {
        std::vector<std::string> args;
        std::string directory;
    };
    const std::vector<Variant> variants = {
        {{"site"}, "site"},
        {{"site/"}, "site"},
        {{"./site//"}, "site"},
        {{(dir / "deep" / "site").string() + "/"}, "site"},
        {{"--name", "demo", "site"}, "demo"},
        {{"--name=pkg-1.0", "site"}, "pkg-1.0"},
    };
    int k = 0;
    for (const Variant &v : variants) {
        const std::string output = "out" + std::to_string(k++) + ".run";
        std::vector<std::string> args{"create", output};
        args.insert(args.end(), v.args.begin(), v.args.end());
        SCOPED_TRACE(args.back());
        const Outcome outcome = qelpak(args, dir / "deep");
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const format::Scan scan = scan_sfx(dir / "deep" / output);
        EXPECT_TRUE(scan.intact());
        EXPECT_EQ(scan.directory, v.directory);
        ASSERT_EQ(scan.entries.size(), 1u);
        EXPECT_EQ(scan.entries[0].name, v.directory + "\\a");
    }
}

// create with SOURCE_DATE_EPOCH set to `epoch` (a malformed one too).
Outcome create_with_epoch(const std::string &epoch, const std::vector<std::string> &args, const fs::path &cwd)
{
    std::vector<std::string> env{"SOURCE_DATE_EPOCH=" + epoch};
    for (char **e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("SOURCE_DATE_EPOCH="))
            env.emplace_back(*e);
    std::vector<std::string> argv{"qelpak", "create"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run({tool_path(), argv, cwd, env, {}});
}

TEST_F(Tool, CreateIsReproducible)
{
    // The same files made in opposite orders, at other times, and the
    // output made twice, a file touched in between: every time is later
    // than SOURCE_DATE_EPOCH, which they are all stored as.
    const std::vector<std::string> names = {"c", "a", "b", "d", "e", "f", "g", "h"};
    for (const std::string parent : {"one", "two"}) {
        fs::create_directories(dir / parent / "site" / "sub");
        for (std::size_t k = 0; k < names.size(); ++k) {
            const std::string &name = parent == "one" ? names[k] : names[names.size() - 1 - k];
            write_bytes(dir / parent / "site" / name, "file " + name);
        }
        fs::create_symlink("../a", dir / parent / "site" / "sub" / "l");
    }
    ASSERT_EQ(create_with_epoch("1600000000", {"a.run", "one/site"}, dir.path()).status, 0);
    fs::last_write_time(dir / "one" / "site" / "c", fs::file_time_type::clock::now());
    ASSERT_EQ(create_with_epoch("1600000000", {"b.run", "one/site"}, dir.path()).status, 0);
    ASSERT_EQ(create_with_epoch("1600000000", {"c.run", "two/site"}, dir.path()).status, 0);
    const std::string first = read_bytes(dir / "a.run");
    EXPECT_TRUE(first == read_bytes(dir / "b.run"));
    EXPECT_TRUE(first == read_bytes(dir / "c.run"));
    // Without the variable the times are the files' own.
    ASSERT_EQ(qelpak({"create", "d.run", "one/site"}, dir.path()).status, 0);
    EXPECT_FALSE(first == read_bytes(dir / "d.run"));

    const Outcome refused = create_with_epoch("12x", {"e.run", "one/site"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "qelpak: SOURCE_DATE_EPOCH '12x' is not a number of seconds since 1970\n");
    expect_nothing_written(dir / "e.run");
}

TEST_F(Tool, CreateLongestStoredName)
{
    // "site\" and a 250-byte file name: 255 bytes, the most a name may have.
    const std::string name(250, 'n');
    folder("site", {{name, "long"}});
    ASSERT_EQ(qelpak({"create", "s.run", "site"}, dir.path()).status, 0);
    const Extraction result = extract(dir / "s.run");
    EXPECT_EQ(result.status, 0) << result.messages;
    EXPECT_TRUE(compare_trees({{"site", dir_node()}, {"site/" + name, file_node("long")}}, result.tree)
                    .empty());
}

// Names are bytes: every byte from 0x80 to 0xff, in --name and in file
// names, goes through create, verify and the run unchanged; the longest
// --name (255 bytes) is taken for a folder with no files, whose stored
// names would be longer.  In ascending order the bytes form no UTF-8
// sequence, so each is shown as '?'.
TEST_F(Tool, CreateNamesOfAnyBytes)
{
    std::string high;
    for (int b = 0x80; b <= 0xff; ++b)
        high += static_cast<char>(b);
    struct Naming {
        std::string name;                // --name
        std::optional<std::string> file;  // the one file in the folder, if any
    };
    for (const Naming &n : {Naming{high.substr(0, 64), high.substr(64)},
                            Naming{"plain", high}, Naming{std::string(255, 'd'), std::nullopt}}) {
        SCOPED_TRACE(printable(n.name));
        TempDir d;
        std::map<std::string, std::string> files;
        if (n.file)
            files[*n.file] = "content";
        make_folder(d.path(), "site", files);
        const Outcome made = qelpak({"create", "--name", n.name, "out.run", "site"}, d.path());
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(qelpak({"verify", "out.run"}, d.path()).status, 0);

        const Extraction result = extract(d / "out.run");
        EXPECT_EQ(result.status, 0) << result.messages;
        auto shown = [](std::string name) {
            std::replace_if(name.begin(), name.end(), [](char c) { return c & 0x80; }, '?');
            return name;
        };
        std::vector<std::string> expected_lines{"Creating directory: " + shown(n.name)};
        Tree expected{{n.name, dir_node()}};
        if (n.file) {
            expected_lines.push_back("Extracting: " + shown(n.name) + "\\" + shown(*n.file));
            expected[n.name + "/" + *n.file] = file_node("content");
        }
        expected_lines.push_back("Done");
        EXPECT_EQ(result.messages, lines(expected_lines));
        const std::string differences = compare_trees(expected, result.tree);
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

struct Refusal {
    std::string label;
    std::function<void(const fs::path &)> setup;  // in the temporary directory
    std::vector<std::string> args;                // OUTPUT is always out.run
    std::string mentions;
};

TEST_F(Tool, CreateRefusals)
{
    auto site = [](const fs::path &d) {
        fs::create_directories(d / "site");
        write_bytes(d / "site" / "a.txt", "a");
    };
    const std::vector<Refusal> refusals = {
        // Every link whose target could lead outside what the run makes,
        // whatever it points to now, with what to do about it.
        {"symbolic link to the folder's parent",
         [&](const fs::path &d) { site(d); fs::create_directory_symlink("..", d / "site" / "up"); },
         {"create", "out.run", "site"},
         "qelpak: 'site/up' is a symbolic link that points outside the folder ('..'): leave it out with "
         "--exclude or store what it points to with --dereference\n"},
        {"symbolic link by an absolute path",
         [&](const fs::path &d) {
             site(d);
             fs::create_directories(d / "site" / "a" / "b");
             fs::create_directory_symlink(d / "site", d / "site" / "a" / "b" / "loop");
         },
         {"create", "out.run", "site"}, "'site/a/b/loop' is a symbolic link that points outside the folder ('/"},
        {"symbolic link above its directory's depth",
         [&](const fs::path &d) {
             site(d);
             fs::create_directories(d / "site" / "bin");
             fs::create_symlink("../../etc", d / "site" / "bin" / "up");
         },
         {"create", "out.run", "site"}, "'site/bin/up' is a symbolic link that points outside the folder ('../../etc')"},
        {"symbolic link with '..' after a name",
         [&](const fs::path &d) {
             site(d);
             fs::create_symlink("a.txt/../a.txt", d / "site" / "l");
         },
         {"create", "out.run", "site"},
         "'site/l' is a symbolic link whose target ('a.txt/../a.txt') has '..' after another component"},
        {"symbolic link on DOS",
         [&](const fs::path &d) {
             site(d);
             fs::create_symlink("A.TXT", d / "site" / "L");
         },
         {"create", "--target", "dos", "OUT.EXE", "site"},
         "'site/L' is a symbolic link, which DOS cannot make: leave it out with --exclude"},
        {"symbolic link on Windows to no stored file",
         [&](const fs::path &d) {
             site(d);
             fs::create_symlink("missing", d / "site" / "l");
         },
         {"create", "--target", "windows", "out.exe", "site"},
         "'site/l' is a symbolic link to 'missing', which is not a file stored in the archive"},
        {"symbolic link back up the tree, followed",
         [&](const fs::path &d) {
             site(d);
             fs::create_directory_symlink("..", d / "site" / "up");
         },
         {"create", "--dereference", "out.run", "site"}, "'site/up/site' leads back to a folder that holds it"},
        {"a malformed --mtime",
         [&](const fs::path &d) { site(d); },
         {"create", "--mtime", "2026-13-01", "out.run", "site"}, "--mtime '2026-13-01': give seconds since 1970"},
        {"FIFO in a subfolder",
         [&](const fs::path &d) {
             site(d);
             fs::create_directory(d / "site" / "sub");
             ASSERT_EQ(::mkfifo((d / "site" / "sub" / "pipe").c_str(), 0644), 0);
         },
         {"create", "out.run", "site"}, "'site/sub/pipe' is not a regular file (a FIFO)"},
        {"backslash in a folder name",
         [&](const fs::path &d) {
             site(d);
             fs::create_directory(d / "site" / "a\\b");
             write_bytes(d / "site" / "a\\b" / "f", "");
         },
         {"create", "out.run", "site"}, "'site/a\\b': the folder name holds '\\'"},
        {"backslash in an empty folder's name",
         [&](const fs::path &d) { site(d); fs::create_directory(d / "site" / "a\\b"); },
         {"create", "out.run", "site"}, "'site/a\\b': the folder name holds '\\'"},
        {"control byte in a folder name",
         [&](const fs::path &d) { site(d); fs::create_directory(d / "site" / "s\x1b"); },
         {"create", "out.run", "site"}, "'site/s?': the folder name holds a control byte"},
        {"folder name of dots",
         [&](const fs::path &d) { site(d); fs::create_directory(d / "site" / "..."); },
         {"create", "out.run", "site"}, "'site/...': the folder name is made of dots and spaces only"},
        {"stored name of 256 bytes in a subfolder",
         [&](const fs::path &d) {
             site(d);
             fs::create_directory(d / "site" / "sub");
             write_bytes(d / "site" / "sub" / std::string(247, 'n'), "");
         },
         {"create", "out.run", "site"}, "has 256 bytes, over the limit of 255"},
        {"empty folder whose stored name has 256 bytes",
         [&](const fs::path &d) {
             site(d);
             fs::create_directories(d / "site" / "sub" / std::string(247, 'e'));
         },
         {"create", "out.run", "site"}, "has 256 bytes, over the limit of 255"},
        {"file over 4 GiB in a subfolder",
         [&](const fs::path &d) {
             site(d);
             fs::create_directory(d / "site" / "sub");
             write_bytes(d / "site" / "sub" / "huge", "");
             fs::resize_file(d / "site" / "sub" / "huge", 4294967296);  // sparse
         },
         {"create", "--target", "dos", "OUT.EXE", "site"},
         "'site/sub/huge' has 4294967296 bytes, over DOS's limit of 4294967295"},
        {"output inside a subfolder", [&](const fs::path &d) { site(d); fs::create_directory(d / "site" / "sub"); },
         {"create", "site/sub/out.run", "site"}, "inside"},
        {"FIFO",
         [&](const fs::path &d) {
             site(d);
             ASSERT_EQ(::mkfifo((d / "site" / "pipe").c_str(), 0644), 0);
         },
         {"create", "out.run", "site"}, "site/pipe"},
        {"broken symbolic link, followed",
         [&](const fs::path &d) { site(d); fs::create_symlink("nowhere", d / "site" / "link"); },
         {"create", "--dereference", "out.run", "site"}, "'site/link' is not a regular file (a broken symbolic link)"},
        {"backslash in a file name", [&](const fs::path &d) { site(d); write_bytes(d / "site" / "x\\y", ""); },
         {"create", "out.run", "site"}, "x\\y"},
        {"stored name of 256 bytes",
         [&](const fs::path &d) { site(d); write_bytes(d / "site" / std::string(251, 'n'), ""); },
         {"create", "out.run", "site"}, "256"},
        {"empty --name", site, {"create", "--name", "", "out.run", "site"}, "empty"},
        {"--name ..", site, {"create", "--name", "..", "out.run", "site"}, "'..'"},
        {"--name .", site, {"create", "--name", ".", "out.run", "site"}, "'.'"},
        {"--name with /", site, {"create", "--name", "a/b", "out.run", "site"}, "a/b"},
        {"--name with \\", site, {"create", "--name", "a\\b", "out.run", "site"}, "a\\b"},
        {"--name with a drive", site, {"create", "--name", "C:x", "out.run", "site"}, "C:x"},
        {"--name of 256 bytes", site, {"create", "--name", std::string(256, 'd'), "out.run", "site"}, "256"},
        {"control byte in a file name",
         [&](const fs::path &d) { site(d); write_bytes(d / "site" / "red\x1b[31m", ""); },
         {"create", "out.run", "site"}, "'site/red?[31m': the file name holds a control byte"},
        {"DEL in a file name", [&](const fs::path &d) { site(d); write_bytes(d / "site" / "x\x7f", ""); },
         {"create", "out.run", "site"}, "'site/x?'"},
        {"file name of dots", [&](const fs::path &d) { site(d); write_bytes(d / "site" / "...", ""); },
         {"create", "out.run", "site"}, "'site/...': the file name is made of dots and spaces only"},
        {"file name of dots and a space",
         [&](const fs::path &d) { site(d); write_bytes(d / "site" / ".. ", ""); },
         {"create", "out.run", "site"}, "'site/.. ': the file name is made of dots and spaces only"},
        {"--name with a tab", site, {"create", "--name", "a\tb", "out.run", "site"},
         "unsafe directory name 'a?b': it holds a control byte"},
        {"--name with byte 1", site, {"create", "--name", "\x01", "out.run", "site"}, "'?'"},
        {"--name ...", site, {"create", "--name", "...", "out.run", "site"},
         "unsafe directory name '...': it is made of dots and spaces only"},
        {"--name '.. '", site, {"create", "--name", ".. ", "out.run", "site"}, "'.. '"},
        {"--name '. '", site, {"create", "--name", ". ", "out.run", "site"}, "'. '"},
        // Spaces before or between the dots: DOS drops them and climbs.
        {"--name ' ..'", site, {"create", "--name", " ..", "out.run", "site"},
         "unsafe directory name ' ..': it is made of dots and spaces only"},
        {"--name '. .'", site, {"create", "--name", ". .", "out.run", "site"}, "'. .'"},
        {"file name ' ..'", [&](const fs::path &d) { site(d); write_bytes(d / "site" / " ..", ""); },
         {"create", "out.run", "site"}, "'site/ ..': the file name is made of dots and spaces only"},
        {"folder name '.. .'",
         [&](const fs::path &d) {
             site(d);
             fs::create_directory(d / "site" / ".. .");
             write_bytes(d / "site" / ".. ." / "x", "");
         },
         {"create", "out.run", "site"}, "'site/.. .': the folder name is made of dots and spaces only"},
        {"empty folder named ' .'",
         [&](const fs::path &d) { site(d); fs::create_directory(d / "site" / " ."); },
         {"create", "out.run", "site"}, "'site/ .': the folder name is made of dots and spaces only"},
        {"folder named with a control byte",
         [](const fs::path &d) { fs::create_directory(d / "s\x1b"); write_bytes(d / "s\x1b" / "a", ""); },
         {"create", "out.run", "s\x1b"}, "unsafe directory name 's?'"},
        {"no such folder", [](const fs::path &) {}, {"create", "out.run", "missing"}, "missing"},
        {"output inside the folder", site, {"create", "site/out.run", "site"}, "inside"},
        {"output inside the folder, spelt another way", site,
         {"create", "./site/../site/out.run", "site/"}, "inside"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.label);
        TempDir d;
        r.setup(d.path());
        const Outcome outcome = qelpak(r.args, d.path());
        expect_refused(outcome, r.mentions);
        EXPECT_EQ(outcome.err.find_first_of("\x01\x09\x1b\x7f"), std::string::npos)
            << "a control byte reached the terminal: " << printable(outcome.err);
        expect_nothing_written(d / "out.run");
        expect_nothing_written(d / "site" / "out.run");
    }
}

// Every name that cannot be stored is named in one failure, the directory
// name first, then the files in byte order; names that only look alike
// are stored.
TEST_F(Tool, CreateNamesEveryBadNameAtOnce)
{
    const std::map<std::string, std::string> good = {
        {".hidden", "h"}, {"a..b", "ab"}, {"..x", "x"}, {". a", "a"}, {"ok.txt", "ok"}};
    folder("site", good);
    for (const char *bad : {"x\x01y", "....", ". "})
        write_bytes(dir / "site" / bad, "bad");
    fs::create_directory_symlink("..", dir / "site" / "sub");

    const Outcome refused = qelpak({"create", "--name", "bad\x7f", "out.run", "site"}, dir.path());
    ASSERT_TRUE(refused.exited) << describe(refused);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              lines({"qelpak: cannot create 'out.run', for 5 reasons:",
                     "  unsafe directory name 'bad?': it holds a control byte (shown as '?')",
                     "  'site/. ': the file name is made of dots and spaces only, which names the current "
                     "directory or a parent",
                     "  'site/....': the file name is made of dots and spaces only, which names the current "
                     "directory or a parent",
                     "  'site/sub' is a symbolic link that points outside the folder ('..'): leave it "
                     "out with --exclude or store what it points to with --dereference",
                     "  'site/x?y': the file name holds a control byte (shown as '?')"}));
    expect_nothing_written(dir / "out.run");

    for (const char *bad : {"x\x01y", "....", ". ", "sub"})
        fs::remove(dir / "site" / bad);
    const Outcome made = qelpak({"create", "out.run", "site"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const Extraction result = extract(dir / "out.run");
    EXPECT_EQ(result.status, 0) << result.messages;
    Tree expected{{"site", dir_node()}};
    for (const auto &[name, content] : good)
        expected["site/" + name] = file_node(content);
    const std::string differences = compare_trees(expected, result.tree);
    EXPECT_TRUE(differences.empty()) << differences;
}

TEST_F(Tool, CreateReplacesOutputOnlyWithForce)
{
    folder("site", {{"a.txt", "a"}});
    write_bytes(dir / "out.run", "precious");
    expect_refused(qelpak({"create", "out.run", "site"}, dir.path()), "--force");
    EXPECT_EQ(read_bytes(dir / "out.run"), "precious");

    const Outcome forced = qelpak({"create", "--force", "out.run", "site"}, dir.path());
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "out.run").permissions()) & 0777, 0755u);
    const Extraction result = extract(dir / "out.run");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(compare_trees({{"site", dir_node()}, {"site/a.txt", file_node("a")}}, result.tree).empty());
}

// The file type and, for a link, where it leads: what must be unchanged.
std::string identity(const fs::path &path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    std::string id = std::to_string(st.st_mode) + " " + std::to_string(st.st_rdev);
    if (S_ISLNK(st.st_mode))
        id += " -> " + fs::read_symlink(path).string();
    return id;
}

// An output that is not a regular file is never replaced, with --force or
// without: the rename would put the file in place of the link, the
// directory, the FIFO or the device instead of writing where it leads.  As
// root, `create -f /dev/stdout` turned the link /dev/stdout into a file.
TEST_F(Tool, OutputsThatAreNotRegularFiles)
{
    folder("site", {{"a.txt", "a"}});
    write_bytes(dir / "raw.qpk", good_archive);
    write_bytes(dir / "precious", "precious");
    struct OutputCase {
        std::string label;
        std::function<bool(const fs::path &)> make;  // false: not possible here
        std::string what;
    };
    const std::vector<OutputCase> outputs = {
        {"symbolic link to a regular file",
         [](const fs::path &p) { fs::create_symlink("precious", p); return true; }, "is a symbolic link"},
        {"symbolic link to nothing",
         [](const fs::path &p) { fs::create_symlink("nowhere", p); return true; }, "is a symbolic link"},
        {"symbolic link like /dev/stdout",
         [](const fs::path &p) { fs::create_symlink("/proc/self/fd/1", p); return true; },
         "is a symbolic link"},
        {"directory", [](const fs::path &p) { return fs::create_directory(p); }, "is a directory"},
        {"FIFO", [](const fs::path &p) { return ::mkfifo(p.c_str(), 0644) == 0; },
         "is not a regular file (a FIFO)"},
        {"device like /dev/null",
         [](const fs::path &p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
         "is not a regular file (a device)"},
    };
    for (const OutputCase &c : outputs) {
        TempDir d;
        fs::copy(dir.path(), d.path(), fs::copy_options::recursive);
        const fs::path out = d / "out.run";
        if (!c.make(out)) {
            std::cout << "skipped " << c.label << ": cannot make one here (not root?)\n";
            continue;
        }
        const std::string before = identity(out);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"create", "out.run", "site"},
              std::vector<std::string>{"create", "--force", "out.run", "site"},
              std::vector<std::string>{"attach", "out.run", "raw.qpk"},
              std::vector<std::string>{"attach", "--force", "out.run", "raw.qpk"}}) {
            SCOPED_TRACE(c.label + ": " + args[0] + " " + args[1]);
            Command command{tool_path(), {"qelpak"}, d.path(), {}, {}};
            command.args.insert(command.args.end(), args.begin(), args.end());
            command.timeout = std::chrono::seconds(10);
            const Outcome outcome = run(command);
            ASSERT_TRUE(outcome.exited) << describe(outcome);
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.err,
                      "qelpak: 'out.run' " + c.what + "; it is never replaced, even with --force\n");
            EXPECT_EQ(identity(out), before);
            EXPECT_EQ(read_bytes(d / "precious"), "precious");
            for (const auto &e : fs::directory_iterator(d.path()))
                EXPECT_FALSE(e.path().filename().string().starts_with("out.run."))
                    << "temporary file left behind: " << e.path();
        }
    }
}

// A command line the parser refuses: one message in the GNU tools' words,
// where to read more, status 2, and nothing made.
TEST_F(Tool, UsageErrors)
{
    folder("site", {{"a.txt", "a"}});
    write_bytes(dir / "raw.qpk", good_archive);
    const auto hint = [](const std::string &who) {
        return "Try '" + who + " --help' for more information.\n";
    };
    struct Usage {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Usage> usages = {
        {{}, "qelpak: missing command\n" + hint("qelpak")},
        {{"bogus"}, "qelpak: unknown command 'bogus'\n" + hint("qelpak")},
        {{"frobnicate", "out.run", "site"}, "qelpak: unknown command 'frobnicate'\n" + hint("qelpak")},
        {{"help"},
         "qelpak: there is no 'help' command; run 'qelpak --help', or 'qelpak COMMAND --help' for "
         "one command\n"},
        {{"--bogus"}, "qelpak: unknown option '--bogus'\n" + hint("qelpak")},
        {{"--bogus", "create", "out.run", "site"}, "qelpak: unknown option '--bogus'\n" + hint("qelpak")},
        {{"create"}, "qelpak create: missing OUTPUT\n" + hint("qelpak create")},
        {{"create", "out.run"}, "qelpak create: missing FOLDER\n" + hint("qelpak create")},
        {{"create", "out.run", "site", "extra"},
         "qelpak create: unexpected argument 'extra'\n" + hint("qelpak create")},
        {{"create", "--bogus", "out.run", "site"},
         "qelpak create: unknown option '--bogus'\n" + hint("qelpak create")},
        {{"create", "-z", "out.run", "site"}, "qelpak create: unknown option '-z'\n" + hint("qelpak create")},
        {{"create", "--name"}, "qelpak create: option '--name' requires an argument\n" + hint("qelpak create")},
        {{"create", "--target", "vms", "out.run", "site"},
         "qelpak create: invalid argument 'vms' for '--target' (linux, dos, windows, linux-arm64, linux-i386 or linux-armhf)\n" + hint("qelpak create")},
        {{"create", "", "site"}, "qelpak create: the output name is empty\n" + hint("qelpak create")},
        {{"create", "out.run", ""}, "qelpak create: the folder name is empty\n" + hint("qelpak create")},
        {{"create", "--stub", "", "out.run", "site"},
         "qelpak create: the --stub name is empty\n" + hint("qelpak create")},
        {{"attach", "out.run"}, "qelpak attach: missing ARCHIVE\n" + hint("qelpak attach")},
        {{"attach", "out.run", ""}, "qelpak attach: the archive name is empty\n" + hint("qelpak attach")},
        {{"list", "-x.run"}, "qelpak list: unexpected argument '-x.run'\n" + hint("qelpak list")},
        {{"list", "a.run", "b.run"}, "qelpak list: unexpected argument 'b.run'\n" + hint("qelpak list")},
        {{"list", ""}, "qelpak list: the file name is empty\n" + hint("qelpak list")},
        {{"info"}, "qelpak info: missing FILE\n" + hint("qelpak info")},
        {{"verify", "--long", "out.run"}, "qelpak verify: unknown option '--long'\n" + hint("qelpak verify")},
        {{"extract", "-C"}, "qelpak extract: option '--directory' requires an argument\n" + hint("qelpak extract")},
    };
    for (const Usage &u : usages) {
        std::string shown;
        for (const auto &a : u.args)
            shown += " '" + a + "'";
        SCOPED_TRACE("qelpak" + shown);
        const Outcome outcome = qelpak(u.args, dir.path());
        ASSERT_TRUE(outcome.exited) << describe(outcome);
        EXPECT_EQ(outcome.status, 2) << outcome.err;
        EXPECT_EQ(outcome.err, u.err);
        EXPECT_EQ(outcome.out, "");
        expect_nothing_written(dir / "out.run");
    }
    // Nothing beside what was there: no output, no temporary file.
    std::set<std::string> left;
    for (const auto &e : fs::directory_iterator(dir.path()))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"raw.qpk", "site"}));
}

TEST_F(Tool, HelpAndVersion)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> helps = {
        {{"--help"}, "create"}, {{"-h"}, "attach"}, {{"create", "--help"}, "OUTPUT"},
        {{"attach", "--help"}, "ARCHIVE"}};
    for (const auto &[args, mentions] : helps) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const Outcome outcome = qelpak(args, dir.path());
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_NE(outcome.out.find(mentions), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
    const Outcome version = qelpak({"--version"}, dir.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "qelpak " QELPAK_E2E_VERSION "\n");
}

TEST_F(Tool, AttachGoodArchive)
{
    write_bytes(dir / "raw.qpk", good_archive);
    const Outcome outcome = qelpak({"attach", "out.run", "raw.qpk"}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // A table of the contents' checksums and the records', without modes,
    // before the archive.
    const std::string table =
        table_of("pkg", {{"pkg\\a.txt", "alpha\n"}, {"pkg\\b.bin", pattern(70000)}}, {},
                 format::TableFormat::for_attach(QELPAK_EXTENSION_VERSION));
    EXPECT_TRUE(read_bytes(dir / "out.run") == stub_with_table(table) + good_archive);
    EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "out.run").permissions()) & 0777, 0755u);

    const Extraction result = extract(dir / "out.run");
    EXPECT_EQ(result.messages,
              lines({"Creating directory: pkg", "Extracting: pkg\\a.txt", "Extracting: pkg\\b.bin", "Done"}));
    EXPECT_EQ(result.status, 0);
    const std::string differences = compare_trees(
        {{"pkg", dir_node()}, {"pkg/a.txt", file_node("alpha\n")}, {"pkg/b.bin", file_node(pattern(70000))}},
        result.tree);
    EXPECT_TRUE(differences.empty()) << differences;
}

TEST_F(Tool, AttachFaultyArchive)
{
    // The good archive's records: "pkg" at 0, the first entry at 4, the
    // second at 24 with its content at 38.
    const std::string head = format::encode_name("pkg") + entry("pkg\\a.txt", "alpha\n");
    ASSERT_EQ(head.size(), 24u);
    struct Fault {
        std::string label;
        std::string archive;
        std::vector<std::string> mentions;  // what and where
    };
    const std::vector<Fault> faults = {
        {"truncated content", good_archive.substr(0, good_archive.size() - 1),
         {"entry 2 'pkg\\b.bin'", "at byte 38"}},
        {"trailing bytes", good_archive + "junk", {"entry 3 'junk'", "at byte " + std::to_string(good_archive.size())}},
        {"size field cut short", head + format::encode_name("pkg\\c") + "\x01", {"entry 2 'pkg\\c'", "at byte 30"}},
        {"name of 256 bytes", head + entry("pkg\\" + std::string(252, 'n'), "x"), {"entry 2", "at byte 24", "256"}},
        {"climbing out", head + entry("pkg\\..\\..\\x", "x"), {"entry 2 'pkg\\..\\..\\x'", "at byte 24"}},
        {"absolute name", head + entry("/etc/x", "x"), {"entry 2 '/etc/x'", "at byte 24"}},
        {"outside the directory", head + entry("other\\x", "x"), {"entry 2 'other\\x'", "not inside"}},
        {"a path through a file", head + entry("pkg\\a.txt\\c", "x"),
         {"entry 2 'pkg\\a.txt\\c'", "at byte 24", "'pkg\\a.txt' is no directory but the file of entry 1"}},
        {"unsafe directory record", format::encode_name("..") + entry("a", "x"), {"directory record '..'", "at byte 0"}},
        {"no archive at all", "", {"directory record", "at byte 0"}},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.label);
        TempDir d;
        write_bytes(d / "raw.qpk", f.archive);
        const Outcome refused = qelpak({"attach", "out.run", "raw.qpk"}, d.path());
        for (const auto &m : f.mentions)
            expect_refused(refused, m);
        expect_nothing_written(d / "out.run");

        const Outcome forced = qelpak({"attach", "--force", "out.run", "raw.qpk"}, d.path());
        EXPECT_EQ(forced.status, 0) << forced.err;
        EXPECT_TRUE(fs::exists(d / "out.run") && archive_behind_stub(d / "out.run") == f.archive);
    }
}

// An entry that replaces an earlier one does not stop a run: attach says
// so and attaches.
TEST_F(Tool, AttachWarnsOfAReplacedFile)
{
    write_bytes(dir / "dup.qpk", format::encode_name("pkg") + entry("pkg\\a", "1") + entry("pkg/a", "2"));
    const Outcome outcome = qelpak({"attach", "out.run", "dup.qpk"}, dir.path());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "qelpak: 'dup.qpk': warning: entry 2 'pkg/a' at byte 15: the same path as "
                           "entry 1, which it replaces\n");
    EXPECT_TRUE(fs::exists(dir / "out.run"));
}

TEST_F(Tool, AttachRefusesExistingOutputAndMissingArchive)
{
    write_bytes(dir / "raw.qpk", good_archive);
    write_bytes(dir / "out.run", "precious");
    expect_refused(qelpak({"attach", "out.run", "raw.qpk"}, dir.path()), "--force");
    EXPECT_EQ(read_bytes(dir / "out.run"), "precious");
    ASSERT_EQ(qelpak({"attach", "--force", "out.run", "raw.qpk"}, dir.path()).status, 0);
    EXPECT_TRUE(archive_behind_stub(dir / "out.run") == good_archive);

    expect_refused(qelpak({"attach", "new.run", "missing.qpk"}, dir.path()), "missing.qpk");
    expect_nothing_written(dir / "new.run");
}

// What create and attach read, the archive and the stub, must be regular
// files: a FIFO would keep them waiting for a writer and a device could
// feed them without end.  Each is refused, naming it, before anything is
// read, within a few seconds where it used to hang.
TEST_F(Tool, InputsThatAreNotRegularFiles)
{
    folder("site", {{"a.txt", "a"}});
    write_bytes(dir / "raw.qpk", good_archive);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir / "sock").string();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
    }
    // One byte more than a stub may have; sparse.
    write_bytes(dir / "big.stub", "");
    fs::resize_file(dir / "big.stub", (4 << 20) + 1);

    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"attach", "out.run", "pipe"}, "'pipe' is not a regular file (a FIFO)"},
        {{"attach", "out.run", "sock"}, "'sock' is not a regular file (a socket)"},
        {{"attach", "out.run", "/dev/zero"}, "'/dev/zero' is not a regular file (a device)"},
        {{"attach", "out.run", "site"}, "'site' is a directory"},
        {{"create", "--stub", "pipe", "out.run", "site"}, "'pipe' is not a regular file (a FIFO)"},
        {{"attach", "--stub", "pipe", "out.run", "raw.qpk"}, "'pipe' is not a regular file (a FIFO)"},
        {{"create", "--stub", "sock", "out.run", "site"}, "'sock' is not a regular file (a socket)"},
        {{"create", "--stub", "/dev/zero", "out.run", "site"},
         "'/dev/zero' is not a regular file (a device)"},
        {{"attach", "--stub", "/dev/zero", "out.run", "raw.qpk"},
         "'/dev/zero' is not a regular file (a device)"},
        {{"create", "--stub", "big.stub", "out.run", "site"},
         "'big.stub' is larger than a stub can be (over 4194304 bytes)"},
        // The file the reading commands open, looked at before it is opened.
        {{"list", "pipe"}, "'pipe' is not a regular file (a FIFO)"},
        {{"verify", "sock"}, "'sock' is not a regular file (a socket)"},
        {{"info", "/dev/zero"}, "'/dev/zero' is not a regular file (a device)"},
        {{"extract", "site"}, "'site' is a directory"},
    };
    for (const auto &[args, message] : cases) {
        std::string shown = "qelpak";
        for (const auto &a : args)
            shown += " " + a;
        SCOPED_TRACE(shown);
        Command command{tool_path(), {"qelpak"}, dir.path(), {}, {}};
        command.args.insert(command.args.end(), args.begin(), args.end());
        command.timeout = std::chrono::seconds(10);
        const Outcome outcome = run(command);
        ASSERT_TRUE(outcome.exited) << describe(outcome);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "qelpak: " + message + "\n");
        EXPECT_EQ(outcome.out, "");
        expect_nothing_written(dir / "out.run");
    }

    // The largest stub taken: the real one, padded to the limit.
    std::string padded = read_bytes(sfx_path());
    padded.resize(4 << 20, '\0');
    write_bytes(dir / "padded.stub", padded);
    const Outcome made = qelpak({"create", "--stub", "padded.stub", "out.run", "site"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const Extraction result = extract(dir / "out.run");
    EXPECT_EQ(result.status, 0) << result.messages;
    EXPECT_TRUE(compare_trees({{"site", dir_node()}, {"site/a.txt", file_node("a")}}, result.tree).empty());
}

// What create checked before it began may have changed by the time it gets
// there: a file of the folder that has become a FIFO is refused when it is
// opened, and so is something other than a regular file that has appeared
// at OUTPUT by the time the file is complete.  Each run is stopped while its
// temporary file exists, the change made, and the run let go.
TEST_F(Tool, ChangesWhileCreateRuns)
{
    struct Change {
        std::string label;
        std::function<void(const fs::path &)> make;
        std::string message;
    };
    const std::vector<Change> changes = {
        {"a file's link swapped for a FIFO",
         [](const fs::path &d) {
             fs::remove(d / "site" / "b.txt");
             fs::create_symlink("../pipe", d / "site" / "b.txt");
         },
         "qelpak: 'site/b.txt' is not a regular file (a FIFO)\n"},
        {"a link made at OUTPUT",
         [](const fs::path &d) { fs::create_symlink("precious", d / "out.run"); },
         "qelpak: 'out.run' is a symbolic link; it is never replaced, even with --force\n"},
        {"a file made at OUTPUT, without --force",
         [](const fs::path &d) { write_bytes(d / "out.run", "theirs"); },
         "qelpak: 'out.run' appeared while it was being made; use --force to replace it\n"},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.label);
        TempDir d;
        // A large first file keeps the copy going while the run is stopped
        // (sparse, so that it costs nothing to make); b.txt comes after it.
        fs::create_directory(d / "site");
        write_bytes(d / "site" / "a.bin", "");
        fs::resize_file(d / "site" / "a.bin", 256 << 20);
        write_bytes(d / "site" / "b.txt", "b");
        ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0);
        write_bytes(d / "precious", "precious");

        Command command{tool_path(), {"qelpak", "create", "-q", "out.run", "site"}, d.path(), {}, {}};
        command.timeout = std::chrono::seconds(20);
        bool changed = false;
        command.while_running = [&](pid_t pid) {
            changed = while_stopped_at_file(pid, d.path(), "out.run.", [&] { c.make(d.path()); });
        };
        const Outcome outcome = run(command);
        ASSERT_TRUE(changed) << "the run was not caught with its temporary file: "
                             << describe(outcome);
        ASSERT_TRUE(outcome.exited) << describe(outcome);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, c.message);
        EXPECT_EQ(read_bytes(d / "precious"), "precious");
        if (fs::is_regular_file(fs::symlink_status(d / "out.run"))) {
            EXPECT_EQ(read_bytes(d / "out.run"), "theirs");
        }
        for (const auto &e : fs::directory_iterator(d.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with("out.run."))
                << "temporary file left behind: " << e.path();
    }
}

TEST_F(Tool, StubOption)
{
    folder("site", {{"a.txt", "a"}});
    write_bytes(dir / "raw.qpk", good_archive);
    const std::string sfx = read_bytes(sfx_path());
    const std::string marker(format::offset_marker.begin(), format::offset_marker.end());

    // A stub of our own is used as given, with its data_offset patched.
    write_bytes(dir / "mine.stub", sfx);
    ASSERT_EQ(qelpak({"create", "--stub", "mine.stub", "own.run", "site"}, dir.path()).status, 0);
    const Extraction result = extract(dir / "own.run");
    EXPECT_EQ(result.status, 0) << result.messages;

    write_bytes(dir / "none.stub", "no marker in here");
    write_bytes(dir / "twice.stub", sfx + marker + "\0\0\0\0");
    write_bytes(dir / "cut.stub", "MZ" + marker + "\xff\xff");
    for (const auto &[stub, mentions] : std::vector<std::pair<std::string, std::string>>{
             {"none.stub", "no data_offset marker"}, {"twice.stub", "2 times"}, {"cut.stub", "truncated"},
             {"missing.stub", "missing.stub"}, {".", "directory"}}) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"create", "--stub", stub, "out.run", "site"},
              std::vector<std::string>{"attach", "--stub", stub, "out.run", "raw.qpk"}}) {
            SCOPED_TRACE(args[0] + " --stub " + stub);
            const Outcome outcome = qelpak(args, dir.path());
            expect_refused(outcome, mentions);
            EXPECT_NE(outcome.err.find(stub), std::string::npos) << outcome.err;
            expect_nothing_written(dir / "out.run");
        }
    }
}

}  // namespace
}  // namespace qelpak::e2e
