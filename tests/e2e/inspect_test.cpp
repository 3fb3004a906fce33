// qelpak list, info and verify on files made by create and attach and on
// files made by hand: what they print, byte for byte where it is meant for
// reading, and the JSON listing as a script reads it.
#include "format/stub_identity.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <tuple>
#include <unistd.h>

namespace qelpak::e2e {
namespace {

// Fixture of the tests below. gtest builds a new object for each TEST_F, so each test has a
// temporary directory of its own and file names such as s.run or bad.run can be used again from
// test to test. The tool runs with that directory as its working directory; a test can therefore
// name its files without a path, and the expected output can hold "bad.run" with no temporary path
// in it.
class Inspect : public ::testing::Test {
  protected:
    // The map hands over the files sorted by name. ListJson walks the same kind of map beside the
    // listing, so it counts on create storing the entries in that order too.
    fs::path folder(const std::string &name, const std::map<std::string, std::string> &files)
    {
        return make_folder(dir.path(), name, files);
    }

    // `qelpak create OUTPUT FOLDER`, which must succeed.
    fs::path create(const std::string &output, const std::string &from,
                    const std::vector<std::string> &options = {})
    {
        // Options go in front of the two positional arguments, giving for example: create --force
        // s.run site.
        std::vector<std::string> args{"create"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(output);
        args.push_back(from);
        const Outcome outcome = qelpak(args, dir.path());
        // EXPECT and not ASSERT: gtest's fatal assertions need a function that returns void. After
        // a failed create the test therefore goes on with a path that may not exist, and this
        // first failure is the one to read.
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return dir / output;
    }

    // A file made by hand: `bytes` written as they are.
    fs::path made(const std::string &name, const std::string &bytes)
    {
        // Mode 0755, because many of these files are not only inspected but also run, to compare
        // what the run does with what verify foretold.
        write_bytes(dir / name, bytes, fs::perms(0755));
        return dir / name;
    }

    // Makes no check of the status, unlike create() above: many callers expect 1 and look at the
    // output and the error text themselves.
    Outcome tool(const std::vector<std::string> &args) { return qelpak(args, dir.path()); }

    TempDir dir;
};

// `bytes` in lower-case hex, as the documents give a name's exact bytes.
std::string hex(std::string_view bytes)
{
    // Two digits for each byte, so "pkg" gives 706b67. The cast to unsigned char matters: where
    // char is signed, the byte E9 would be widened to ffffffe9, and the buffer of three would keep
    // just its first two digits, "ff".
    std::string text;
    for (const char c : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
        text += digits;
    }
    return text;
}

// The inverse of hex(), used to show that a name_hex member gives back the exact bytes: 706b67
// becomes "pkg" again. An odd digit at the end is dropped by the loop's bound, and std::stoi
// throws on a pair that does not start as a number, which fails the test.
std::string from_hex(std::string_view text)
{
    std::string bytes;
    for (std::size_t at = 0; at + 1 < text.size(); at += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(text.substr(at, 2)), nullptr, 16)));
    return bytes;
}

// jq, where it is installed.
std::optional<fs::path> find_jq()
{
    // PATH can be unset; building a string_view from a null pointer would be undefined, hence the
    // fallback.
    const char *path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        // Without a colon this is npos, and substr(0, npos) then takes the whole rest as the last
        // directory.
        const auto colon = dirs.find(':');
        const fs::path candidate = fs::path(dirs.substr(0, colon)) / "jq";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        // The last directory needs its own case: npos + 1 wraps round to 0, so substr would give
        // the same text again and the loop would not end.
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    return std::nullopt;
}

// The text listing: the directory, one line for each file with the sizes aligned right to the
// widest of them, then the totals. In the first case 12345 is five characters wide, so 6 gets four
// spaces in front, and 6 + 12345 + 0 makes the 12351 of the last line.
TEST_F(Inspect, ListShowsEveryEntry)
{
    // One round of the test: the files put into the folder and the whole of stdout expected for
    // them, line by line.
    struct Listing {
        std::string label;
        std::map<std::string, std::string> files;
        std::vector<std::string> expected;
    };
    // The second case covers the singular forms, "1 file, 1 byte", and the third a folder without
    // files, which still lists its directory and a line of totals.
    const std::vector<Listing> listings = {
        {"sizes of several widths",
         {{"a.txt", "hello\n"}, {"big.bin", pattern(12345)}, {"empty", ""}},
         {"site", "    6  site\\a.txt", "12345  site\\big.bin", "    0  site\\empty",
          "3 files, 12351 bytes"}},
        {"one file of one byte", {{"x", "1"}}, {"site", "1  site\\x", "1 file, 1 byte"}},
        {"no files", {}, {"site", "0 files, 0 bytes"}},
    };
    for (const Listing &l : listings) {
        SCOPED_TRACE(l.label);
        // Each round uses the same folder name. Without this the files of the round before would
        // stay in it and be packed again; in the first round there is nothing to remove and the
        // call does nothing.
        fs::remove_all(dir / "site");
        folder("site", l.files);
        // From the second round on s.run exists already, hence --force.
        const fs::path sfx = create("s.run", "site", {"--force"});
        const Outcome outcome = tool({"list", sfx.filename().string()});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.out, lines(l.expected));
    }
}

