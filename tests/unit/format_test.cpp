// The format module: the data_offset marker in a stub image, the record
// encodings, and scan_archive's account of an archive's faults.
#include "format/archive.hpp"
#include "streams.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fmt = qelpak::format;
using qelpak::test::bytes;
using qelpak::test::entry;
using qelpak::test::size_field;

// Copied by its range, so the string has the array's full length whatever bytes it holds.
const std::string marker(fmt::offset_marker.begin(), fmt::offset_marker.end());

// The span borrows the string's bytes. A temporary may be passed, but it lives just to the end of
// the calling statement, so the span must not be kept.
std::span<const char> view(const std::string &s) { return {s.data(), s.size()}; }

// --- the data_offset field ----------------------------------------------

TEST(Markers, FindsEveryOccurrence)
{
    EXPECT_TRUE(fmt::find_markers(view("no marker here")).empty());
    // All but the last of the marker's 16 bytes: a partial match at the end of the image is no
    // marker.
    EXPECT_TRUE(fmt::find_markers(view(marker.substr(0, 15))).empty());

    // The first marker starts at 2 and the second at 2 + 16 + 4 = 22. The second has no room for a
    // field behind it and is still found: checking the field is left to data_offset_field.
    const std::string twice = "ab" + marker + bytes("\0\0\0\0") + marker;
    EXPECT_EQ(fmt::find_markers(view(twice)), (std::vector<std::size_t>{2, 22}));
}

TEST(Markers, FieldFollowsTheOnlyMarker)
{
    // The literal is split after \x7f because the E would otherwise be read as another hex digit.
    // The zero bytes need bytes(), since a plain C string would end at the first of them. Six
    // bytes come before the marker, so the field is at 6 + 16 = 22.
    const std::string stub = bytes("\x7f" "ELF\0\0") + marker + "\xff\xff\xff\xff" + "tail";
    EXPECT_EQ(fmt::data_offset_field(view(stub)), 6 + marker.size());
}

TEST(Markers, RefusesStubsItCannotPatch)
{
    // No marker, two markers, and one marker followed by 3 of the 4 bytes of its field. With two
    // there is no telling which field the stub reads, so neither is chosen.
    const std::string missing = "\x7f" "ELF without the marker";
    const std::string ambiguous = marker + "\1\2\3\4" + marker + "\5\6\7\10";
    const std::string cut_short = "\x7f" "ELF" + marker + "\1\2\3";
    for (const std::string *stub : {&missing, &ambiguous, &cut_short})
        EXPECT_THROW(fmt::data_offset_field(view(*stub)), fmt::FormatError);
}

TEST(Markers, PatchWritesLittleEndianAndReadsBack)
{
    const std::string original = bytes("MZ\0\0head") + marker + bytes("\xff\xff\xff\xff") + "rest";
    std::string stub = original;
    // The 8 bytes of "MZ\0\0head" come first, then the marker, and the field begins right behind
    // it.
    const std::size_t field = 8 + marker.size();

    fmt::patch_data_offset({stub.data(), stub.size()}, 0x12345678u);

    EXPECT_EQ(stub.substr(field, 4), "\x78\x56\x34\x12");
    EXPECT_EQ(fmt::read_data_offset(view(stub), field), 0x12345678u);
    // Nothing else moves.
    EXPECT_EQ(stub.substr(0, field), original.substr(0, field));
    // A patch replaces bytes in place. An insertion or a changed length would shift the rest of
    // the image.
    EXPECT_EQ(stub.substr(field + 4), original.substr(field + 4));

    // The marker survives a patch, so the same stub can be patched again and again. Values such as
    // 0x80 and 0xFF00 have bytes with the top bit set, which would spoil the result if a signed
    // char were widened with its sign.
    for (std::uint32_t value : {0u, 1u, 0x80u, 0xFF00u, 0xFFFFFFFFu}) {
        fmt::patch_data_offset({stub.data(), stub.size()}, value);
        EXPECT_EQ(fmt::read_data_offset(view(stub), field), value);
    }
}

TEST(Markers, UnpatchedStubReadsAsPastAnyFile)
{
    // A field of four 0xff bytes reads as the largest 32-bit value, which serves as the sign that
    // no offset was written yet.
    const std::string stub = "image" + marker + "\xff\xff\xff\xff";
    EXPECT_EQ(fmt::read_data_offset(view(stub), fmt::data_offset_field(view(stub))),
              fmt::unpatched_offset);
}

TEST(Markers, PatchRefusesAnAmbiguousStubAndLeavesItAlone)
{
    const std::string original = marker + "\1\2\3\4" + marker + "\5\6\7\10";
    std::string stub = original;
    // The refusal has to come before the first byte is written, or a caller that catches the error
    // would be left with a half-changed stub.
    EXPECT_THROW(fmt::patch_data_offset({stub.data(), stub.size()}, 7), fmt::FormatError);
    EXPECT_EQ(stub, original);
}

TEST(Stub_Kind, FromTheLeadingBytes)
{
    // Seven bytes are enough to tell ELF but end before the header's machine field, so the kind is
    // other and not unknown. Unknown is for bytes that match neither signature in full, such as a
    // lone "M".
    EXPECT_EQ(fmt::stub_kind(view("\x7f" "ELF\2\1\1")), fmt::StubKind::other);  // no machine
    EXPECT_EQ(fmt::stub_kind(view("MZ\x90")), fmt::StubKind::dos_mz);
    EXPECT_EQ(fmt::stub_kind(view("\x7f" "EL")), fmt::StubKind::unknown);
    EXPECT_EQ(fmt::stub_kind(view("M")), fmt::StubKind::unknown);
    EXPECT_EQ(fmt::stub_kind(view("")), fmt::StubKind::unknown);
    EXPECT_EQ(fmt::stub_kind(view("#!/bin/sh")), fmt::StubKind::unknown);
}

// --- record encodings -----------------------------------------------------

TEST(Encode, NameIsFollowedByItsZeroByte)
{
    EXPECT_EQ(fmt::encode_name("dir\\file"), bytes("dir\\file\0"));
    // An empty name still takes one byte, so a reader finds the end of each name the same way.
    EXPECT_EQ(fmt::encode_name(""), bytes("\0"));
}

TEST(Encode, SizeIsLittleEndian)
{
    const auto as_string = [](std::array<char, 4> a) { return std::string(a.begin(), a.end()); };
    EXPECT_EQ(as_string(fmt::encode_size(0)), bytes("\0\0\0\0"));
    EXPECT_EQ(as_string(fmt::encode_size(0x01020304u)), "\x04\x03\x02\x01");
    EXPECT_EQ(as_string(fmt::encode_size(0xFFFFFFFFu)), "\xff\xff\xff\xff");
    // 200000 is 0x00030D40, stored from its lowest byte up as 40 0D 03 00.
    EXPECT_EQ(as_string(fmt::encode_size(200000)), bytes("\x40\x0d\x03\0"));
}

TEST(Name_Problem, AcceptsOnlyNamesTheExtractorWrites)
{
    // No value means the name is acceptable. The limit is 255 characters without the zero byte, so
    // 255 pass and 256 do not.
    EXPECT_EQ(fmt::name_problem("dir\\file.txt"), std::nullopt);
    EXPECT_EQ(fmt::name_problem(std::string(255, 'n')), std::nullopt);
    EXPECT_NE(fmt::name_problem(""), std::nullopt);
    EXPECT_NE(fmt::name_problem(std::string(256, 'n')), std::nullopt);
    // The start of a name whose full length is over the limit.
    EXPECT_NE(fmt::name_problem("short", 300), std::nullopt);
    // A stored name ends at its first zero byte, so this one would be read back as "a" and what
    // follows it taken for the size field.
    EXPECT_NE(fmt::name_problem(bytes("a\0b")), std::nullopt);
    EXPECT_NE(fmt::name_problem("..\\x"), std::nullopt);
    // A drive letter is refused even without a backslash behind it: the name would lead out of the
    // target directory on Windows.
    EXPECT_NE(fmt::name_problem("C:x"), std::nullopt);
}

// --- scan_archive -----------------------------------------------------------

using Kind = fmt::Problem::Kind;

// An archive behind a stand-in image, with the offset of each piece noted
// as it is added.
struct Layout {
    std::string file = "image:";
    // Members are initialised in the order they are declared, so this has to stay below file. It
    // is 6, the length of "image:".
    std::uint64_t start = file.size();