// Checks the JSON listing by parsing it, and proves the offsets by reading the contents at them
// out of the made file. The byte-for-byte form of such a document is checked in
// ListAndInfoShowTheTable.
TEST_F(Inspect, ListJson)
{
    // The set holds an empty file, one whose size needs more than 16 bits, and a name with a
    // double quote, which has to be escaped for the document to parse at all.
    const std::map<std::string, std::string> files = {
        {"a.txt", "hello\n"}, {"big.bin", pattern(70000)}, {"empty", ""}, {"q\"uote", "q"}};
    folder("site", files);
    const fs::path sfx = create("s.run", "site");
    const Outcome outcome = tool({"list", "--json", "s.run"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const auto doc = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(doc["schema"], 2);
    EXPECT_EQ(doc["command"], "list");
    EXPECT_EQ(doc["directory"], "site");
    EXPECT_EQ(doc["count"], files.size());
    EXPECT_EQ(doc["total_bytes"], 6 + 70000 + 1);
    EXPECT_EQ(doc["intact"], true);
    EXPECT_EQ(doc["problems"], nlohmann::json::array());

    // The offsets are absolute: the content lies there in the file.
    const std::string bytes = read_bytes(sfx);
    ASSERT_EQ(doc["entries"].size(), files.size());
    // Walks the map in step with the array. The assertion on the sizes just before keeps this
    // iterator from running past the end of the map.
    auto expected = files.begin();
    for (const auto &e : doc["entries"]) {
        SCOPED_TRACE(expected->first);
        EXPECT_EQ(e["name"], "site\\" + expected->first);
        EXPECT_EQ(e["name_hex"], hex("site\\" + expected->first));
        EXPECT_EQ(e["size"], expected->second.size());
        const std::uint64_t offset = e["offset"];
        // Must come before the comparison and must be fatal: std::string::compare throws when its
        // start lies beyond the end, so a wrong offset would end the test with an exception and
        // not with a clear message.
        ASSERT_LE(offset + expected->second.size(), bytes.size());
        // Compared to a bool, so that a mismatch in big.bin does not print 70000 bytes of each
        // side.
        EXPECT_TRUE(bytes.compare(offset, expected->second.size(), expected->second) == 0);
        ++expected;
    }
    // A small first entry: the archive follows the stub's entry table
    // and directory section directly, and the first content its name and
    // size field.
    EXPECT_EQ(doc["entries"][0]["offset"], fs::file_size(sfx_path()) + created_table_size(files.size()) +
                                               created_section_size("site") +
                                               std::string("site").size() + 1 +
                                               std::string("site\\a.txt").size() + 1 + 4);
}

// Names with bytes that are no text, or that a terminal would obey, are still listed, but in a
// form that cannot act on the terminal.
TEST_F(Inspect, ListNamesThatAreNotText)
{
    // Latin-1 bytes, which are not UTF-8, a C1 CSI (U+009B) and an escape
    // sequence that would reach the terminal.
    const std::string latin = "pkg\\caf\xe9";
    // The literal is split on purpose. A hex escape takes as many hex digits as follow it, so
    // "\x9b1A" in one piece would be read as a single escape that does not fit a char.
    const std::string csi = "pkg\\up\xc2\x9b" "1A";
    const std::string escape = "pkg\\red\x1b[31m";
    // The archive is the directory's name record followed by the entries one after another; the
    // sizes 1, 0 and 2 add up to the 3 bytes in the listing's last line.
    made("odd.run", sfx_bytes(format::encode_name("pkg") + entry(latin, "1") + entry(csi, "") +
                              entry(escape, "22")));

    // The control byte makes the name unsafe, and the file damaged; the
    // listing shows it, the C1 control and the byte that is no UTF-8 as
    // the stub would, as '?'.
    const Outcome text = tool({"list", "odd.run"});
    EXPECT_EQ(text.status, 1) << text.err;
    // One '?' stands for one character and not for one byte: C2 9B is a single control character
    // and gives one, the lone E9 gives one as well, and the text after the control, "1A" or
    // "[31m", is kept.
    EXPECT_EQ(text.out, lines({"pkg", "1  pkg\\caf?", "0  pkg\\up?1A", "2  pkg\\red?[31m",
                               "3 files, 3 bytes"}));
    EXPECT_EQ(text.out.find("\xc2\x9b"), std::string::npos) << "a C1 control reached stdout";
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << "a control byte reached stdout";
    EXPECT_EQ(text.err.find('\x1b'), std::string::npos) << "a control byte reached stderr";
}

// Every name keeps its exact bytes in the document, in its _hex member,
// through jq too; its text is UTF-8, with U+FFFD for each byte that is not.
TEST_F(Inspect, JsonNamesSurviveJq)
{
    const std::string replacement = "\xef\xbf\xbd";  // U+FFFD
    // A name as it lies in the archive beside the text the document should give for it; the two
    // differ where the bytes are not UTF-8.
    struct Name {
        std::string bytes;
        std::string text;  // what the document and jq give as text
    };
    // The order of the rows matters. Rows 1 to 3, counted from 0, must keep sharing one text for
    // the jq checks at the end, and the name with the escape must stay last, because the single
    // problem expected is compared with names.back().
    const std::vector<Name> names = {
        {"pkg\\caf\xe9", "pkg\\caf" + replacement},
        {"pkg\\\xff", "pkg\\" + replacement},
        {"pkg\\\xfe", "pkg\\" + replacement},
        {"pkg\\" + replacement, "pkg\\" + replacement},
        {"pkg\\\xe6\x97\xa5\xe6\x9c\xac", "pkg\\\xe6\x97\xa5\xe6\x9c\xac"},  // 日本
        {"pkg\\half\xe6\x97", "pkg\\half" + replacement + replacement},
        // An encoded surrogate and an overlong '/': not UTF-8, byte by byte.
        {"pkg\\\xed\xa0\x80", "pkg\\" + replacement + replacement + replacement},
        {"pkg\\\xc0\xaf", "pkg\\" + replacement + replacement},
        // C1 controls: the same text, escaped in the document as C0 ones are.
        {"pkg\\csi\xc2\x9b" "1A\xc2\x85", "pkg\\csi\xc2\x9b" "1A\xc2\x85"},
        {"pkg\\red\x1b[31m", "pkg\\red\x1b[31m"},  // unsafe: the file is damaged
    };
    std::string archive = format::encode_name("pkg");
    for (const Name &n : names)
        archive += entry(n.bytes, "x");
    made("odd.run", sfx_bytes(archive));
    const Outcome json = tool({"list", "--json", "odd.run"});
    // Status 1 comes from the last name alone: the bytes that are not UTF-8 and the C1 controls
    // are no problem by themselves, as the single problem checked further down shows.
    EXPECT_EQ(json.status, 1) << json.err;
    // Nothing of the raw bytes reaches the terminal: escapes and U+FFFD.
    EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
    // A sound test for a raw byte let through: E9 and FF occur neither in U+FFFD (EF BF BD) nor in
    // the Japanese name's UTF-8, so finding one could only mean that a name's own byte was copied
    // out.
    EXPECT_EQ(json.out.find('\xe9'), std::string::npos);
    EXPECT_EQ(json.out.find('\xff'), std::string::npos);
    EXPECT_NE(json.out.find("\"name\": \"pkg\\\\red\\u001b[31m\""), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("\xc2\x9b"), std::string::npos) << "a C1 control reached stdout";
    // Two controls in one name, U+009B and U+0085. JSON does not demand escapes for them, so this
    // form is the tool's own choice, kept so that they do not reach a terminal.
    EXPECT_NE(json.out.find("\"name\": \"pkg\\\\csi\\u009b1A\\u0085\""), std::string::npos) << json.out;

    const auto doc = nlohmann::json::parse(json.out);
    ASSERT_EQ(doc["entries"].size(), names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(k);
        // The parser has undone the escapes by now, so the expected text holds the control
        // characters themselves.
        EXPECT_EQ(doc["entries"][k]["name"], names[k].text);
        EXPECT_EQ(doc["entries"][k]["name_hex"], hex(names[k].bytes));
        // Besides equal digits this asks that the digits decode to the name, which keeps a mistake
        // in hex() from going unseen.
        EXPECT_EQ(from_hex(doc["entries"][k]["name_hex"].get<std::string>()), names[k].bytes);
    }
    ASSERT_EQ(doc["problems"].size(), 1u);
    EXPECT_EQ(doc["problems"][0]["kind"], "unsafe_name");
    EXPECT_EQ(doc["problems"][0]["name_hex"], hex(names.back().bytes));

    // The part that needs jq comes last, so that on a machine without it the checks above have
    // been made, and a failure among them still counts.
    const auto jq = find_jq();
    if (!jq)
        GTEST_SKIP() << "jq is not installed: the document was checked with nlohmann-json only";
    write_bytes(dir / "odd.json", json.out);
    // Runs one filter and gives its results as lines. With -r jq prints strings without quotes or
    // escapes, one to a line; none of the names holds a line feed, so lines and entries pair up by
    // position.
    const auto jq_lines = [&](const std::string &filter) {
        // The path found is the program to start, and the "jq" that begins the list is its
        // argv[0]. The document is read by its short name from the test's directory.
        const Outcome out = run({*jq, {"jq", "-r", filter, "odd.json"}, dir.path(), {}, {}});
        EXPECT_EQ(out.status, 0) << out.err;
        return split_lines(out.out);
    };
    const auto hexes = jq_lines(".entries[].name_hex");
    const auto texts = jq_lines(".entries[].name");
    ASSERT_EQ(hexes.size(), names.size());
    ASSERT_EQ(texts.size(), names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(from_hex(hexes[k]), names[k].bytes);
        EXPECT_EQ(texts[k], names[k].text);
    }
    // The exact form tells apart what the text cannot.
    EXPECT_EQ(jq_lines("[.entries[1,2,3].name] | unique | length"), std::vector<std::string>{"1"});
    // Entries 1, 2 and 3 are the names with FF, with FE and with a real U+FFFD. All three read
    // alike as text, so one distinct value is left above, while their hex forms stay three.
    EXPECT_EQ(jq_lines("[.entries[1,2,3].name_hex] | unique | length"), std::vector<std::string>{"3"});
}

// What list and info say of a file cut short: they show all they could read, name the damage on
// stderr and exit with 1. The second half covers a file with more problems than the JSON document
// keeps.
TEST_F(Inspect, ListAndInfoOnADamagedFile)
{
    // The second entry says 70000 bytes and has 10.
    const std::string archive = format::encode_name("pkg") + entry("pkg\\a.txt", "alpha\n") +
                                entry("pkg\\b.bin", pattern(70000));
    // Taking 69990 bytes off the end leaves 10 of the second entry's 70000, so its name and size
    // field are whole and only its content is short.
    made("cut.run", sfx_bytes(archive.substr(0, archive.size() - 69990)));

    const Outcome text = tool({"list", "cut.run"});
    EXPECT_EQ(text.status, 1);
    // The listing gives sizes as the size fields state them and not as the bytes that are there: 6
    // + 70000 makes 70006, although the file is far smaller.
    EXPECT_EQ(text.out,
              lines({"pkg", "    6  pkg\\a.txt", "70000  pkg\\b.bin", "2 files, 70006 bytes"}));
    const auto messages = split_lines(text.err);
    ASSERT_FALSE(messages.empty());
    // Each line on stderr carries the prefix, and not just the first, so that a message can be
    // told apart when several programs write to one log.
    for (const std::string &m : messages)
        EXPECT_TRUE(m.starts_with("qelpak: ")) << m;
    EXPECT_NE(text.err.find("entry 2 'pkg\\b.bin'"), std::string::npos) << text.err;
    EXPECT_NE(text.err.find("content cut short"), std::string::npos) << text.err;

    const Outcome json = tool({"list", "--json", "cut.run"});
    EXPECT_EQ(json.status, 1);
    EXPECT_TRUE(json.err.starts_with("qelpak: ")) << json.err;
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["intact"], false);
    EXPECT_EQ(doc["count"], 2);
    ASSERT_EQ(doc["problems"].size(), 1u);
    // The index in a problem counts entries from 1, as the text "entry 2" does, while the
    // positions in the JSON arrays count from 0.
    EXPECT_EQ(doc["problems"][0]["index"], 2);
    EXPECT_EQ(doc["problems"][0]["name"], "pkg\\b.bin");

    // info shows all it found, says it is not intact and fails.
    const Outcome info = tool({"info", "cut.run"});
    EXPECT_EQ(info.status, 1);
    auto fields = info_fields(info.out);
    EXPECT_EQ(fields["entries"], "2 (70006 content bytes)") << info.out;
    EXPECT_EQ(fields["intact"], "no (see 'qelpak verify')") << info.out;
    // One line and no list of problems: info leaves the details to verify, which it names.
    EXPECT_EQ(info.err, "qelpak: 'cut.run' is damaged; 'qelpak verify' tells what extraction would "
                        "meet\n");
    EXPECT_EQ(doc["problems_omitted"], 0);

    // The document keeps the first 100 problems and counts the others;
    // stderr has every one.
    std::string many = format::encode_name("pkg");
    // None of these names lies under the archive's directory "pkg", so each entry is a problem of
    // its own: 150 entries, 150 problems.
    for (int k = 0; k < 150; ++k)
        many += entry("other\\" + std::to_string(k), "");
    made("many.run", sfx_bytes(many));
    const Outcome capped = tool({"list", "--json", "many.run"});
    EXPECT_EQ(capped.status, 1);
    const auto capped_doc = nlohmann::json::parse(capped.out);
    EXPECT_EQ(capped_doc["count"], 150);
    ASSERT_EQ(capped_doc["problems"].size(), 100u);
    // The first hundred are kept in the order of the archive, so the last one kept is entry 100,
    // whose name ends in 99 because the names count from 0.
    EXPECT_EQ(capped_doc["problems"][99]["name"], "other\\99");
    EXPECT_EQ(capped_doc["problems_omitted"], 50);
    // A line for each of the 150 problems and one line more: the limit of 100 holds for the
    // document and not for stderr.
    EXPECT_EQ(split_lines(capped.err).size(), 151u) << capped.err;
}

// Pins down the layout that create gives a small archive: the stub's image, the entry table, the
// directory section and the archive, with nothing between them.
TEST_F(Inspect, InfoOnAMadeFile)
{
    folder("site", {{"a.txt", "hello\n"}, {"b.txt", "bye\n"}});
    const fs::path sfx = create("s.run", "site");
    const std::uint64_t stub = fs::file_size(sfx_path());
    // The sizes come from helpers that work them out from the number of files and the directory's
    // name, so these expectations follow a change of the table's format.
    const std::uint64_t table = created_table_size(2), section = created_section_size("site");
    const Outcome outcome = tool({"info", "s.run"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    auto fields = info_fields(outcome.out);
    EXPECT_EQ(fields["stub"], "Linux, " + std::to_string(stub) + " bytes, made by qelpak");
    EXPECT_EQ(fields["data_offset"], std::to_string(stub + table + section))
        << "a small first entry needs no padding behind the table";
    EXPECT_EQ(fields["gap"], std::to_string(table + section) + " bytes between the image and the archive: the "
                             "entry table (" + std::to_string(table) + " bytes) and the directory section (" +
                             std::to_string(section) + " bytes)")
        << outcome.out;
    // The archive is what remains of the file behind the other three parts, so the four sizes must
    // add up to the file's size.
    EXPECT_EQ(fields["archive"], std::to_string(fs::file_size(sfx) - stub - table - section) + " bytes");
    EXPECT_EQ(fields["directory"], "site");
    EXPECT_EQ(fields["entries"], "2 (10 content bytes)");
    EXPECT_EQ(fields["intact"], "yes");
}

// Where the first content begins in an archive made from a folder: behind
// the directory record and the name DIRECTORY\FIRST with its size field.
std::uint64_t first_content_in_archive(const std::string &directory, const std::string &first)
{
    // In order: the directory's name and its zero byte, then the directory again, a backslash, the
    // file's name, a zero byte and the 4 bytes of the size. For "big" and "a.bin" that is 3 + 1 +
    // 3 + 1 + 5 + 1 + 4 = 18.
    return directory.size() + 1 + directory.size() + 1 + first.size() + 1 + 4;
}

// A large first content is placed at a multiple of 4096 in the file, by zero padding between the
// table and the archive. Tested for both ways to make a file, create and attach, whose tables
// differ in size and so need different padding.
TEST_F(Inspect, LargeFirstEntryIsPageAligned)
{
    const std::uint64_t stub = fs::file_size(sfx_path());
    // create's rows hold the modes, sizes and times, and its table has
    // the directory section behind it; attach's rows hold none of them.
    const std::string prefix = "big";
    // Two rows and no bytes of empty directory names.
    const std::uint64_t attached_table =
        format::entry_table_size(format::TableFormat::for_attach(QELPAK_EXTENSION_VERSION), 2, 0);
    // A directory name for which the archive right behind the stub and its
    // table would not be aligned, so that there is padding to see.
    std::string name = prefix;
    // Captures the name by reference, so each call gives the size for the name as it is then. The
    // loop below lengthens it, and a captured copy would keep giving the size for "big".
    auto created_table = [&name] { return created_table_size(2) + created_section_size(name); };
    // Both layouts are tried at once, since one name serves both files. Each added letter moves
    // the first content, because the directory's name is stored in the directory record and again
    // in the entry's name. The loop ends at a name that leaves neither layout aligned by chance.
    while ((stub + created_table() + first_content_in_archive(name, "a.bin")) % 4096 == 0 ||
           (stub + attached_table + first_content_in_archive(name, "a.bin")) % 4096 == 0)
        name += "x";
    // 1 MiB and 17 bytes: large enough to be aligned, and not itself a multiple of the page size.
    const std::string large = pattern((1 << 20) + 17);
    folder("site", {{"a.bin", large}, {"b.txt", "small"}});
    // Stored: a compressed archive's blocks are decoded, never copied in
    // the kernel, and are not aligned.
    const fs::path created = create("c.run", "site", {"--name", name, "--compression=none"});
    // An archive alone, with no stub in front of it, for attach to put behind one.
    made("raw.qpk", format::encode_name(name) + entry(name + "\\a.bin", large) +
                        entry(name + "\\b.txt", "small"));
    ASSERT_EQ(tool({"attach", "a.run", "raw.qpk"}).status, 0);

    for (const fs::path &sfx : {created, dir / "a.run"}) {
        SCOPED_TRACE(sfx.filename().string());
        // For the created file this is the table and the directory section together, the part in
        // front of the padding; an attached file has the table only.
        const std::uint64_t table = sfx == created ? created_table() : attached_table;
        const Outcome json = tool({"list", "--json", sfx.filename().string()});
        ASSERT_EQ(json.status, 0) << json.err;
        const auto doc = nlohmann::json::parse(json.out);
        const std::uint64_t offset = doc["entries"][0]["offset"];
        EXPECT_EQ(offset % 4096, 0u);

        const auto fields = info_fields(tool({"info", sfx.filename().string()}).out);
        // Goes back from the content's offset to where the archive begins. It is the content that
        // is aligned and not this start, which is why data_offset itself is no multiple of 4096.
        const std::uint64_t start = offset - first_content_in_archive(name, "a.bin");
        EXPECT_EQ(fields.at("data_offset"), std::to_string(start));
        // Some padding must be there, which the choice of the name made certain, and by the next
        // line less than one page of it: more would only make the file larger.
        EXPECT_GT(start, stub + table);
        EXPECT_LT(start - stub - table, 4096u);
        ASSERT_EQ(fields.count("gap"), 1u);
        // The wording depends on how many parts the gap holds: with a section the two are joined
        // by a comma, because the padding then takes the final "and".
        const std::string parts =
            sfx == created ? "the entry table (" + std::to_string(created_table_size(2)) +
                                 " bytes), the directory section (" + std::to_string(created_section_size(name)) +
                                 " bytes)"
                           : "the entry table (" + std::to_string(table) + " bytes)";
        EXPECT_EQ(fields.at("gap"), std::to_string(start - stub) + " bytes between the image and the archive: " +
                                        parts + " and " + std::to_string(start - stub - table) + " more");
        // The table (and section), then zero bytes.
        const std::string bytes = read_bytes(sfx);
        // The table starts right at the end of the image, so the padding lies behind it and the
        // stub's size alone leads to it.
        EXPECT_EQ(bytes.substr(stub, 8), "QELPAKTB");
        // Padding must be zero bytes: verify reports any other byte there as a problem, as the
        // tests of the gap further down show.
        EXPECT_EQ(bytes.substr(stub + table, start - stub - table),
                  std::string(start - stub - table, '\0'));

        // Padding is of use only if the stub still finds its archive, so the file is run and all
        // that it made is compared.
        const Extraction ran = run_in_fresh_directory(sfx);
        EXPECT_EQ(ran.status, 0) << ran.messages;
        const std::string differences =
            compare_trees({{name, {Node::Kind::directory, "", std::nullopt}},
                           {name + "/a.bin", {Node::Kind::file, large, std::nullopt}},
                           {name + "/b.txt", {Node::Kind::file, "small", std::nullopt}}},
                          ran.tree);
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

// The counterpart of the test above: the size of the first entry alone decides, so a large file in
// second place causes no padding.
TEST_F(Inspect, OnlyALargeFirstEntryIsAligned)
{
    // A large file that sorts second: the archive follows the stub at once.
    folder("site", {{"a.txt", "first"}, {"b.bin", pattern(1 << 20)}});
    // Stored, so that the layout is that of the page-aligned case and the order of the files is
    // the only difference that counts.
    const fs::path sfx = create("s.run", "site", {"--compression=none"});
    const auto fields = info_fields(tool({"info", "s.run"}).out);
    const std::uint64_t table = created_table_size(2), section = created_section_size("site");
    EXPECT_EQ(fields.at("data_offset"), std::to_string(fs::file_size(sfx_path()) + table + section));
    EXPECT_EQ(fields.at("gap"), std::to_string(table + section) + " bytes between the image and the archive: the "
                                "entry table (" + std::to_string(table) + " bytes) and the directory section (" +
                                std::to_string(section) + " bytes)");
}

// An MZ image of 612 bytes (two pages, 100 bytes in the last), the marker
// inside it, and the archive at 700: 88 bytes of gap.  Not a stub of ours.
std::string dos_file(const std::string &archive)
{
    // The header's words at 2 and 4 hold the bytes used in the last page and the number of
    // 512-byte pages: (2 - 1) * 512 + 100 = 612. Both values fit in a low byte, so the high bytes
    // can stay zero.
    std::string image(612, '\0');
    image.replace(0, 2, "MZ");
    image[2] = 100;
    image[4] = 2;
    const std::string marker(format::offset_marker.begin(), format::offset_marker.end());
    image.replace(64, marker.size(), marker);
    // The offset is a 4-byte field right behind the marker, and encode_size gives the bytes in
    // that form. 612 bytes of image and 88 of zeros make the 700 written here; if one of the
    // numbers changes, the others must follow.
    const auto offset = format::encode_size(700);
    image.replace(64 + marker.size(), 4, std::string(offset.begin(), offset.end()));
    return image + std::string(88, '\0') + archive;
}

// Another maker's DOS stub: read all the same, but verify cannot vouch for
// what its program does.
TEST_F(Inspect, DosStubOfAnotherMaker)
{
    // "read me\r\n" is 9 bytes, and with the 300 of the other file that makes the 309 content
    // bytes expected below.
    const std::string archive = format::encode_name("DOSAPP") +
                                entry("DOSAPP\\README.TXT", "read me\r\n") +
                                entry("DOSAPP\\APP.EXE", pattern(300));
    made("app.exe", dos_file(archive));

    const Outcome info = tool({"info", "app.exe"});
    ASSERT_EQ(info.status, 0) << info.err;
    auto fields = info_fields(info.out);
    EXPECT_EQ(fields.at("stub"), "DOS, 612 bytes, not a stub qelpak made");
    EXPECT_EQ(fields.at("data_offset"), "700");
    EXPECT_EQ(fields.at("gap"), "88 bytes between the image and the archive");
    EXPECT_EQ(fields.at("archive"), std::to_string(archive.size()) + " bytes");
    EXPECT_EQ(fields.at("entries"), "2 (309 content bytes)");

    const Outcome list = tool({"list", "app.exe"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, lines({"DOSAPP", "  9  DOSAPP\\README.TXT", "300  DOSAPP\\APP.EXE",
                               "2 files, 309 bytes"}));
    // The same finding weighs differently from command to command: list prints its entries, warns
    // and still exits with 0, while for verify it is a problem that decides the verdict.
    EXPECT_EQ(list.err, "qelpak: warning: the program in this file is not a stub qelpak made: "
                        "what running it does cannot be checked\n");
    const Outcome verify = tool({"verify", "app.exe"});
    EXPECT_EQ(verify.status, 1) << verify.out;
    EXPECT_EQ(verify.out, lines({"app.exe: directory DOSAPP, 2 entries, 309 bytes",
                                 "problem: the program in this file is not a stub qelpak made: "
                                 "what running it does cannot be checked",
                                 "app.exe: FAILS: what running it does cannot be checked"}));
}

// One archive with five entries and four findings, compared whole as text and as JSON. The run
// stops at the first error it meets, but verify goes on and reports the later ones too.
TEST_F(Inspect, VerifyListsEveryProblem)
{
    // "pkg" at 0; entry 1 at 4; entry 2, in a subfolder the run makes, at
    // 24; entry 3, the same path as entry 1, at 43; entry 4, through the
    // file that entry 3 wrote last, at 62; entry 5, a file where entry 2's
    // directory is, at 79; trailing bytes at 92.
    const std::string archive = format::encode_name("pkg") + entry("pkg\\a.txt", "alpha\n") +
                                entry("pkg\\sub\\b.txt", "x") + entry("pkg\\a.txt", "again") +
                                entry("pkg\\a.txt\\c", "y") + entry("pkg\\sub", "z") + "junk";
    // With an empty archive this is just what stands in front of one, so its size is the file
    // offset of the archive's first byte.
    const std::string stub = sfx_bytes("");
    made("bad.run", stub + archive);
    // Turns an offset in the archive, as in the list above, into the offset in the file that
    // verify prints.
    const auto at = [&](std::uint64_t offset) { return std::to_string(stub.size() + offset); };

    // What running it says is what verify quotes.
    const Extraction ran = run_in_fresh_directory(dir / "bad.run");
    // The run's own first line starting with "Error" is taken as the expected reason, so the test
    // holds verify to what the stub says and not to a copy of the wording.
    EXPECT_EQ(ran.status, 1);
    std::string failure;
    for (const std::string &line : split_lines(ran.messages))
        if (failure.empty() && line.starts_with("Error"))
            failure = line;
    // The run stops at entry 4: it needs a directory pkg\a.txt, where a file of that name has
    // already been written.
    EXPECT_EQ(failure, "Error creating directory");

    const Outcome verify = tool({"verify", "bad.run"});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.err, "");
    // The head counts 5 entries and 14 bytes, 6 + 1 + 5 + 1 + 1; the trailing "junk" is not
    // counted, yet the problem about it is numbered as entry 6, the place it would have had.
    EXPECT_EQ(
        verify.out,
        lines({"bad.run: directory pkg, 5 entries, 14 bytes",
               "warning: entry 3 'pkg\\a.txt' at byte " + at(43) +
                   ": the same path as entry 1, which it replaces",
               "problem: entry 4 'pkg\\a.txt\\c' at byte " + at(62) +
                   ": 'pkg\\a.txt' is no directory but the file of entry 3",
               "problem: entry 5 'pkg\\sub' at byte " + at(79) +
                   ": the run makes 'pkg\\sub' a directory for entry 2, so it cannot create a "
                   "file of that name",
               "problem: entry 6 'junk' at byte " + at(92) +
                   ": 4 bytes after the last entry, without a zero byte: a truncated name",
               "bad.run: FAILS: running it would stop with \"" + failure + "\""}));

    // The same as one document: each problem with its kind and where it
    // lies, as numbers.
    const Outcome json = tool({"verify", "--json", "bad.run"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    // Builds one problem's line as the document prints it. The name is passed twice: raw, to be
    // turned into hex, and as text with its backslashes already doubled for JSON. The message must
    // come escaped too.
    const auto problem = [&](const std::string &kind, const std::string &severity, int index,
                             const std::string &name, const std::string &name_text,
                             std::uint64_t offset, const std::string &message) {
        return "    {\"kind\": \"" + kind + "\", \"severity\": \"" + severity +
               "\", \"record\": \"entry\", \"index\": " + std::to_string(index) + ", \"name\": \"" +
               name_text + "\", \"name_hex\": \"" + hex(name) + "\", \"offset\": " + at(offset) +
               ", \"message\": \"" + message + "\"}";
    };
    // Compared as text and not parsed, so that the order of the members, the indentation and the
    // commas are fixed as well. The text's "problem" and "warning" appear here as the severities
    // error and warning, counted as 3 and 1.
    EXPECT_EQ(json.out,
              lines({"{",
                     "  \"schema\": 2,",
                     "  \"command\": \"verify\",",
                     "  \"file\": \"bad.run\",",
                     "  \"file_hex\": \"" + hex("bad.run") + "\",",
                     "  \"directory\": \"pkg\",",
                     "  \"directory_hex\": \"706b67\",",
                     "  \"count\": 5,",
                     "  \"total_bytes\": 14,",
                     "  \"offsets\": \"file\",",
                     "  \"compression\": null,",
                     "  \"problems\": [",
                     problem("duplicate_path", "warning", 3, "pkg\\a.txt", "pkg\\\\a.txt", 43,
                             "the same path as entry 1, which it replaces") + ",",
                     problem("missing_directory", "error", 4, "pkg\\a.txt\\c", "pkg\\\\a.txt\\\\c", 62,
                             "'pkg\\\\a.txt' is no directory but the file of entry 3") + ",",
                     problem("missing_directory", "error", 5, "pkg\\sub", "pkg\\\\sub", 79,
                             "the run makes 'pkg\\\\sub' a directory for entry 2, so it cannot "
                             "create a file of that name") + ",",
                     problem("truncated_name", "error", 6, "junk", "junk", 92,
                             "4 bytes after the last entry, without a zero byte: a truncated name"),
                     "  ],",
                     "  \"errors\": 3,",
                     "  \"warnings\": 1,",
                     "  \"setup\": null,",
                     "  \"run\": {\"succeeds\": false, \"stops_with\": \"" + failure + "\"},",
                     "  \"ok\": false,",
                     "  \"verdict\": \"FAILS: running it would stop with \\\"" + failure + "\\\"\",",
                     "  \"notes\": []",
                     "}"}));
}

// Verdicts that stay OK: a sound file, the same file checked beside an existing folder of its
// name, and a file in which one entry replaces another.
TEST_F(Inspect, VerifyIntactFile)
{
    folder("site", {{"a.txt", "a"}, {"b.txt", "b"}});
    create("s.run", "site");
    fs::create_directory(dir / "elsewhere");
    // Run from another directory, because the folder "site" lies in the test's own and would add a
    // note to the output.
    const Outcome fresh = qelpak({"verify", "../s.run"}, dir / "elsewhere");
    EXPECT_EQ(fresh.status, 0);
    EXPECT_EQ(fresh.out,
              lines({"../s.run: directory site, 2 entries, 2 bytes",
                     "../s.run: OK: running it in an empty directory extracts 2 files into site, "
                     "every content as its checksum says",
                     "note: the run checks the free space before it makes anything; verify does not know "
                     "the disk it will run on"}));

    // Beside the folder it was made from the run would fail: the verdict
    // is still for a fresh directory, with a note.
    const Outcome here = tool({"verify", "s.run"});
    EXPECT_EQ(here.status, 0);
    const auto here_lines = split_lines(here.out);
    // One line more than from the other directory: the note about the existing folder comes right
    // after the head, in front of the verdict.
    ASSERT_EQ(here_lines.size(), 4u) << here.out;
    EXPECT_TRUE(here_lines[1].starts_with("note: site exists in the current directory"))
        << here.out;

    // A duplicate alone is a warning: the verdict stays OK.
    made("dup.run",
         sfx_bytes(format::encode_name("d") + entry("d\\x", "1") + entry("d/x", "2")));
    const Outcome dup = tool({"verify", "dup.run"});
    EXPECT_EQ(dup.status, 0) << dup.out;
    const auto printed = split_lines(dup.out);
    // The names d\x and d/x differ in their separator only and count as one path. The verdict
    // still says 2 files, since it counts entries extracted and not the files left at the end.
    ASSERT_EQ(printed.size(), 3u) << dup.out;
    EXPECT_TRUE(printed[1].starts_with("warning: entry 2 'd/x' at byte ")) << printed[1];
    EXPECT_EQ(printed[2], "dup.run: OK: running it in an empty directory extracts 2 files into d "
                          "(no entry table: contents not checked)");
}

// A file as create writes it with an entry table: the stub, the table in
// the gap behind its image, data_offset behind the table, then the archive
// of `files` (name, content, mode word) under `directory`.
struct TableFile {
    // Parts kept separately, so that a test can damage one and join it with sound versions of the
    // others. Names are given in full, with the directory in front, for the files and for the
    // empty directories.
    std::string directory;
    std::vector<std::tuple<std::string, std::string, std::uint16_t>> files;
    std::vector<std::string> empty_directories;

    std::string archive() const
    {
        // The archive holds names, sizes and contents only. Modes, checksums and empty directories
        // are in the table, and a file built from this string alone therefore loses them.
        std::string bytes = format::encode_name(directory);
        for (const auto &[name, content, mode] : files)
            bytes += entry(name, content);
        return bytes;
    }
    std::vector<format::TableEntry> rows() const
    {
        // One row for each file, in the order of the archive: rows carry no name, so the position
        // alone ties a row to its entry. The record checksum covers the name and the size and thus
        // shows when the two have drifted apart.
        std::vector<format::TableEntry> rows;
        for (const auto &[name, content, mode] : files)
            rows.push_back({format::checksum_of(content), mode,
                            format::record_checksum(name, static_cast<std::uint32_t>(content.size()))});
        return rows;
    }
    std::string table(const format::TableFormat &format = {}) const
    {
        return format::encode_entry_table(format, directory, rows(), empty_directories);
    }

    // The stub with its slots pointing at `table` behind it and `archive`
    // behind that.
    static std::string assemble(const std::string &table, const std::string &archive)
    {
        // Static, and given both parts as finished bytes, so that tests can join a table with an
        // archive that does not match it. Nothing is checked here.
        std::string bytes = read_bytes(sfx_path());
        const std::size_t field = format::data_offset_field(bytes);
        // The image's size is where the table will begin. This and the data offset are worked out
        // before anything is appended, while the size is still that of the image; joining first
        // would make both offsets wrong.
        format::patch_extension_slot(bytes, field, QELPAK_EXTENSION_TABLE_AT,
                                     static_cast<std::uint32_t>(bytes.size()));
        // The archive begins directly behind the table. A test that wants padding passes zero
        // bytes at the end of the table's string, and they are counted in here.
        format::patch_data_offset(bytes, static_cast<std::uint32_t>(bytes.size() + table.size()));
        return bytes + table + archive;
    }
    std::string bytes() const { return assemble(table(), archive()); }
};

// Tests below use offsets that follow from these names and contents: the entries begin at 4, 37
// and 63 of the archive, their contents at 19, 58 and 82, and the sizes are 18, 5 and 70000. A
// change to a name or a content means a change to all of them. The three modes cover an
// executable, a plain file and one with no mode recorded.
const TableFile app{"app",
                    {{"app\\run.sh", "#!/bin/sh\necho hi\n", 0755},
                     {"app\\lib\\data.txt", "data\n", 0644},
                     {"app\\lib\\deep\\x", pattern(70000), QELPAK_MODE_ABSENT}},
                    {"app\\empty", "app\\lib\\empty2"}};

// With a table verify reads each content and compares its checksum, and the verdict says so; the
// same archive without one gets an OK that names what was not checked.
TEST_F(Inspect, VerifyChecksEveryContentOfATable)
{
    made("app.run", app.bytes());
    const Outcome verify = tool({"verify", "app.run"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(verify.err, "");
    EXPECT_EQ(verify.out,
              lines({"app.run: directory app, 3 entries, 70023 bytes",
                     "app.run: OK: running it in an empty directory extracts 3 files and 2 empty "
                     "directories into app, every content as its checksum says"}));

    // The run agrees, and makes what verify said.
    const Extraction ran = run_in_fresh_directory(dir / "app.run");
    EXPECT_EQ(ran.status, 0) << ran.messages;
    // Empty directories exist only in the table, so finding one shows that the stub read that part
    // as well.
    EXPECT_EQ(ran.tree.count("app/lib/empty2"), 1u) << ran.messages;

    // A file without a table says what it did not check.
    made("old.run", sfx_bytes(app.archive()));
    const Outcome old = tool({"verify", "old.run"});
    EXPECT_EQ(old.status, 0) << old.out;
    // The empty directories are gone from this verdict, because nothing in the file mentions them
    // any more.
    EXPECT_EQ(split_lines(old.out).back(),
              "old.run: OK: running it in an empty directory extracts 3 files into app (no entry "
              "table: contents not checked)");
}

// A sound table is set against an archive that differs from it, or holds odd values itself. Each
// case expects the exact lines of verify and then runs the file, to see that the stub stops, or
// does not, as the verdict said.
TEST_F(Inspect, VerifyFindsEveryDamageOfATable)
{
    const std::string stub = read_bytes(sfx_path());
    const std::string table = app.table();
    const std::string archive = app.archive();
    const std::uint64_t table_at = stub.size();
    const std::uint64_t archive_at = table_at + table.size();
    const auto at = [&](std::uint64_t offset) { return std::to_string(archive_at + offset); };
    // The table with `bytes` written at `offset` and its checksum made
    // right again, so only what was changed is wrong.
    const auto resealed = [&](std::size_t offset, std::string_view bytes) {
        // Takes off the checksum in the last 4 bytes, writes the change over bytes of the same
        // length and adds a new checksum over the rest. Without the new one verify would report a
        // damaged table and not reach the value that was changed.
        std::string changed = table.substr(0, table.size() - 4);
        changed.replace(offset, bytes.size(), bytes);
        const auto sum = format::encode_size(format::checksum_of(changed));
        return changed + std::string(sum.begin(), sum.end());
    };
    // Offsets in the archive: "app" 0, run.sh 4, lib\data.txt 37,
    // lib\deep\x 63; the content of run.sh at 19.
    struct Damage {
        std::string label;
        std::string bytes;
        std::vector<std::string> problems;  // the lines between the head and the verdict
        std::string failure;                // what the run stops with
    };
    std::string flipped = archive;
    // Turns the 'b' of "#!/bin/sh" into 'B': one content byte changes, while names, sizes and
    // offsets stay as they are.
    flipped[19 + 3] ^= 0x20;
    // 63 is where the third entry begins, so what is left is a sound archive of two entries. Only
    // the count in the table shows that something is missing.
    const std::string cut = archive.substr(0, 63);
    std::string renamed = archive;
    renamed[4 + 6] ^= 1;  // app\run.sh becomes app\ruo.sh
    std::string resized = archive;
    // The name is 16 bytes and its zero byte the 17th, so this is the low byte of the size. With 4
    // in place of 5 the next entry is read from byte 62 and not 63, which is why this case expects
    // two problems.
    resized[37 + 17] = 4;  // data.txt's size field, 5 made 4; its content reads one byte less
    const auto hex8 = [](std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, "%08x", value);
        return std::string(text);
    };
    // The same archive with a table of version 1, for the one case about a reserved word, which
    // its rows of 8 bytes end with.
    const std::string table_v1 = app.table(format::TableFormat::version_1());
    const auto resealed_v1 = [&](std::size_t offset, std::string_view bytes) {
        std::string changed = table_v1.substr(0, table_v1.size() - 4);
        changed.replace(offset, bytes.size(), bytes);
        const auto sum = format::encode_size(format::checksum_of(changed));
        return changed + std::string(sum.begin(), sum.end());
    };
    // The order of each problems list is that of verify's output, and an empty failure means that
    // the run succeeds. In the case of the mode word the bytes ED 03 are little-endian 0x03ED,
    // octal 01755; they are written 4 bytes into the first row, behind its content checksum.
    const std::vector<Damage> damages = {
        {"a content byte flipped", TableFile::assemble(table, flipped),
         {"problem: entry 1 'app\\run.sh' at byte " + at(4) +
          ": content damaged: its checksum is " +
          [&] {
              char text[16];
              std::snprintf(text, sizeof text, "%08x",
                            format::checksum_of(flipped.substr(19, 18)));
              return std::string(text);
          }() +
          ", the entry table's " + [&] {
              char text[16];
              std::snprintf(text, sizeof text, "%08x", format::checksum_of(archive.substr(19, 18)));
              return std::string(text);
          }()},
         "Error decoding stored file"},
        {"cut at an entry boundary", TableFile::assemble(table, cut),
         {"problem: entry table at byte " + std::to_string(table_at) +
          ": it counts 3 entries, the archive holds 2: the archive is cut short"},
         "Unexpected end of file encountered"},
        {"an entry beyond the count",
         TableFile::assemble(table, archive + entry("app\\more", "m")),
         {"problem: entry 4 'app\\more' at byte " + at(static_cast<std::uint64_t>(archive.size())) +
          ": not in the entry table, which counts 3 entries"},
         "Error entry not in entry table: app\\more"},
        {"a name bit flipped", TableFile::assemble(table, renamed),
         {"problem: entry 1 'app\\ruo.sh' at byte " + at(4) +
          ": its name or size is not the one the entry table recorded: the record checksum is " +
          hex8(format::record_checksum("app\\ruo.sh", 18)) + ", the table's " +
          hex8(format::record_checksum("app\\run.sh", 18))},
         "Error entry does not match entry table: app\\ruo.sh"},
        {"a size field changed", TableFile::assemble(table, resized),
         {"problem: entry 2 'app\\lib\\data.txt' at byte " + at(37) +
          ": its name or size is not the one the entry table recorded: the record checksum is " +
          hex8(format::record_checksum("app\\lib\\data.txt", 4)) + ", the table's " +
          hex8(format::record_checksum("app\\lib\\data.txt", 5)),
          // The scan reads on where the shorter size leads: the content's
          // last byte, '\n', starts the next name.
          "problem: entry 3 '?app\\lib\\deep\\x' at byte " + at(62) +
              ": unsafe path: it holds a control byte (shown as '?')"},
         "Error entry does not match entry table: app\\lib\\data.txt"},
        {"a mode word with bits outside 0777",
         TableFile::assemble(resealed(QELPAK_TABLE_HEADER_SIZE + 4, std::string("\xed\x03", 2)), archive),
         {"problem: entry 1 'app\\run.sh' at byte " + at(4) +
          ": mode word 01755 holds bits outside 0777"},
         ""},
        {"a version 1 table's reserved word that is not zero",
         TableFile::assemble(resealed_v1(QELPAK_TABLE_V1_HEADER_SIZE + 8 + 6, std::string("\x01\x00", 2)),
                             archive),
         {"problem: entry 2 'app\\lib\\data.txt' at byte " +
          std::to_string(table_at + table_v1.size() + 37) + ": the entry table's reserved word is not zero"},
         ""},
        {"an empty directory through a file",
         TableFile{app.directory, app.files, {"app\\run.sh\\in"}}.bytes(),
         {"problem: empty directory 1 'app\\run.sh\\in' at byte " +
          std::to_string(table_at + QELPAK_TABLE_HEADER_SIZE + 3 * QELPAK_TABLE_ROW_LENGTH) +
          ": 'app\\run.sh' is no directory but the file of entry 1"},
         "Error creating directory"},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.label);
        made("bad.run", d.bytes);
        const Outcome verify = tool({"verify", "bad.run"});
        EXPECT_EQ(verify.status, 1) << verify.out;
        auto printed = split_lines(verify.out);
        ASSERT_GE(printed.size(), 2u) << verify.out;
        const std::string verdict = printed.back();
        // The head and the verdict are taken off, so that the comparison covers all the lines
        // between them: a finding too many fails the test just as a missing one does.
        printed.erase(printed.begin());
        printed.pop_back();
        EXPECT_EQ(printed, d.problems) << verify.out;
        // A row the stub reads past does not stop the run.
        EXPECT_EQ(verdict, d.failure.empty()
                               ? "bad.run: FAILS: running it would succeed, but its entry table "
                                 "holds what qelpak does not write"
                               : "bad.run: FAILS: running it would stop with \"" + d.failure + "\"");
        if (d.failure.empty()) {
            // verify is stricter than the stub here: it rejects what qelpak would not have
            // written, and says itself that running the file would succeed.
            EXPECT_EQ(run_in_fresh_directory(dir / "bad.run").status, 0);
        } else {
            const Extraction ran = run_in_fresh_directory(dir / "bad.run");
            EXPECT_EQ(ran.status, 1);
            // The line feed is part of what is looked for, so a message that only begins like the
            // expected one does not pass.
            EXPECT_NE(ran.messages.find(d.failure + "\n"), std::string::npos) << ran.messages;
        }
    }
}

// A table that does not hold together: verify says why, and the run stops
// before it makes anything.
// A file stored without its owner's write bit is read-only on Linux, and
// the stub then refuses a later entry of its name (Permission denied):
// verify fails the file there, with the run's own line, and the run does
// fail there.  A read-only file that nothing replaces, or one that
// replaces a writable file, is no problem.
TEST_F(Inspect, VerifyFailsWhereAReadOnlyFileWouldBeReplaced)
{
    // The problem lines hold a mark "@N" where the offset of entry N belongs, since the offset
    // depends on the size of the stub and is known only once the file is built.
    struct Case {
        std::string label;
        std::vector<StoredFile> files;
        std::vector<std::string> problems;  // verify's lines between the head and the verdict
        std::string failure;                // what the run stops with; empty for a clean run
    };
    // The owner's write bit alone decides. Mode 0466 lets group and others write and is still
    // refused, while 0200 can be replaced. In the last case the read-only file comes second, so
    // nothing has to replace it and the finding is only a warning.
    const std::vector<Case> cases = {
        {"read-only, then replaced",
         {{"app\\a", "first", 0444}, {"app\\b", "b", 0644}, {"app\\a", "second", 0644}},
         {"problem: entry 3 'app\\a' at byte @3: the same path as entry 1, which the run made "
          "read-only, so it cannot replace it"},
         "Error creating file: app\\a"},
        {"read-only without any write bit only",
         {{"app\\a", "first", 0555}, {"app\\a", "second", QELPAK_MODE_ABSENT}},
         {"problem: entry 2 'app\\a' at byte @2: the same path as entry 1, which the run made "
          "read-only, so it cannot replace it"},
         "Error creating file: app\\a"},
        {"without the owner's write bit",
         {{"app\\a", "first", 0466}, {"app\\a", "second", 0644}},
         {"problem: entry 2 'app\\a' at byte @2: the same path as entry 1, which the run made "
          "read-only, so it cannot replace it"},
         "Error creating file: app\\a"},
        {"writable, then replaced by a read-only one",
         {{"app\\a", "first", 0200}, {"app\\a", "second", 0444}, {"app\\b", "b", 0444}},
         {"warning: entry 2 'app\\a' at byte @2: the same path as entry 1, which it replaces"},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const TableFileBytes file = table_file(sfx_path(), "app", c.files, {});
        made("ro.run", file.bytes);
        std::vector<std::string> expected = {"ro.run: directory app, " + std::to_string(c.files.size()) +
                                             " entries, " + [&] {
                                                 std::size_t bytes = 0;
                                                 for (const StoredFile &f : c.files)
                                                     bytes += f.content.size();
                                                 return std::to_string(bytes);
                                             }() + " bytes"};
        // Taken by value, because the mark is replaced in the line and the cases are const.
        for (std::string line : c.problems) {
            // "@N": where entry N begins, behind the content of entry N-1.
            const auto at = line.find('@');
            // Reads a single digit and expects a mark in each line. The entry ends count from 0,
            // so entry 3 begins at entry_ends[1], the end of entry 2; a mark for entry 1 would
            // have no entry in front of it to look up.
            const std::size_t number = static_cast<std::size_t>(line[at + 1] - '0');
            line.replace(at, 2, std::to_string(file.entry_ends[number - 2]));
            expected.push_back(line);
        }
        expected.push_back(c.failure.empty()
                               ? "ro.run: OK: running it in an empty directory extracts " +
                                     std::to_string(c.files.size()) +
                                     " files into app, every content as its checksum says"
                               : "ro.run: FAILS: running it would stop with \"" + c.failure + "\"");
        const Outcome verify = tool({"verify", "ro.run"});
        EXPECT_EQ(verify.status, c.failure.empty() ? 0 : 1) << verify.out;
        EXPECT_EQ(verify.out, lines(expected));

        const Extraction ran = run_in_fresh_directory(dir / "ro.run");
        EXPECT_EQ(ran.status, c.failure.empty() ? 0 : 1) << ran.messages;
        // Stays empty when no line begins with "Error", which is what the clean case expects, so
        // one comparison serves both kinds of case.
        std::string failure;
        for (const std::string &line : split_lines(ran.messages))
            if (failure.empty() && line.starts_with("Error"))
                failure = line;
        EXPECT_EQ(failure, c.failure) << ran.messages;
    }
}

// Each case breaks one rule of the table's header or checksum and expects the reason for just that
// rule, followed by a run that ends with one line and an empty directory.
TEST_F(Inspect, VerifySaysWhyATableIsDamaged)
{
    const std::string stub = read_bytes(sfx_path());
    const std::string table = app.table();
    const std::string archive = app.archive();
    const std::string table_at = std::to_string(stub.size());
    // Changes bytes in place and leaves the old checksum; used alone only where the magic or the
    // checksum itself is the subject.
    const auto with = [&](std::size_t offset, std::string_view bytes) {
        std::string changed = table;
        changed.replace(offset, bytes.size(), bytes);
        return changed;
    };
    const auto dword = [](std::uint32_t value) {
        const auto bytes = format::encode_size(value);
        return std::string(bytes.begin(), bytes.end());
    };
    // Makes the checksum right again, so that the reason given is the changed field and not the
    // checksum. The magic's case goes without it, which shows that the magic is looked at first.
    const auto reseal = [](std::string t) {
        t.resize(t.size() - 4);
        const auto sum = format::encode_size(format::checksum_of(t));
        return t + std::string(sum.begin(), sum.end());
    };
    const std::uint32_t checksum = static_cast<std::uint32_t>(
        format::read_little_endian(table, table.size() - 4, 4));
    char sums[80];
    // The case stores the checksum with its lowest bit flipped. The message is to give the stored
    // value first and then the one worked out from the bytes.
    std::snprintf(sums, sizeof sums, "0x%08x is not that of its bytes, 0x%08x", checksum ^ 1, checksum);
    struct Damaged {
        std::string label;
        std::string file;
        std::string reason;
    };
    // The two column words are bit sets, where bit 0 is the content checksum, bit 1 the mode and
    // bit 2 the record checksum. 0x87 with 0x85 adds bit 7 to both, an unknown column that is
    // required; 0x3 drops the record checksum although it is still required. The three known
    // columns take 4 + 2 + 4 = 10 bytes, so a row of 9 is too short.
    const std::vector<Damaged> cases = {
        {"bad magic", TableFile::assemble(with(0, "QELPAKXX"), archive),
         "no entry table magic at its offset " + table_at},
        {"a later version", TableFile::assemble(reseal(with(QELPAK_TABLE_VERSION_AT, dword(3))), archive),
         "version 3: a newer qelpak made it; this one reads versions 1 and 2"},
        {"an unknown column required",
         TableFile::assemble(reseal(with(QELPAK_TABLE_PRESENT_AT, dword(0x87) + dword(0x85))), archive),
         "a newer qelpak made it: it requires columns this qelpak does not know (column 7)"},
        {"a required column not present",
         TableFile::assemble(reseal(with(QELPAK_TABLE_PRESENT_AT, dword(0x3))), archive),
         "it requires columns its rows do not hold (record checksum)"},
        {"no content checksum",
         TableFile::assemble(reseal(with(QELPAK_TABLE_PRESENT_AT, dword(0x6) + dword(0x4))), archive),
         "its rows hold no content checksum (columns mode, record checksum)"},
        {"rows shorter than their columns",
         TableFile::assemble(reseal(with(QELPAK_TABLE_ROW_LENGTH_AT, dword(9))), archive),
         "its rows of 9 bytes are shorter than the 10 bytes of its columns (content checksum, mode, "
         "record checksum)"},
        {"a length past the archive's start",
         TableFile::assemble(reseal(with(QELPAK_TABLE_LENGTH_AT, dword(static_cast<std::uint32_t>(table.size() + 1)))), archive),
         "its length of " + std::to_string(table.size() + 1) +
             " bytes reaches past the archive's start at byte " +
             std::to_string(stub.size() + table.size())},
        {"a wrong checksum", TableFile::assemble(with(table.size() - 4, dword(checksum ^ 1)), archive),
         std::string("its checksum ") + sums},
        {"more empty directories counted than named",
         TableFile::assemble(reseal(with(QELPAK_TABLE_DIRECTORIES_AT, dword(3))), archive),
         "it counts 3 empty directories and holds 2 names"},
    };
    for (const Damaged &c : cases) {
        SCOPED_TRACE(c.label);
        made("bad.run", c.file);
        const Outcome verify = tool({"verify", "bad.run"});
        EXPECT_EQ(verify.status, 1);
        const auto printed = split_lines(verify.out);
        // Head, one problem and verdict: once the table is found damaged, nothing is reported
        // about entries that do not match it.
        ASSERT_EQ(printed.size(), 3u) << verify.out;
        EXPECT_EQ(printed[1], "problem: entry table at byte " + table_at + ": damaged: " + c.reason);
        EXPECT_EQ(printed[2], "bad.run: FAILS: running it would stop with \"Error damaged entry table\"");
        const Extraction ran = run_in_fresh_directory(dir / "bad.run");
        // The whole output and not just a part of it: no directory or file may be announced before
        // the table has been checked.
        EXPECT_EQ(ran.messages, "Error damaged entry table\n");
        EXPECT_TRUE(ran.tree.empty());
    }

    // A table offset inside the stub's image: outside the gap.
    std::string inside = app.bytes();
    // Byte 64 lies within the stub's own image, so the slot points in front of the gap, the only
    // place where a table may lie.
    format::patch_extension_slot(inside, format::data_offset_field(inside), QELPAK_EXTENSION_TABLE_AT, 64);
    made("inside.run", inside);
    const Outcome verify = tool({"verify", "inside.run"});
    EXPECT_EQ(verify.status, 1);
    EXPECT_NE(verify.out.find("problem: entry table at byte 64: damaged: its offset 64 lies outside "
                              "the gap between the stub's image"),
              std::string::npos)
        << verify.out;

    // A byte beside a sound table is no padding.
    std::string beside = TableFile::assemble(table + std::string(4, '\0'), archive);
    // Four zero bytes follow the table, and the third of them is changed. The table is still sound
    // and its checksum right, so only the check of the gap can find this byte.
    beside[stub.size() + table.size() + 2] = 'x';
    made("beside.run", beside);
    const Outcome padding = tool({"verify", "beside.run"});
    EXPECT_EQ(padding.status, 1);
    EXPECT_NE(padding.out.find("are not zero padding or the entry table: 1 byte is not zero, the "
                               "first at byte " +
                               std::to_string(stub.size() + table.size() + 2)),
              std::string::npos)
        << padding.out;
}

// verify --json names the kind of each problem it finds, and the record it
// lies in: the scan's, those of the checks, and its own about the stub, the
// bytes in front of the archive and the setup program.  The document lists
// what the text lists.
TEST_F(Inspect, VerifyJsonGivesEachProblemItsKind)
{
    // What is expected of one problem. An index left empty stands for null in the document, for
    // findings about the stub, the gap or the table as a whole that belong to no single entry.
    struct Kind {
        std::string kind, severity, record;
        std::optional<std::uint64_t> index;
    };
    struct Case {
        std::string label;
        std::string bytes;
        std::vector<Kind> kinds;
    };
    // Builds a file with no entry table, so that only the findings of the archive's own scan can
    // appear.
    const auto plain = [](const std::string &archive) { return sfx_bytes(format::encode_name("pkg") + archive); };
    const std::string cut_content = entry("pkg\\b", "12345");
    std::string flipped = app.archive();
    flipped[19 + 3] ^= 0x20;
    std::string table_flipped = app.bytes();
    // The first byte of the first row, changed without a new checksum: the table as a whole counts
    // as damaged, and no mismatch of entry 1 is expected.
    table_flipped[read_bytes(sfx_path()).size() + QELPAK_TABLE_HEADER_SIZE] ^= 1;
    std::string gap_byte = TableFile::assemble(app.table() + std::string(4, '\0'), app.archive());
    gap_byte[read_bytes(sfx_path()).size() + app.table().size() + 2] = 'x';
    std::string setup_missing = app.bytes();
    // The slot names the setup program by its entry number. The archive holds 3 entries, so 9
    // points at none, and the problem carries the 9 as its index.
    format::patch_extension_slot(setup_missing, format::data_offset_field(setup_missing),
                                 QELPAK_EXTENSION_SETUP_AT, 9);
    // The size field cut short is given with an explicit length of 8: five letters of name, a zero
    // byte and two of the four size bytes. Without the length the string would end at its first
    // zero byte and test a different damage.
    const std::vector<Case> cases = {
        {"a name cut short", plain(entry("pkg\\a", "1") + "pkg\\b"),
         {{"truncated_name", "error", "entry", 2}}},
        {"a size field cut short", plain(entry("pkg\\a", "1") + std::string("pkg\\b\0\x01\x00", 8)),
         {{"truncated_size", "error", "entry", 2}}},
        {"a content cut short", plain(entry("pkg\\a", "1") + cut_content.substr(0, cut_content.size() - 2)),
         {{"truncated_content", "error", "entry", 2}}},
        {"a name too long", plain(entry("pkg\\" + std::string(300, 'n'), "1")),
         {{"name_too_long", "error", "entry", 1}}},
        {"a name outside the directory", plain(entry("pkg\\..\\x", "1")),
         {{"unsafe_name", "error", "entry", 1}}},
        {"an empty name", plain(entry("", "1")), {{"empty_name", "error", "entry", 1}}},
        {"a file in the way", plain(entry("pkg\\a", "1") + entry("pkg\\a\\b", "2")),
         {{"missing_directory", "error", "entry", 2}}},
        {"the same path twice", plain(entry("pkg\\a", "1") + entry("pkg\\a", "2")),
         {{"duplicate_path", "warning", "entry", 2}}},
        {"the same path as a read-only file",
         TableFile{"app", {{"app\\a", "1", 0444}, {"app\\a", "2", 0644}}, {}}.bytes(),
         {{"read_only_file", "error", "entry", 2}}},
        {"another maker's DOS stub, a long name",
         dos_file(format::encode_name("DOSAPP") + entry("DOSAPP\\LONGFILENAME.TXT", "x")),
         {{"not_genuine_stub", "error", "stub", std::nullopt}, {"not_dos_name", "warning", "entry", 1}}},
        {"a content its checksum does not match", TableFile::assemble(app.table(), flipped),
         {{"table_mismatch", "error", "entry", 1}}},
        {"fewer entries than the table counts", TableFile::assemble(app.table(), app.archive().substr(0, 63)),
         {{"table_mismatch", "error", "entry_table", std::nullopt}}},
        {"an empty directory through a file", TableFile{app.directory, app.files, {"app\\run.sh\\in"}}.bytes(),
         {{"missing_directory", "error", "empty_directory", 1}}},
        {"a damaged entry table", table_flipped, {{"damaged_entry_table", "error", "entry_table", std::nullopt}}},
        {"a byte in the padding", gap_byte, {{"gap_not_zero", "error", "gap", std::nullopt}}},
        {"a setup program it does not hold", setup_missing, {{"setup_missing", "error", "setup", 9}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        made("bad.run", c.bytes);
        const Outcome json = tool({"verify", "--json", "bad.run"});
        const Outcome text = tool({"verify", "bad.run"});
        const auto doc = nlohmann::json::parse(json.out);
        std::vector<std::string> got, want;
        // Each problem becomes one string of kind, severity, record and index, with "-" for no
        // index. The lists can then be compared whole, order included, and gtest prints a failure
        // in readable form.
        for (const auto &p : doc["problems"])
            got.push_back(p["kind"].get<std::string>() + " " + p["severity"].get<std::string>() + " " +
                          p["record"].get<std::string>() + " " +
                          (p["index"].is_null() ? "-" : std::to_string(p["index"].get<std::uint64_t>())));
        bool warnings_only = true;
        for (const Kind &k : c.kinds) {
            want.push_back(k.kind + " " + k.severity + " " + k.record + " " +
                           (k.index ? std::to_string(*k.index) : "-"));
            // One error is enough to fail the file, while warnings alone leave the verdict OK and
            // the status 0.
            warnings_only = warnings_only && k.severity == "warning";
        }
        EXPECT_EQ(got, want) << json.out;
        EXPECT_EQ(doc["ok"], warnings_only);
        EXPECT_EQ(json.status, warnings_only ? 0 : 1);
        EXPECT_EQ(json.status, text.status);
        // One line of the text for each problem of the document.
        std::size_t listed = 0;
        // Adds 1 for a line that begins with either word; notes, the head and the verdict are not
        // counted.
        for (const std::string &line : split_lines(text.out))
            listed += line.starts_with("problem: ") || line.starts_with("warning: ");
        EXPECT_EQ(listed, doc["problems"].size()) << text.out;
        // The line feeds on both sides ask for the verdict as a whole line, the same words in both
        // forms of the output.
        EXPECT_NE(text.out.find("\nbad.run: " + doc["verdict"].get<std::string>() + "\n"), std::string::npos)
            << text.out;
    }
}

// list -l, list --json and info on a file with an entry table, byte for
// byte; the same commands on a file without one.
TEST_F(Inspect, ListAndInfoShowTheTable)
{
    made("app.run", app.bytes());
    const std::uint64_t stub = fs::file_size(sfx_path());
    // The archive follows the table with no padding, so the stub's size plus this one is the
    // archive's offset in the file.
    const std::uint64_t table = app.table().size();

    const Outcome text = tool({"list", "-l", "app.run"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    // A table without the time column keeps no times: "-" in their column.
    EXPECT_EQ(text.out, lines({"app",
                               "-rwxr-xr-x     18  -                 app\\run.sh",
                               "-rw-r--r--      5  -                 app\\lib\\data.txt",
                               "-?????????  70000  -                 app\\lib\\deep\\x",
                               "d?????????         -                 app\\empty",
                               "d?????????         -                 app\\lib\\empty2",
                               "3 files, 70023 bytes, 2 empty directories"}));
    // Without -l the listing is as it always was.
    EXPECT_EQ(tool({"list", "app.run"}).out,
              lines({"app", "   18  app\\run.sh", "    5  app\\lib\\data.txt",
                     "70000  app\\lib\\deep\\x", "3 files, 70023 bytes"}));

    const Outcome json = tool({"list", "--json", "app.run"});
    EXPECT_EQ(json.status, 0) << json.err;
    // Offsets in the document count from the start of the file: the contents at 19, 58 and 82 of
    // the archive are moved by this amount.
    const std::uint64_t archive = stub + table;
    const auto content = [&](std::uint64_t offset) { return std::to_string(archive + offset); };
    const auto sum = [](const std::string &bytes) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", format::checksum_of(bytes));
        return std::string(hex);
    };
    // The names of the empty directories follow the header and the three rows. The second lies 10
    // bytes on, since "app\empty" is 9 characters and its zero byte the tenth.
    const std::uint64_t directories = stub + QELPAK_TABLE_HEADER_SIZE + 3 * QELPAK_TABLE_ROW_LENGTH;
    const auto row = [&](int index, const std::string &name, std::size_t size, std::uint64_t offset,
                         const std::string &mode, const std::string &checksum) {
        // The name is needed in two forms, with doubled backslashes as JSON text and raw for the
        // hex member.
        std::string quoted;
        for (const char c : name)
            quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return "    {\"index\": " + std::to_string(index) + ", \"name\": \"" + quoted +
               "\", \"name_hex\": \"" + hex(name) +
               "\", \"type\": \"file\", \"target\": null, \"target_hex\": null, \"link_to\": null, \"size\": " +
               std::to_string(size) + ", \"offset\": " + content(offset) + ", \"mode\": " + mode +
               ", \"checksum\": \"" + checksum + "\", \"mtime\": null, \"mtime_ns\": null}";
    };
    EXPECT_EQ(json.out,
              lines({"{",
                     "  \"schema\": 2,",
                     "  \"command\": \"list\",",
                     "  \"file\": \"app.run\",",
                     "  \"file_hex\": \"" + hex("app.run") + "\",",
                     "  \"directory\": \"app\",",
                     "  \"directory_hex\": \"617070\",",
                     "  \"offsets\": \"file\",",
                     "  \"compression\": null,",
                     "  \"entries\": [",
                     row(1, "app\\run.sh", 18, 19, "\"0755\"", sum(std::get<1>(app.files[0]))) + ",",
                     row(2, "app\\lib\\data.txt", 5, 58, "\"0644\"", sum(std::get<1>(app.files[1]))) + ",",
                     row(3, "app\\lib\\deep\\x", 70000, 82, "null", sum(std::get<1>(app.files[2]))),
                     "  ],",
                     "  \"empty_directories\": [",
                     "    {\"name\": \"app\\\\empty\", \"name_hex\": \"" + hex("app\\empty") +
                         "\", \"offset\": " + std::to_string(directories) + "},",
                     "    {\"name\": \"app\\\\lib\\\\empty2\", \"name_hex\": \"" + hex("app\\lib\\empty2") +
                         "\", \"offset\": " + std::to_string(directories + 10) + "}",
                     "  ],",
                     "  \"directory_times\": [],",
                     "  \"check_first\": false,",
                     "  \"count\": 3,",
                     "  \"total_bytes\": 70023,",
                     "  \"setup\": null,",
                     "  \"entry_table\": {\"offset\": " + std::to_string(stub) + ", \"size\": " +
                         std::to_string(table) + ", \"version\": 2, \"entry_count\": 3, \"directory_count\": 2, "
                         "\"columns\": [\"content_checksum\", \"mode\", \"record_checksum\"], "
                         "\"required\": [\"content_checksum\", \"record_checksum\"], \"covers_names\": true, "
                         "\"section\": null, \"problem\": null},",
                     "  \"intact\": true,",
                     "  \"problems\": [],",
                     "  \"problems_omitted\": 0",
                     "}"}));

    // info --json says what info says, in numbers.
    const Outcome info_json = tool({"info", "--json", "app.run"});
    EXPECT_EQ(info_json.status, 0) << info_json.err;
    EXPECT_EQ(info_json.err, "");
    // Taken from the plain stub, although the made file's image has had its slots patched. The
    // expected digest can match only because masked_image leaves the patched values out of
    // account, which is how a stub is known again in a file made from it.
    const std::string digest = format::sha256_hex(format::masked_image(read_bytes(sfx_path())));
    EXPECT_EQ(info_json.out,
              lines({"{",
                     "  \"schema\": 2,",
                     "  \"command\": \"info\",",
                     "  \"file\": \"app.run\",",
                     "  \"file_hex\": \"" + hex("app.run") + "\",",
                     "  \"file_size\": " + std::to_string(fs::file_size(dir / "app.run")) + ",",
                     "  \"stub\": {\"kind\": \"linux\", \"system\": \"Linux x86-64 (ELF)\", \"size\": " +
                         std::to_string(stub) +
                         ", \"genuine\": true, \"digest\": \"" + digest + "\", \"decodes\": []},",
                     "  \"extension\": {\"version\": 2, \"made_by\": \"" QELPAK_E2E_VERSION "\"},",
                     "  \"data_offset\": " + std::to_string(archive) + ",",
                     "  \"gap\": {\"offset\": " + std::to_string(stub) + ", \"size\": " +
                         std::to_string(table) + ", \"nonzero_bytes\": 0},",
                     "  \"archive\": {\"offset\": " + std::to_string(archive) + ", \"size\": " +
                         std::to_string(app.archive().size()) + "},",
                     "  \"compression\": null,",
                     "  \"directory\": \"app\",",
                     "  \"directory_hex\": \"617070\",",
                     "  \"count\": 3,",
                     "  \"total_bytes\": 70023,",
                     "  \"symbolic_links\": 0,",
                     "  \"hard_links\": 0,",
                     "  \"largest_size\": 70000,",
                     "  \"check_first\": false,",
                     "  \"entry_table\": {\"offset\": " + std::to_string(stub) + ", \"size\": " +
                         std::to_string(table) + ", \"version\": 2, \"entry_count\": 3, \"directory_count\": 2, "
                         "\"columns\": [\"content_checksum\", \"mode\", \"record_checksum\"], "
                         "\"required\": [\"content_checksum\", \"record_checksum\"], \"covers_names\": true, "
                         "\"section\": null, \"problem\": null},",
                     "  \"setup\": null,",
                     "  \"intact\": true",
                     "}"}));

    const Outcome info = tool({"info", "app.run"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out,
              lines({"file:          app.run (" + std::to_string(fs::file_size(dir / "app.run")) +
                         " bytes)",
                     "stub:          Linux, " + std::to_string(stub) + " bytes, made by qelpak",
                     "system:        Linux x86-64 (ELF)",
                     "extension:     version 2, made by qelpak " QELPAK_E2E_VERSION,
                     "data_offset:   " + std::to_string(archive),
                     "gap:           " + std::to_string(table) +
                         " bytes between the image and the archive: the entry table (" +
                         std::to_string(table) + " bytes)",
                     "archive:       " + std::to_string(app.archive().size()) + " bytes",
                     "directory:     app",
                     "entries:       3 (70023 content bytes)",
                     "entry table:   at byte " + std::to_string(stub) +
                         ", version 2, 3 entries, 2 empty directories",
                     "columns:       content checksum, mode, record checksum",
                     "required:      content checksum, record checksum",
                     "intact:        yes"}));

    // Without a table: no modes, no checksums, and info says so.
    made("old.run", sfx_bytes(app.archive()));
    EXPECT_EQ(tool({"list", "-l", "old.run"}).out,
              lines({"app", "-?????????     18  -                 app\\run.sh",
                     "-?????????      5  -                 app\\lib\\data.txt",
                     "-?????????  70000  -                 app\\lib\\deep\\x", "3 files, 70023 bytes"}));
    const auto old_json = nlohmann::json::parse(tool({"list", "--json", "old.run"}).out);
    // No table at all gives null, but the list of empty directories stays an array, so a script
    // can loop over it without a test for null.
    EXPECT_EQ(old_json["entry_table"], nullptr);
    EXPECT_EQ(old_json["empty_directories"], nlohmann::json::array());
    EXPECT_EQ(old_json["entries"][0]["mode"], nullptr);
    EXPECT_EQ(old_json["entries"][0]["checksum"], nullptr);
    const auto old_info = nlohmann::json::parse(tool({"info", "--json", "old.run"}).out);
    EXPECT_EQ(old_info["entry_table"], nullptr);
    // Built without a table or padding, so the archive begins where the image ends.
    EXPECT_EQ(old_info["gap"]["size"], 0);
    EXPECT_EQ(info_fields(tool({"info", "old.run"}).out)["entry table"],
              "none (no checksums: contents cannot be checked)");

    // A damaged table: list and info say so and fail.
    std::string damaged = app.bytes();
    // Changes the first row and leaves the checksum at the end as it was.
    damaged[stub + QELPAK_TABLE_HEADER_SIZE] ^= 1;
    made("bad.run", damaged);
    const Outcome bad_list = tool({"list", "-l", "bad.run"});
    EXPECT_EQ(bad_list.status, 1);
    EXPECT_TRUE(bad_list.err.starts_with("qelpak: 'bad.run': entry table at byte " +
                                         std::to_string(stub) + ": damaged: its checksum "))
        << bad_list.err;
    // The entries can still be listed, since they come from the archive, but the damaged table is
    // not used for them: run.sh shows an unknown mode although its row's mode word is untouched.
    EXPECT_NE(bad_list.out.find("-?????????     18  -                 app\\run.sh"), std::string::npos)
        << bad_list.out;
    const Outcome bad_info = tool({"info", "bad.run"});
    EXPECT_EQ(bad_info.status, 1);
    EXPECT_TRUE(info_fields(bad_info.out)["entry table"].starts_with(
        "at byte " + std::to_string(stub) + ", damaged: its checksum "))
        << bad_info.out;
    EXPECT_EQ(info_fields(bad_info.out)["intact"], "no (see 'qelpak verify')");
    // The document all the same, and the same failure.
    const Outcome bad_json = tool({"info", "--json", "bad.run"});
    EXPECT_EQ(bad_json.status, 1);
    // The choice of JSON changes stdout only; the message for the user stays the same.
    EXPECT_EQ(bad_json.err, bad_info.err);
    const auto bad_doc = nlohmann::json::parse(bad_json.out);
    EXPECT_EQ(bad_doc["intact"], false);
    EXPECT_TRUE(bad_doc["entry_table"]["problem"].get<std::string>().starts_with("its checksum "))
        << bad_json.out;
}

// The sanitizers reserve terabytes of address space for their shadow
// memory, so no limit on it can hold there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_space_is_limitable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Reached through a nested #if, because a compiler without __has_feature could not parse the call
// in the same condition that tests for it. GCC defines the macro tested first, and Clang answers
// through __has_feature.
constexpr bool address_space_is_limitable = false;
#else
constexpr bool address_space_is_limitable = true;
#endif
#else
constexpr bool address_space_is_limitable = true;
#endif

// verify, list and list --json hold nothing per entry beyond a few bytes:
// two million entries (a 28 MB archive of empty files) pass in 256 MiB of
// address space, where keeping every entry took over twice that.
TEST_F(Inspect, TwoMillionEntriesInBoundedMemory)
{
    if (!address_space_is_limitable)
        GTEST_SKIP() << "a sanitizer build cannot run under an address space limit";
    // A variable that is set but empty counts as no wrapper, the same as one that is not set.
    if (const char *wrapper = std::getenv("QELPAK_E2E_WRAPPER"); wrapper && *wrapper)
        GTEST_SKIP() << "the wrapper needs address space of its own";

    // Each record takes 14 bytes: a name of 9 characters, its zero byte and a size field of 4. Two
    // million of them make the 28 MB.
    constexpr unsigned count = 2000000;
    {
        // Kept in a block of its own, so that the stream is closed and its buffer freed before the
        // tool reads the file.
        std::ofstream out(dir / "many.run", std::ios::binary);
        out << sfx_bytes(format::encode_name("d"));
        std::string block;
        for (unsigned k = 0; k < count; ++k) {
            char name[16];
            // Seven digits are enough for 1999999, the last number, so the names differ from one
            // another and have one length.
            std::snprintf(name, sizeof name, "d\\%07u", k);
            block += format::encode_name(name);
            // A size field of zero, with no content behind it.
            block.append(4, '\0');
            // Written in pieces of a little over 1 MiB, to keep this test's own memory small too.
            // The second condition writes the rest after the last entry, which would otherwise be
            // lost.
            if (block.size() > (1u << 20) || k + 1 == count) {
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
                block.clear();
            }
        }
        // A full disk shows up here, and not later as a puzzling report about a truncated archive.
        ASSERT_TRUE(out.flush());
    }

    const auto limited = [&](const std::vector<std::string> &args, bool to_null) {
        std::vector<std::string> argv{"qelpak"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The program's path is followed by its arguments, the first of which is its name, and by
        // the directory it runs in.
        Command command{tool_path(), argv, dir.path(), {}, {}};
        command.address_space_limit = 256u << 20;
        // Two million lines of listing would only have to be collected by this test. Their content
        // is checked in the tests above, so here the status and an empty stderr are enough.
        if (to_null)
            command.stdout_file = "/dev/null";
        return run(command);
    };
    const Outcome verify = limited({"verify", "many.run"}, false);
    EXPECT_EQ(verify.status, 0) << describe(verify) << "\n" << verify.err;
    EXPECT_EQ(verify.err, "");
    // No problem and no duplicate is reported for two million paths: the check for equal paths is
    // expected to hold within the memory limit as well.
    EXPECT_EQ(verify.out,
              lines({"many.run: directory d, 2000000 entries, 0 bytes",
                     "many.run: OK: running it in an empty directory extracts 2000000 files into d "
                     "(no entry table: contents not checked)"}));

    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "list --json" : "list");
        const Outcome list = limited(json ? std::vector<std::string>{"list", "--json", "many.run"}
                                          : std::vector<std::string>{"list", "many.run"},
                                     true);
        EXPECT_EQ(list.status, 0) << describe(list) << "\n" << list.err;
        EXPECT_EQ(list.err, "");
    }
}

}  // namespace
}  // namespace qelpak::e2e