    // Returns the offset of the piece in the whole file, image included, which is how the scan
    // reports its offsets too.
    std::uint64_t add(const std::string &piece)
    {
        const std::uint64_t at = file.size();
        file += piece;
        return at;
    }
};

using Entry_Row = std::tuple<std::string, std::uint32_t, std::uint64_t, std::uint64_t>;
using Problem_Row = std::tuple<Kind, std::size_t, std::string, std::uint64_t>;

// A file and the account expected of it. Whatever a case does not set stays empty, so one that
// sets no problems expects an intact archive.
struct Scan_Case {
    std::string label;
    Layout layout;
    std::string directory;
    std::vector<Entry_Row> entries;
    std::vector<Problem_Row> problems;
};

void PrintTo(const Scan_Case &c, std::ostream *os) { *os << c.label; }

class Scan_Archive : public testing::TestWithParam<Scan_Case> {};

TEST_P(Scan_Archive, ReportsEntriesAndProblems)
{
    const Scan_Case &c = GetParam();
    std::istringstream in(c.layout.file);

    // The size of the whole file is passed as the end, not the length of the archive; the scan
    // derives archive_size from the two.
    const fmt::Scan scan = fmt::scan_archive(in, c.layout.start, c.layout.file.size());

    EXPECT_EQ(scan.archive_offset, c.layout.start);
    EXPECT_EQ(scan.archive_size, c.layout.file.size() - c.layout.start);
    EXPECT_EQ(scan.directory, c.directory);
    std::vector<Entry_Row> entries;
    // Entries and problems are turned into tuples, which compare with == and are printed by the
    // test library when they differ.
    for (const auto &e : scan.entries)
        entries.emplace_back(e.name, e.size, e.name_offset, e.content_offset);
    EXPECT_EQ(entries, c.entries);
    std::vector<Problem_Row> problems;
    for (const auto &p : scan.problems) {
        problems.emplace_back(p.kind, p.index, p.name, p.offset);
        // The message must exist, but its wording is left free: the cases pin down the kind,
        // index, name and offset.
        EXPECT_FALSE(p.message.empty());
    }
    EXPECT_EQ(problems, c.problems);
    EXPECT_EQ(scan.intact(), c.problems.empty());
}

std::vector<Scan_Case> scan_cases()
{
    std::vector<Scan_Case> cases;
    // Each case is filled in by a function because its expected offsets are known only once the
    // pieces before them have been added to its layout.
    const auto add_case = [&](std::string label, auto build) {
        Scan_Case c{std::move(label), {}, {}, {}, {}};
        build(c);
        cases.push_back(std::move(c));
    };

    add_case("intact", [](Scan_Case &c) {
        c.layout.add(bytes("out\0"));
        const auto a = c.layout.add(entry("out\\a", "hello"));
        const auto b = c.layout.add(entry("out\\b", ""));
        const auto z = c.layout.add(entry("out\\z", bytes("\0\0\0")));
        c.directory = "out";
        // Content starts 10 bytes after its record: 5 characters, the zero byte and 4 bytes of
        // size. The directory record takes bytes 6 to 9, so a is 10 with content at 20, and b is
        // 25. The content of b is empty, so its offset, 35, is also where z starts. The zeros
        // inside z are content and must not be taken for the end of a name.
        c.entries = {{"out\\a", 5, a, a + 10}, {"out\\b", 0, b, b + 10}, {"out\\z", 3, z, z + 10}};
    });
    add_case("no_entries", [](Scan_Case &c) {
        c.layout.add(bytes("out\0"));
        c.directory = "out";
    });
    add_case("nothing_behind_the_image", [](Scan_Case &c) {
        // Index 0 stands for the directory record; entries count from 1.
        c.problems = {{Kind::truncated_name, 0, "", c.layout.start}};
    });
    add_case("directory_name_truncated", [](Scan_Case &c) {
        c.layout.add("ou");
        // The part of the name that was there is kept, so a report can show it.
        c.directory = "ou";
        c.problems = {{Kind::truncated_name, 0, "ou", c.layout.start}};
    });
    add_case("entry_name_truncated", [](Scan_Case &c) {
        c.layout.add(bytes("out\0"));
        const auto a = c.layout.add(entry("out\\a", "x"));
        const auto b = c.layout.add("out\\b");
        c.directory = "out";
        c.entries = {{"out\\a", 1, a, a + 10}};
        // The second entry is reported but not listed, since it has no size or content offset to
        // give.
        c.problems = {{Kind::truncated_name, 2, "out\\b", b}};
    });
    add_case("size_field_truncated", [](Scan_Case &c) {
        c.layout.add(bytes("out\0"));
        const auto a = c.layout.add(bytes("out\\a\0"));
        c.layout.add(size_field(7).substr(0, 3));
        c.directory = "out";
        // The offset is that of the broken size field, 6 bytes into the record, and not of the
        // record itself. As with a cut name, the entry is not listed.
        c.problems = {{Kind::truncated_size, 1, "out\\a", a + 6}};
    });
    add_case("content_truncated", [](Scan_Case &c) {
        c.layout.add(bytes("out\0"));
        const auto a = c.layout.add(entry("out\\a", "x"));
        // Keeps the 10 bytes of name and size and 4 of the 10 bytes of content.
        const auto b = c.layout.add(entry("out\\b", "0123456789").substr(0, 10 + 4));
        c.directory = "out";
        // An entry with a complete size field is listed even when its content is cut, with the
        // size it claims and not the 4 bytes that are there.
        c.entries = {{"out\\a", 1, a, a + 10}, {"out\\b", 10, b, b + 10}};
        c.problems = {{Kind::truncated_content, 2, "out\\b", b + 10}};
    });
    // The layout still says where the next entry starts, so the scan goes
    // on past a bad name.
    add_case("name_too_long", [](Scan_Case &c) {
        c.layout.add(bytes("out\0"));
        const std::string long_name(300, 'n');
        const auto a = c.layout.add(entry(long_name, "x"));
        const auto b = c.layout.add(entry("out\\b", "y"));
        c.directory = "out";
        // One character over the limit is kept, enough to show that the name is too long without
        // holding all of it. The offsets still count the full name: 300 characters, its zero and 4
        // bytes of size put the content at a + 305.
        const std::string kept = long_name.substr(0, fmt::max_name_length + 1);
        c.entries = {{kept, 1, a, a + 301 + 4}, {"out\\b", 1, b, b + 10}};
        c.problems = {{Kind::name_too_long, 1, kept, a}};
    });
    add_case("unsafe_and_empty_names", [](Scan_Case &c) {
        c.layout.add(bytes("out\0"));
        const auto a = c.layout.add(entry("..\\x", "x"));
        const auto b = c.layout.add(entry("", "y"));
        const auto d = c.layout.add(entry("out\\d", "z"));
        c.directory = "out";
        c.entries = {{"..\\x", 1, a, a + 9}, {"", 1, b, b + 5}, {"out\\d", 1, d, d + 10}};
        // One bad name does not hide the next: both are reported in archive order, all three
        // entries are listed, and the good one after them has its right offset. The first record
        // has 4 + 1 + 4 = 9 bytes before its content, the nameless one 1 + 4 = 5.
        c.problems = {{Kind::unsafe_name, 1, "..\\x", a}, {Kind::empty_name, 2, "", b}};
    });
    add_case("unsafe_directory", [](Scan_Case &c) {
        c.layout.add(bytes("/abs\0"));
        const auto a = c.layout.add(entry("a", "x"));
        c.directory = "/abs";
        c.entries = {{"a", 1, a, a + 6}};
        // A bad directory name does not stop the scan either; the entry behind it is still read.
        c.problems = {{Kind::unsafe_name, 0, "/abs", c.layout.start}};
    });
    add_case("empty_directory_name", [](Scan_Case &c) {
        c.layout.add(bytes("\0"));
        c.problems = {{Kind::empty_name, 0, "", c.layout.start}};
    });
    add_case("directory_name_too_long", [](Scan_Case &c) {
        // 256 is exactly one over the limit, so the kept part is the whole name and can be
        // compared as it is.
        const std::string long_name(256, 'd');
        c.layout.add(long_name + '\0');
        const auto a = c.layout.add(entry("a", "x"));
        c.directory = long_name;
        c.entries = {{"a", 1, a, a + 6}};
        c.problems = {{Kind::name_too_long, 0, long_name, c.layout.start}};
    });
    return cases;
}

// The label becomes part of the test's name, so labels must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Scan_Archive, testing::ValuesIn(scan_cases()),
                         [](const auto &p) { return p.param.label; });

// A stream that holds more than the archive: the scan takes the given
// file size as the end.
TEST(Scan_Archive_Bounds, StopsAtTheGivenSize)
{
    // The bytes behind the archive would themselves read as an entry, "junk" with a size of 0, so
    // a scan that ran past the given end would list a second entry and not fail by chance.
    const std::string archive = bytes("out\0") + entry("out\\a", "xy");
    std::istringstream in("stub" + archive + bytes("junk\0\0\0\0\0"));
    const fmt::Scan scan = fmt::scan_archive(in, 4, 4 + archive.size());
    EXPECT_TRUE(scan.intact());
    // Stops the test here if the count is wrong, since the next line reads the first element.
    ASSERT_EQ(scan.entries.size(), 1u);
    EXPECT_EQ(scan.entries[0].name, "out\\a");
}

TEST(Describe, NamesTheEntryAndTheOffset)
{
    const fmt::Problem entry_problem{Kind::truncated_content, 3, "dir\\x", 120,
                                     "content cut short: 2 of 10 bytes"};
    EXPECT_EQ(fmt::describe(entry_problem),
              "entry 3 'dir\\x' at byte 120: content cut short: 2 of 10 bytes");
    // Index 0 changes the wording: the record is called the directory record, and no name is
    // quoted.
    const fmt::Problem directory_problem{Kind::truncated_name, 0, "", 40, "no archive"};
    EXPECT_EQ(fmt::describe(directory_problem), "directory record at byte 40: no archive");
}

}  // namespace

// --- times and the stored stream behind a lead byte ----------------------

#include "format/stored_stream.hpp"
#include "format/table_file.hpp"

#include <climits>
#include <memory>

namespace {

TEST(Time_Text, UtcToTheMinuteAsTarShowsIt)
{
    // The text has room for four digits of year, so the years 0 to 9999 have one and the seconds
    // just outside them give none. The two extremes of long long check that the calendar
    // arithmetic does not overflow before the range is tested.
    const std::vector<std::pair<long long, std::optional<std::string>>> cases = {
        {0, "1970-01-01 00:00"},
        {-1, "1969-12-31 23:59"},            // before 1970: the day before, not a negative minute
        {951782400 + 86399, "2000-02-29 23:59"},  // a leap day of a century year
        {4107542400, "2100-03-01 00:00"},    // 2100 is no leap year
        {-62167219200, "0000-01-01 00:00"},  // the first second of year 0
        {253402300799, "9999-12-31 23:59"},
        {253402300800, std::nullopt},        // year 10000 does not fit the column
        {-62167219201, std::nullopt},
        {LLONG_MAX, std::nullopt},
        {LLONG_MIN, std::nullopt},
    };
    for (const auto &[seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        // The largest nanosecond part goes with every time: seconds and fractions are cut off, so
        // 23:59:59.999999999 stays 23:59 and does not round up to the next day.
        EXPECT_EQ(fmt::time_text({seconds, 999999999}), text);
    }
}

// The records behind a lead byte read as a stream from 0: reads across its
// blocks, seeks back inside the block held and outside it, and its end.
TEST(Shifted_Stream, CountsFromItsBase)
{
    std::string file = "STUB";
    for (int k = 0; k < 100; ++k)
        file += static_cast<char>('a' + k % 26);
    // The base is 4, the length of "STUB", and the blocks hold 7 bytes, so the read of 30 below
    // has to cross several of them.
    fmt::ShiftedStream in(std::make_unique<std::istringstream>(file), 4, 7);
    char got[30] = {};
    in.read(got, 30);
    EXPECT_EQ(std::string(got, 30), file.substr(4, 30));
    in.seekg(27);
    EXPECT_EQ(in.get(), file[4 + 27]);  // inside the block held
    in.seekg(3);
    EXPECT_EQ(in.get(), file[4 + 3]);   // before it
    in.seekg(2, std::ios::cur);
    // The get left the position at 4, and two more make 6. The position counts from the base; in
    // the file itself it is 10.
    EXPECT_EQ(static_cast<std::uint64_t>(in.tellg()), 6u);
    // The last two of the 100 bytes, then the end: the stream's end is the file's, with the base
    // taken into account.
    in.seekg(98);
    EXPECT_EQ(in.get(), file[4 + 98]);
    EXPECT_EQ(in.get(), file[4 + 99]);
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
}

}  // namespace
