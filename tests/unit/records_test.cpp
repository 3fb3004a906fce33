// The one reader of the records (records.h), stepped as the walk steps it,
// over a source in memory that can fail where a case says: each fault as
// its code, at the step it belongs to, with no table, a version 1 and a
// version 2 one.  Then the rule each unsafe name breaks, and the check a
// damaged table fails.
#include "format/archive.hpp"
#include "format/byte_source.h"
#include "format/dos_names.hpp"
#include "format/records.h"
#include "format/stream_source.hpp"
#include "format/table_file.hpp"
#include "scratch_dir.hpp"
#include "table_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qelpak::format::TableEntry;
using qelpak::format::TableFormat;

// Bytes in memory; from `fail_at` on every read fails, as a disk's would.
struct Memory_Source : Byte_Source {
    std::string bytes;
    // Index of the next byte to hand out. One position serves read, get, position and tell, so
    // mixed calls stay in step.
    std::size_t at = 0;
    // Compared with at just where a byte is still left, so a value at or past the size of bytes
    // gives a plain end of data and no failure.
    std::size_t fail_at = std::string::npos;
    bool broken = false;  // a read has failed
};

// The operations are plain function pointers that receive the base, so the cast back is right only
// for a Byte_Source that is the base part of a Memory_Source, as open_memory sets up.
Memory_Source &memory(Byte_Source *self) { return *static_cast<Memory_Source *>(self); }

// Can be called again on the same object: it resets the operations, the position, the failure
// point and the broken flag, so nothing of an earlier use is left. The object must stay where it
// is while a reader holds its address.
void open_memory(Memory_Source &m, std::string bytes, std::size_t fail_at = std::string::npos)
{
    static_cast<Byte_Source &>(m) = Byte_Source{};  // operations it has no use for stay null
    m.bytes = std::move(bytes);
    m.at = 0;
    m.fail_at = fail_at;
    m.broken = false;
    m.next = m.end = nullptr;  // no window: every byte through get
    // Gives bytes one at a time so that a failure may fall inside a request: with 5 bytes and
    // fail_at 3, a request for 4 stores 3, sets broken and returns 3. A short count by itself thus
    // does not tell an end from a failure; the caller has to ask failed.
    m.read = [](Byte_Source *self, void *data, std::size_t size) -> std::size_t {
        Memory_Source &from = memory(self);
        std::size_t n = 0;
        for (; n < size && from.at < from.bytes.size(); ++n, ++from.at) {
            if (from.at >= from.fail_at) {
                from.broken = true;
                break;
            }
            static_cast<char *>(data)[n] = from.bytes[from.at];
        }
        return n;
    };
    // Goes through read, so a single byte shares the position and the failure point with larger
    // requests. The unsigned char keeps a 0xFF byte at 255, apart from the -1 for no byte.
    m.get = [](Byte_Source *self) -> int {
        unsigned char c;
        return memory(self).read(self, &c, 1) == 1 ? c : -1;
    };
    // Accepts an offset past the end and reports success; the next read then returns 0 bytes, as
    // at the end of data. A failure already met stays recorded.
    m.position = [](Byte_Source *self, File_Offset at) -> int {
        memory(self).at = static_cast<std::size_t>(at);
        return 0;
    };
    // Exact at each moment, since without a window no byte has been taken ahead of the reader.
    m.tell = [](Byte_Source *self) -> File_Offset { return static_cast<File_Offset>(memory(self).at); };
    // Stays set once a read has failed, until open_memory is called again.
    m.failed = [](Byte_Source *self) -> int { return memory(self).broken; };
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Lays out the archive: the directory's name, then for each file its name, a 4-byte size and the
// bare content. There is no padding and no end mark, so the next name starts right behind the
// content. For "out\a" with "alpha" the entry takes 6 + 4 + 5 = 15 bytes.
std::string archive_of(const std::string &directory, const Files &files)
{
    std::string out = qelpak::format::encode_name(directory);
    for (const auto &[name, content] : files) {
        const auto size = qelpak::format::encode_size(static_cast<std::uint32_t>(content.size()));
        out += qelpak::format::encode_name(name) + std::string(size.begin(), size.end()) + content;
    }
    return out;
}

// With none the archive starts at byte 0 of the source; with the other two it starts right behind
// the table.
enum class Table { none, v1, v2 };

// Makes one row per file in the order of the archive. The rows carry checksums and a mode but no
// name, so that order is what ties a row to its entry. The record checksum covers name and size
// together, and a change to either one shows there.
std::string table_of(Table kind, const std::string &directory, const Files &files)
{
    std::vector<TableEntry> rows;
    for (const auto &[name, content] : files)
        rows.push_back({qelpak::format::checksum_of(content), 0644,
                        qelpak::format::record_checksum(name, static_cast<std::uint32_t>(content.size()))});
    // The same rows go to both formats; a default TableFormat is version 2.
    const TableFormat format = kind == Table::v1 ? TableFormat::version_1() : TableFormat{};
    return qelpak::format::encode_entry_table(format, directory, rows, {});
}

// Where a stepped read stopped: the step, its code, the entries whose
// content was passed.
struct Stop {
    // The last step tried, which after a full walk is "end", and not a sign of failure by itself.
    std::string step;
    // The code that step returned, or -1 where step_through's own comparison of the content
    // checksum differs.
    int fault = RECORD_OK;
    // Goes up after the content has been passed and, with a table, its checksum matched. A fault
    // in the second entry therefore still shows 1.
    std::size_t entries = 0;
    // Lets a case state its whole outcome as one value: right code at the wrong step, or after the
    // wrong number of entries, is a difference too.
    bool operator==(const Stop &) const = default;
};

// Used by the test library to print both sides when two stops differ.
std::ostream &operator<<(std::ostream &os, const Stop &s)
{
    return os << s.step << ' ' << s.fault << " after " << s.entries << " entries";
}

// The walk's order: table, directory record (name, the table's record of
// it, judged), then each entry: name, judged, row, size, the table's
// record of it, content; the end.
Stop step_through(Byte_Source *source, bool table, dword data_offset)
{
    char name[QELPAK_NAME_BUFFER];
    // Shared between calls, so it may still hold the table of an earlier case. It is handed to the
    // reader just when table is set, and Records_Table then fills it before a row is taken.
    static Entry_Table stored;
    static byte scratch[16];  // the table read in several pieces
    Records r{};
    r.source = source;
    r.name = name;
    Stop stop;
    // Notes the step and its code before testing the code, so the last step tried stays in stop on
    // success as well. It returns true for a fault, which lets the || chains below end at the
    // first failing step and skip the ones after it.
    const auto failed = [&](const char *step, int fault) {
        stop.step = step;
        stop.fault = fault;
        return fault != RECORD_OK;
    };
    // The table lies at offset 0 and the archive starts at data_offset, which is therefore also
    // the limit the table must not pass.
    if (table && failed("table", Records_Table(&r, &stored, 0, data_offset, scratch, sizeof scratch)))
        return stop;
    // The comparison with the table comes before the judging, so a directory name that differs
    // from the recorded one is reported as that difference. The null directory passed to
    // Records_Judge marks the name as the directory's own and not an entry's.
    if (failed("seek", Records_Seek(&r, data_offset)) || failed("directory", Records_Name(&r)) ||
        failed("directory recorded", Records_Directory_Recorded(&r)) ||
        failed("directory judged", Records_Judge(&r, nullptr, 0)))
        return stop;
    // A copy is needed because the next Records_Name writes the entry's name into the same buffer,
    // while the entries are judged against the directory.
    const std::string directory = name;
    for (;;) {
        // RECORD_END is the regular way out here, at the boundary between two entries. For the
        // directory record above the same code counts as a fault, since an archive without one
        // holds nothing.
        const int fault = Records_Name(&r);
        if (fault == RECORD_END)
            break;
        dword checksum = 0;
        // The name is judged before a row is taken for it. The row comes before the size, because
        // a table may hold the size too, and Records_Recorded follows both, since it compares name
        // and size with the row. The 29-byte content exceeds the 16 bytes of scratch, so it is
        // passed in more than one piece.
        if (failed("name", fault) || failed("judged", Records_Judge(&r, directory.c_str(), 0)) ||
            failed("row", Records_Row(&r)) || failed("size", Records_Size(&r)) ||
            failed("recorded", Records_Recorded(&r)) ||
            failed("content", Records_Pass(&r, scratch, sizeof scratch, &checksum)))
            return stop;
        // The reader counts where it is as the source stands.
        EXPECT_EQ(Source_Tell(source), r.at);
        // The checksum gathered while passing the content is compared here, by the caller. The -1
        // is this function's own mark and not a code from the reader.
        if (table && checksum != r.row.content) {
            failed("checksum", -1);
            return stop;
        }
        ++stop.entries;
    }
    // Tells an archive that ends too early at a clean boundary: with two rows in the table and one
    // entry read, this step reports RECORD_ENTRIES_MISSING. Without a table there is nothing to
    // count against, and the same end is accepted.
    failed("end", Records_End(&r));
    return stop;
}

// One way to change the archive and the stop expected from it. The table is made from the intact
// files in each case, so a changed archive disagrees with its table.
struct Record_Case {
    const char *label;
    Table table;
    // The archive's bytes from the files, then changed as the case says.
    std::string (*archive)(const std::string &intact);
    // Step, code and number of whole entries, compared together.
    Stop expected;
    std::size_t fail_at = std::string::npos;  // into the archive
};

void PrintTo(const Record_Case &c, std::ostream *os) { *os << c.label; }

// The offsets in the cases below are counted from these names and contents, so changing a length
// here moves the cuts and failure points to other fields. The second name has an inner directory
// and its content is longer than the scratch buffer of step_through.
const Files files = {{"out\\a", "alpha"}, {"out\\b\\c", "a content of 29 bytes, or so."}};

std::string intact(const std::string &a) { return a; }

class Records_Steps : public testing::TestWithParam<Record_Case> {};

// Puts the table in front of the changed archive and walks the pair. The table's size is at once
// its limit and the offset where the archive begins.
TEST_P(Records_Steps, StopAtTheirFault)
{
    const Record_Case &c = GetParam();
    const std::string table = c.table == Table::none ? "" : table_of(c.table, "out", files);
    const std::string archive = c.archive(archive_of("out", files));
    Memory_Source m;
    // A case gives fail_at as an offset into the archive, so the table's size is added. npos has
    // to pass unchanged: adding 76 to it, say, would wrap round to 75 and make a read fail inside
    // the table.
    open_memory(m, table + archive, c.fail_at == std::string::npos ? c.fail_at : table.size() + c.fail_at);
    EXPECT_EQ(step_through(&m, c.table != Table::none, static_cast<dword>(table.size())), c.expected);
}

// The bytes of the intact archive: "out\0", then "out\a\0" at 4, its size
// at 10 and content at 14 (5 bytes), "out\b\c\0" at 19, its size at 27,
// its content at 31, 29 bytes to the end at 60.
std::string cut(const std::string &a, std::size_t at) { return a.substr(0, at); }

// The first entry's content one byte shorter, its size field to match.
std::string shortened(const std::string &a)
{
    // Byte 10 is the low byte of the little-endian size, changed from 5 to 4, and bytes 11 to 13
    // keep its zero high bytes. With "alph" in place of "alpha" the archive has 59 bytes and is
    // still well formed, so the table alone can tell the difference.
    return a.substr(0, 10) + '\4' + a.substr(11, 3) + "alph" + a.substr(19);
}

// Puts the parts of a case in order, with the failure point left out where no read fails. The
// lambdas passed as archive have to be without captures to turn into a plain function pointer.
Record_Case both(const char *label, Table table, std::string (*archive)(const std::string &), Stop stop,
                 std::size_t fail_at = std::string::npos)
{
    return {label, table, archive, stop, fail_at};
}

// The offsets pick the field that is hit. A cut at 2 falls in "out", 7 in the first entry's name,
// 12 in its size, and 40 leaves 9 of the second content's 29 bytes. A cut at 19 falls exactly
// between the entries, so it looks like a proper end unless a table counts them. Appending the
// bytes from 19 on repeats the second entry, a third one for a table of two rows. Failing reads at
// 1, 6, 11 and 40 hit the directory, name, size and content.
INSTANTIATE_TEST_SUITE_P(
    Cases, Records_Steps,
    testing::Values(
        both("intact", Table::none, intact, {"end", RECORD_OK, 2}),
        both("intact_v1", Table::v1, intact, {"end", RECORD_OK, 2}),
        both("intact_v2", Table::v2, intact, {"end", RECORD_OK, 2}),
        both("nothing_there", Table::none, [](const std::string &) { return std::string(); },
             {"directory", RECORD_END, 0}),
        both("directory_cut", Table::none, [](const std::string &a) { return cut(a, 2); },
             {"directory", RECORD_NAME_CUT, 0}),
        both("directory_too_long", Table::none,
             [](const std::string &) { return std::string(QELPAK_NAME_BUFFER, 'd'); },
             {"directory", RECORD_NAME_TOO_LONG, 0}),
        both("directory_unsafe", Table::none, [](const std::string &a) { return ".." + a.substr(3); },
             {"directory judged", RECORD_UNSAFE_NAME, 0}),
        both("directory_not_recorded", Table::v2, [](const std::string &a) { return "ouT" + a.substr(3); },
             {"directory recorded", RECORD_NOT_AS_RECORDED, 0}),
        // A version 1 table records no names; judged inside "ouT", the
        // entries are outside.
        both("directory_unrecorded_v1", Table::v1, [](const std::string &a) { return "ouT" + a.substr(3); },
             {"judged", RECORD_UNSAFE_NAME, 0}),
        both("name_cut", Table::none, [](const std::string &a) { return cut(a, 7); },
             {"name", RECORD_NAME_CUT, 0}),
        both("entries_missing", Table::v2, [](const std::string &a) { return cut(a, 19); },
             {"end", RECORD_ENTRIES_MISSING, 1}),
        both("cut_at_a_boundary_without_table", Table::none, [](const std::string &a) { return cut(a, 19); },
             {"end", RECORD_OK, 1}),
        both("size_cut", Table::v1, [](const std::string &a) { return cut(a, 12); },
             {"size", RECORD_SIZE_CUT, 0}),
        both("content_cut", Table::v2, [](const std::string &a) { return cut(a, 40); },
             {"content", RECORD_CONTENT_CUT, 1}),
        both("entry_unsafe", Table::none,
             [](const std::string &a) { return a.substr(0, 4) + "..\\a" + a.substr(9); },
             {"judged", RECORD_UNSAFE_NAME, 0}),
        both("not_in_table", Table::v2, [](const std::string &a) { return a + a.substr(19); },
             {"row", RECORD_NOT_IN_TABLE, 2}),
        both("size_not_recorded", Table::v2, shortened, {"recorded", RECORD_NOT_AS_RECORDED, 0}),
        // A version 1 table covers the content alone.
        both("size_unrecorded_v1", Table::v1, shortened, {"checksum", -1, 0}),
        both("read_fails_in_directory", Table::none, intact, {"directory", RECORD_READ_FAILED, 0}, 1),
        both("read_fails_in_name", Table::none, intact, {"name", RECORD_READ_FAILED, 0}, 6),
        both("read_fails_in_size", Table::v2, intact, {"size", RECORD_READ_FAILED, 0}, 11),
        both("read_fails_in_content", Table::none, intact, {"content", RECORD_READ_FAILED, 1}, 40)));

// Follows r.at through a record whose name does not fit. The name has 4 + 300 = 304 bytes, so the
// records start at 0, 4 and 315 and the archive ends at 325.
TEST(Records, PositionsAndReadingPastALongName)
{
    const std::string long_name = "out\\" + std::string(300, 'n');
    const std::string archive = archive_of("out", {{long_name, "xy"}, {"out\\z", ""}});
    Memory_Source m;
    open_memory(m, archive);
    char name[QELPAK_NAME_BUFFER];
    Records r{};
    r.source = &m;
    r.name = name;
    ASSERT_EQ(Records_Seek(&r, 0), RECORD_OK);
    ASSERT_EQ(Records_Name(&r), RECORD_OK);
    // The count includes the zero byte: "out" gives 4.
    EXPECT_EQ(r.name_bytes, 4u);
    ASSERT_EQ(Records_Name(&r), RECORD_NAME_TOO_LONG);
    EXPECT_EQ(r.name_bytes, static_cast<unsigned>(QELPAK_NAME_BUFFER));
    // The buffer is full to its last byte and has no zero byte at this point, so it must be read
    // with an explicit length and not as a C string.
    EXPECT_EQ(std::string(name, QELPAK_NAME_BUFFER), long_name.substr(0, QELPAK_NAME_BUFFER));
    // The layout still says where the next record begins.
    ASSERT_EQ(Records_Name_Rest(&r), RECORD_OK);
    // 4 bytes of directory record, 304 of name and 1 zero byte: the size field begins at 309.
    // Without Records_Name_Rest the size would be taken from the middle of the name.
    EXPECT_EQ(r.at, static_cast<File_Offset>(4 + long_name.size() + 1));
    ASSERT_EQ(Records_Size(&r), RECORD_OK);
    EXPECT_EQ(r.size, 2u);
    // Records_Size moves r.at past the size field and the content, 309 + 4 + 2 = 315, although the
    // content has not been passed.
    EXPECT_EQ(r.at, static_cast<File_Offset>(4 + long_name.size() + 1 + 4 + 2));
    // Brings the source to r.at, which skips the content "xy". Without this seek the next name
    // would be read from those two bytes on.
    ASSERT_EQ(Records_Seek(&r, r.at), RECORD_OK);
    ASSERT_EQ(Records_Name(&r), RECORD_OK);
    EXPECT_STREQ(name, "out\\z");
    ASSERT_EQ(Records_Size(&r), RECORD_OK);
    // No seek is needed before this call, since the content of "out\z" is empty and its size field
    // ends the archive.
    EXPECT_EQ(Records_Name(&r), RECORD_END);
    EXPECT_EQ(r.at, static_cast<File_Offset>(archive.size()));

    // Cut inside the rest of the name.
    open_memory(m, archive.substr(0, 4 + 280));
    // The archive now ends after 280 of the name's 304 bytes. The first 256 fill the buffer, so
    // the name is first too long, and the end is found among the 24 bytes that Records_Name_Rest
    // still has to read.
    ASSERT_EQ(Records_Seek(&r, 4), RECORD_OK);
    ASSERT_EQ(Records_Name(&r), RECORD_NAME_TOO_LONG);
    EXPECT_EQ(Records_Name_Rest(&r), RECORD_NAME_CUT);
}

// The same reader over the two sources of the tool's build: a C stream and
// a C++ stream buffer.
TEST(Records, OverAFileAndAStreamBuffer)
{
    // The expected stop is the same as for the intact archive in memory, so the sources may differ
    // in how they buffer but not in what the reader sees.
    const std::string archive = archive_of("out", files);
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Leaves the stream at the end of what was written. step_through seeks to offset 0 before its
    // first read, which also serves as the repositioning that C demands between writing and
    // reading one stream.
    std::fwrite(archive.data(), 1, archive.size(), file);
    File_Source from_file;
    std::istringstream in(archive);
    // Works on the buffer owned by in, so in has to outlive it.
    qelpak::format::StreamSource from_stream(*in.rdbuf());
    for (Byte_Source *source : {File_Source_Open(&from_file, file), from_stream.get()}) {
        EXPECT_EQ(step_through(source, false, 0), (Stop{"end", RECORD_OK, 2}));
        EXPECT_EQ(Source_Tell(source), static_cast<File_Offset>(archive.size()));
        // Running into the end of the archive is not a failure of the source; the two have to stay
        // apart for RECORD_END to differ from RECORD_READ_FAILED.
        EXPECT_EQ(Source_Failed(source), 0);
    }
    std::fclose(file);
}

// An entry name, the host rules it is checked under and the first rule it breaks, with NAME_SAFE
// where it breaks none.
struct Rule_Case {
    const char *name;
    Name_Rule rule;
    // 0 asks for just the rules that hold on each host: inside the directory, no empty component,
    // no control byte, no component of dots and spaces.
    unsigned rules = 0;
};

void PrintTo(const Rule_Case &c, std::ostream *os) { *os << '"' << c.name << "\" " << c.rules; }

class Entry_Rule : public testing::TestWithParam<Rule_Case> {};

// Each check names the rule it found broken, in the order the tool's words
// rely on: the whole name's (anchor, control byte anywhere), then the
// first component's.
TEST_P(Entry_Rule, IsTheOneBroken)
{
    const Rule_Case &c = GetParam();
    // The directory is "D" in each case, so a name has to start with "D\" to be inside, or with
    // "d\" where the host's rules ignore letter case.
    EXPECT_EQ(Is_Unsafe_Entry_Name("D", c.name, c.rules), c.rule);
}

// The pairs mark the borders of a rule. COM7 is a DOS device, COM0 is one under the Windows rules
// alone, and COM10 and CONX are ordinary names. A device is recognised in spite of an extension or
// a space before it, as in "Clock$ .x". The bytes C2 B2 are a superscript two in UTF-8, which
// Windows takes as a port digit; C2 B4 is an accent and passes. "D\..\x" with a control byte
// behind it reports the control byte, since the whole name is checked before its components.
INSTANTIATE_TEST_SUITE_P(
    Cases, Entry_Rule,
    testing::Values(Rule_Case{"D\\x", NAME_SAFE}, Rule_Case{"", NAME_SAFE}, Rule_Case{"E\\x", NAME_OUTSIDE},
                    Rule_Case{"\\D\\x", NAME_OUTSIDE}, Rule_Case{"D", NAME_OUTSIDE},
                    Rule_Case{"D\\", NAME_EMPTY_COMPONENT}, Rule_Case{"D\\\\x", NAME_EMPTY_COMPONENT},
                    Rule_Case{"D\\..\\x", NAME_DOTS}, Rule_Case{"D\\..\\x\x01", NAME_CONTROL},
                    Rule_Case{"D\\x\\. .", NAME_DOTS}, Rule_Case{"d\\x", NAME_OUTSIDE},
                    Rule_Case{"d\\x", NAME_SAFE, QELPAK_RULES_DOS_HOST},
                    Rule_Case{"D\\con.txt", NAME_DOS_DEVICE, QELPAK_RULES_DOS_DEVICES},
                    Rule_Case{"D\\COM7", NAME_DOS_DEVICE, QELPAK_RULES_DOS_DEVICES},
                    Rule_Case{"D\\COM0", NAME_SAFE, QELPAK_RULES_DOS_DEVICES},
                    Rule_Case{"D\\COM10", NAME_SAFE, QELPAK_RULES_DOS_DEVICES},
                    Rule_Case{"D\\CONX", NAME_SAFE, QELPAK_RULES_DOS_DEVICES},
                    Rule_Case{"D\\Clock$ .x", NAME_DOS_DEVICE, QELPAK_RULES_DOS_DEVICES},
                    Rule_Case{"D\\A B", NAME_DOS_MISREAD, QELPAK_RULES_DOS_HOST},
                    // The first component that breaks a rule names it.
                    Rule_Case{"D\\A B\\CON", NAME_DOS_MISREAD, QELPAK_RULES_DOS_HOST},
                    Rule_Case{"D\\CON\\A B", NAME_DOS_DEVICE, QELPAK_RULES_DOS_HOST},
                    Rule_Case{"D\\a:b", NAME_WINDOWS, QELPAK_RULES_WINDOWS_HOST},
                    Rule_Case{"D\\CONIN$", NAME_WINDOWS, QELPAK_RULES_WINDOWS_HOST},
                    Rule_Case{"D\\lpt\xC2\xB2.log", NAME_WINDOWS, QELPAK_RULES_WINDOWS_HOST},
                    Rule_Case{"D\\LPT\xC2\xB4", NAME_SAFE, QELPAK_RULES_WINDOWS_HOST},
                    Rule_Case{"D\\COM0", NAME_WINDOWS, QELPAK_RULES_WINDOWS_HOST},
                    Rule_Case{"D\\aux", NAME_DOS_DEVICE, QELPAK_RULES_WINDOWS_HOST}));

// The rules for a path and for the directory's own name differ from those for entries. A path may
// hold an empty component, so "a\\b" with two separators passes here, while an entry name like
// that is refused. A directory name is a single component, so a separator of either kind is
// refused.
TEST(Name_Rules, OfPathsAndDirectories)
{
    EXPECT_EQ(Is_Unsafe_Path("/x"), NAME_ABSOLUTE);
    EXPECT_EQ(Is_Unsafe_Path("c:x"), NAME_DRIVE);
    // Breaks two rules, the ".." and the control byte at the end. The control byte is reported, as
    // it is for entry names.
    EXPECT_EQ(Is_Unsafe_Path("a\\..\\b\x1b"), NAME_CONTROL);
    EXPECT_EQ(Is_Unsafe_Path("a\\ ..\\b"), NAME_DOTS);
    EXPECT_EQ(Is_Unsafe_Path("a\\\\b"), NAME_SAFE);
    EXPECT_EQ(Is_Unsafe_Directory_Name("a\\b", 0), NAME_SEPARATOR);
    EXPECT_EQ(Is_Unsafe_Directory_Name("/", 0), NAME_SEPARATOR);
    EXPECT_EQ(Is_Unsafe_Directory_Name("C:", 0), NAME_DRIVE);
    EXPECT_EQ(Is_Unsafe_Directory_Name("..", 0), NAME_DOTS);
    EXPECT_EQ(Is_Unsafe_Directory_Name("NUL", QELPAK_RULES_DOS_HOST), NAME_DOS_DEVICE);
    // Two dots do not fit the one-extension form of a DOS name, so it is reported as misread and
    // not as a device.
    EXPECT_EQ(Is_Unsafe_Directory_Name("A.B.C", QELPAK_RULES_DOS_HOST), NAME_DOS_MISREAD);
    // Windows drops a dot at the end of a name, so "app." would not keep its spelling there; "app"
    // in the next check does.
    EXPECT_EQ(Is_Unsafe_Directory_Name("app.", QELPAK_RULES_WINDOWS_HOST), NAME_WINDOWS);
    EXPECT_EQ(Is_Unsafe_Directory_Name("app", QELPAK_RULES_WINDOWS_HOST), NAME_SAFE);
}

// The tool's words for a name come from the rule the C check names, the
// rules asked in the order the words tell them: the whole name's, inside
// the directory, a device anywhere, then the rest of the host's.
TEST(Name_Words, FromTheRuleBroken)
{
    using qelpak::format::entry_name_problem;
    // One text covers two rules: "E\x" breaks NAME_OUTSIDE and "D\\x" breaks NAME_EMPTY_COMPONENT,
    // and both are told in these words.
    const std::string outside =
        "unsafe path: not inside the directory 'D' (entries are named 'D\\NAME', with no empty component)";
    EXPECT_EQ(entry_name_problem("D", "D\\..\\x\x01", 0, 0), "unsafe path: it holds a control byte (shown as '?')");
    EXPECT_EQ(entry_name_problem("D", "D\\a\\ .", 0, 0),
              "unsafe path: the component ' .' is made of dots and spaces only, which DOS reads as the directory "
              "itself or a parent");
    // An absolute name is also outside the directory, but it gets the more exact words.
    EXPECT_EQ(entry_name_problem("D", "/x", 0, 0), "unsafe path: it is absolute");
    EXPECT_EQ(entry_name_problem("D", "E\\x", 0, 0), outside);
    EXPECT_EQ(entry_name_problem("D", "D\\\\x", 0, QELPAK_RULES_DOS_HOST), outside);
    // The words differ in order from the C check: Is_Unsafe_Entry_Name reports the misread 'A B'
    // for this name because it comes first, while here a device in a later component is told
    // before it.
    EXPECT_EQ(entry_name_problem("D", "D\\A B\\CON", 0, QELPAK_RULES_DOS_HOST),
              "unsafe path: 'CON' is a DOS device name, which DOS would open in place of a file");
    EXPECT_EQ(entry_name_problem("D", "D\\A B", 0, QELPAK_RULES_DOS_HOST),
              "unsafe path: 'A B': " + qelpak::format::dos_misread("A B"));
    // Windows reads a device name in spite of its extension, so the words show both the component
    // and the part of it that is the device.
    EXPECT_EQ(entry_name_problem("D", "D\\x\\aux.c", 0, QELPAK_RULES_WINDOWS_HOST),
              "unsafe path: 'aux.c': 'aux' is a device name, which Windows would open in place of a file");
    // The Windows rules ignore letter case when they compare the directory, so "d\x" counts as
    // inside "D" and there is no problem to tell.
    EXPECT_EQ(entry_name_problem("D", "d\\x", 0, QELPAK_RULES_WINDOWS_HOST), std::nullopt);
    using qelpak::format::directory_name_problem;
    EXPECT_EQ(directory_name_problem("A\\B", 0, 0),
              "unsafe path: the directory record names one new directory, without a separator");
    EXPECT_EQ(directory_name_problem("nul.txt", 0, QELPAK_RULES_DOS_HOST),
              "unsafe path: 'nul.txt' is a DOS device name, which DOS would open in place of a file");
    EXPECT_EQ(directory_name_problem("app", 0, QELPAK_RULES_WINDOWS_HOST), std::nullopt);
}

// A target is resolved from the directory that holds the link, which is why the link's own name is
// the first argument.
TEST(Name_Words, ForALinkTarget)
{
    using qelpak::format::link_target_problem;
    // The link lies in "D\lib", so "../x" leads to "D\x", still inside. From "D\l" on the next
    // line the same target leaves "D".
    EXPECT_EQ(link_target_problem("D\\lib\\l", "../x", 0), std::nullopt);
    EXPECT_EQ(link_target_problem("D\\l", "../x", 0), "unsafe link target '../x': it leads above the directory 'D'");
    // From "D\a" this would resolve to "D\a\y", inside the directory, and is refused all the same:
    // ".." is accepted just at the front of a target.
    EXPECT_EQ(link_target_problem("D\\a\\l", "x/../y", 0),
              "unsafe link target 'x/../y': '..' after another component (a link's '..' may only come first)");
    EXPECT_EQ(link_target_problem("D\\l", "", 0), "unsafe link target: it is empty");
    EXPECT_EQ(link_target_problem("D\\l", "/etc/passwd", 0), "unsafe link target '/etc/passwd': it is absolute");
    // One byte over the limit. The text is left out of the message, unlike in the other refusals
    // of a target's path.
    EXPECT_EQ(link_target_problem("D\\l", std::string(256, 'x'), 0),
              "link target of 256 bytes, over the limit of 255");
    // The length is given because a string made from the bare literal would end at the zero byte
    // and hold just "a".
    EXPECT_EQ(link_target_problem("D\\l", std::string("a\0b", 3), 0), "link target holds a zero byte");
    EXPECT_EQ(link_target_problem("D\\l", "x\\aux.c", QELPAK_RULES_WINDOWS_HOST),
              "unsafe link target 'x\\aux.c': 'aux.c': 'aux' is a device name, which Windows would open in "
              "place of a file");
}

// The check a damaged table fails, changed from a sound version 2 table,
// and the tool's words for it, from the same reader: behind a stub image
// of 64 bytes, with the archive right behind the table.
struct Table_Case {
    const char *label;
    // Changes the finished table in place and may change its size. The checksum is left stale
    // unless the function seals the table again.
    void (*damage)(std::string &table);
    Table_Fault fault;
    const char *words;     // "" where sound; the checksum's are the test's
    // Moves the limit and not the table: 1 makes the archive start at the table's last byte, so
    // that a sound length reaches too far.
    dword limit_less = 0;  // the archive starts this much before the table's end
};

void PrintTo(const Table_Case &c, std::ostream *os) { *os << c.label; }

// Overwrites four bytes with four, so the table keeps its size and the fields behind stay where
// they are. The value is written in the same byte order as a record's size.
void put_dword(std::string &table, std::size_t at, std::uint32_t value)
{
    const auto bytes = qelpak::format::encode_size(value);
    table.replace(at, 4, bytes.data(), 4);
}

// Seals the table again: its checksum over every byte before it.
void reseal(std::string &table)
{
    // The checksum is the last 4 bytes and does not cover itself. Sealing again is needed where
    // the fault under test is found after the checksum has been verified; otherwise TABLE_CHECKSUM
    // would hide it.
    put_dword(table, table.size() - 4,
              qelpak::format::checksum_of(std::span<const char>(table.data(), table.size() - 4)));
}

// Scratch_Dir brings the test fixture and the directory dir, so the parameter comes from
// WithParamInterface, which adds no second fixture base.
class Table_Faults : public qelpak::test::Scratch_Dir, public testing::WithParamInterface<Table_Case> {};

// Reads the same damaged bytes twice: first with the C reader from memory, for the code, then with
// the tool's reader from a file, for the words. The offsets are from the table's start in the
// first and from the file's start in the second.
TEST_P(Table_Faults, NameTheCheck)
{
    const Table_Case &c = GetParam();
    std::vector<TableEntry> rows(2, TableEntry{1, 0644, 2});
    const std::vector<std::string> empty{"out\\e", "out\\f"};
    std::string table = qelpak::format::encode_entry_table(TableFormat{}, "out", rows, empty);
    // The damage counts on this size: two rows of 10 bytes, the names "out\e" and "out\f" of 6
    // bytes with their zero bytes, and 44 bytes for header and checksum.
    ASSERT_EQ(table.size(), 76u);
    c.damage(table);
    // Taken after the damage, which may have shortened or lengthened the table.
    const auto limit = static_cast<dword>(table.size()) - c.limit_less;
    Memory_Source m;
    open_memory(m, table);
    static Entry_Table stored;
    // Smaller than a row of 10 bytes, so rows and header fields are split between pieces and the
    // reader has to join them.
    byte scratch[7];
    EXPECT_EQ(Entry_Table_Read(&stored, &m, 0, limit, scratch, sizeof scratch), c.fault);

    const std::string image(64, 'I');
    const std::filesystem::path file = dir / "t.sfx";
    // The stream is a temporary and closes at the end of this statement, so the bytes are in the
    // file before it is opened for reading below.
    std::ofstream(file, std::ios::binary) << image << table << "out" << '\0';
    qelpak::format::SfxFile sfx;
    sfx.file_size = image.size() + table.size() + 4;
    sfx.image_size = image.size();
    // The limit as an offset in the file. With limit_less 1 it is 64 + 75 = 139, the byte named in
    // the words of that case.
    sfx.data_offset = static_cast<std::uint32_t>(image.size()) + limit;
    sfx.table_offset = static_cast<std::uint32_t>(image.size());
    std::string words = c.words;
    // Both sums are taken from the damaged table, so the expected words need no fixed numbers in
    // the case.
    if (c.fault == TABLE_CHECKSUM) {
        char sums[64];
        std::snprintf(sums, sizeof sums, "its checksum 0x%08x is not that of its bytes, 0x%08x",
                      Read_Dword(reinterpret_cast<const byte *>(table.data() + table.size() - 4)),
                      qelpak::format::checksum_of(std::span<const char>(table.data(), table.size() - 4)));
        words = sums;
    }
    std::ifstream in(file, std::ios::binary);
    // A sound table has no problem, which value_or turns into the empty words of its case.
    EXPECT_EQ(qelpak::format::read_entry_table(in, "'t.sfx'", sfx).problem.value_or(""), words);
}

// Faults in the header fields, up to the entry count, are changed without sealing the table again,
// and the reader names them ahead of the stale checksum. The later cases reseal, so that the count
// or the name is the one thing wrong. A table cut to 20 bytes ends at 64 + 20 = 84, one cut to 40
// at 104. Five entries would need 50 bytes of rows where 32 are left beside header and checksum.
INSTANTIATE_TEST_SUITE_P(
    Cases, Table_Faults,
    testing::Values(
        Table_Case{"sound", [](std::string &) {}, TABLE_SOUND, ""},
        Table_Case{"no_room", [](std::string &bytes) { bytes.resize(20); }, TABLE_NO_ROOM,
                   "its offset 64 lies outside the gap between the stub's image (to byte 64) and the archive "
                   "(at byte 84), or leaves no room for a table there"},
        Table_Case{"no_magic", [](std::string &bytes) { bytes[0] ^= 1; }, TABLE_NO_MAGIC,
                   "no entry table magic at its offset 64"},
        Table_Case{"version", [](std::string &bytes) { put_dword(bytes, QELPAK_TABLE_VERSION_AT, 3); },
                   TABLE_VERSION, "version 3: a newer qelpak made it; this one reads versions 1 and 2"},
        Table_Case{"version_0", [](std::string &bytes) { put_dword(bytes, QELPAK_TABLE_VERSION_AT, 0); },
                   TABLE_VERSION, "version 0, where this qelpak reads versions 1 and 2"},
        Table_Case{"header_past_the_limit", [](std::string &bytes) { bytes.resize(40); }, TABLE_VERSION,
                   "its header reaches past the archive's start at byte 104"},
        Table_Case{"no_content_column",
                   [](std::string &bytes) {
                       put_dword(bytes, QELPAK_TABLE_PRESENT_AT, QELPAK_COLUMN_MODE | QELPAK_COLUMN_RECORD);
                       // The required columns are changed too, since the content column they name
                       // is gone; otherwise the table would break the rule that required columns
                       // are present.
                       put_dword(bytes, QELPAK_TABLE_REQUIRED_AT, QELPAK_COLUMN_RECORD);
                   },
                   TABLE_COLUMNS, "its rows hold no content checksum (columns mode, record checksum)"},
        Table_Case{"required_column_absent",
                   [](std::string &bytes) { put_dword(bytes, QELPAK_TABLE_REQUIRED_AT, 0x81); }, TABLE_COLUMNS,
                   "it requires columns its rows do not hold (column 7)"},
        Table_Case{"unknown_column_required",
                   [](std::string &bytes) {
                       // 0x87 marks column 7 as present as well, so the rows do hold what is
                       // required and the remaining trouble is that the reader does not know it.
                       // In the case before, 0x81 is required while column 7 is missing from the
                       // present ones.
                       put_dword(bytes, QELPAK_TABLE_PRESENT_AT, 0x87);
                       put_dword(bytes, QELPAK_TABLE_REQUIRED_AT, 0x81);
                   },
                   TABLE_COLUMNS,
                   "a newer qelpak made it: it requires columns this qelpak does not know (column 7)"},
        Table_Case{"row_length", [](std::string &bytes) { put_dword(bytes, QELPAK_TABLE_ROW_LENGTH_AT, 9); },
                   TABLE_ROW_LENGTH,
                   "its rows of 9 bytes are shorter than the 10 bytes of its columns (content checksum, mode, "
                   "record checksum)"},
        Table_Case{"length_past_the_limit", [](std::string &) {}, TABLE_LENGTH,
                   "its length of 76 bytes reaches past the archive's start at byte 139", 1},
        Table_Case{"length_too_short", [](std::string &bytes) { put_dword(bytes, QELPAK_TABLE_LENGTH_AT, 43); },
                   TABLE_LENGTH, "its length of 43 bytes is less than a table's header and checksum"},
        Table_Case{"entry_count", [](std::string &bytes) { put_dword(bytes, QELPAK_TABLE_ENTRIES_AT, 5); },
                   TABLE_ENTRY_COUNT, "it counts 5 entries, more rows than its length of 76 bytes holds"},
        Table_Case{"directory_count",
                   [](std::string &bytes) {
                       // Two names are stored. With the checksum made right again, counting them
                       // is what finds the difference.
                       put_dword(bytes, QELPAK_TABLE_DIRECTORIES_AT, 3);
                       reseal(bytes);
                   },
                   TABLE_DIRECTORY_COUNT, "it counts 3 empty directories and holds 2 names"},
        Table_Case{"name_unended",
                   [](std::string &bytes) {
                       // The fifth byte from the end is the zero byte of "out\f", right before the
                       // 4-byte checksum. Without it the last name runs into the end of the names.
                       bytes[bytes.size() - 5] = 'x';
                       reseal(bytes);
                   },
                   TABLE_NAME_UNENDED, "the last empty directory's name has no zero byte"},
        Table_Case{"name_too_long",
                   [](std::string &bytes) {
                       // 256 bytes and a zero byte, one more than a name may have. They go in
                       // before the checksum, which makes the table 76 + 257 = 333 bytes long.
                       const std::string name = std::string(QELPAK_MAX_NAME_LENGTH + 1, 'n') + '\0';
                       bytes.insert(bytes.size() - 4, name);
                       // Length and count follow the inserted name, so the length of the name is
                       // the one rule broken.
                       put_dword(bytes, QELPAK_TABLE_LENGTH_AT, static_cast<std::uint32_t>(bytes.size()));
                       put_dword(bytes, QELPAK_TABLE_DIRECTORIES_AT, 3);
                       reseal(bytes);
                   },
                   TABLE_NAME_TOO_LONG, "an empty directory's name is over the limit of 255 bytes"},
        Table_Case{"checksum", [](std::string &bytes) { bytes[bytes.size() - 1] ^= 1; }, TABLE_CHECKSUM, ""}),
    [](const auto &p) { return std::string(p.param.label); });

using namespace qelpak::test::tables;

// Covers the ends of the time fields: seconds below zero, and 999999999, the largest count of
// nanoseconds accepted. A size of ~0 stands for the length of the content, as the size check in
// the test below shows.
const std::vector<Row> linked_rows = {
    {"out\\a", "alpha", ~0ull, -86400, 999999999},
    {"out\\b", "out\\a", ~0ull, 1700000000, 0, 1},
    {"out\\l", "a", ~0ull, 1, 2, QELPAK_LINK_SYMBOLIC},
};
// The directory itself comes first, then the empty one. Each takes 12 bytes of time and its name
// with a zero byte, 16 and 18 bytes here.
const std::vector<Timed> linked_directories = {{1700000000, 1, "out"}, {-1, 999999999, "out\\e"}};

TEST(Table_Columns, SizesTimesLinksAndTheSectionAreRead)
{
    std::vector<Row> rows = linked_rows;
    rows[0].size = 0x100000005ull;  // past 4 GiB: its low bits are the field, 5
    // The size column is made required because a size over 4 GiB is refused otherwise, with
    // TABLE_SIZE_UNREQUIRED. The section follows the table directly, and the limit given to the
    // reader lies behind both.
    const std::string bytes = columns_table(all_columns, link_required | QELPAK_COLUMN_SIZE, rows, {"out\\e"}) +
                              directory_section(QELPAK_RUN_CHECK_FIRST, linked_directories);
    Memory_Source m;
    open_memory(m, bytes);
    static Entry_Table table;
    byte scratch[5];  // table and section read in several pieces
    ASSERT_EQ(Entry_Table_Read(&table, &m, 0, static_cast<dword>(bytes.size()), scratch, sizeof scratch),
              TABLE_SOUND);
    // The table lies at offset 0, so its length is also where its section starts.
    EXPECT_EQ(table.section_at, table.length);
    EXPECT_EQ(table.run_flags, QELPAK_RUN_CHECK_FIRST);
    EXPECT_EQ(table.section_count, 2u);
    // The second pass shows that Entry_Table_Rewind leads back to the first row and that the same
    // values come again, after the rows had been read to their end.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        for (const Row &expected : rows) {
            Entry_Row row;
            ASSERT_EQ(Entry_Table_Next_Row(&table, &m, &row), 1);
            EXPECT_EQ(row.size, expected.size == ~0ull ? expected.content.size() : expected.size);
            EXPECT_TRUE(row.timed);
            EXPECT_EQ(row.time.seconds, expected.seconds);
            EXPECT_EQ(row.time.nanoseconds, expected.nanoseconds);
            EXPECT_EQ(row.link, expected.link);
            EXPECT_EQ(row.mode, 0644u);
        }
        Entry_Row past;
        // 0 means no more rows. It is reached without an error, so a caller can loop on the return
        // value.
        EXPECT_EQ(Entry_Table_Next_Row(&table, &m, &past), 0);
        Entry_Table_Rewind(&table);
    }

    char name[QELPAK_NAME_BUFFER];
    Records r{};
    r.source = &m;
    r.name = name;
    // Set by hand because the table was read with Entry_Table_Read and not through Records_Table.
    // Records_Seek_Section needs it to find the section.
    r.table = &table;
    // Must come before the first directory is asked for: the source was last used to read rows,
    // and those lie in front of the section.
    ASSERT_EQ(Records_Seek_Section(&r), RECORD_OK);
    for (const Timed &expected : linked_directories) {
        Entry_Time time{};
        ASSERT_EQ(Records_Section_Directory(&r, &time), RECORD_OK);
        EXPECT_EQ(time.seconds, expected.seconds);
        EXPECT_EQ(time.nanoseconds, expected.nanoseconds);
        EXPECT_EQ(std::string(name), expected.name);
    }
    // Where the table is read from the end of its section on.
    EXPECT_EQ(static_cast<std::size_t>(r.at), bytes.size() - 4);
}

// A table without the time column has no section; one without sizes or
// links reads them as absent.
TEST(Table_Columns, AbsentColumnsReadAsNone)
{
    const std::string bytes = columns_table(QELPAK_CREATE_COLUMNS, QELPAK_CREATE_REQUIRED, {{"out\\a", "alpha"}});
    Memory_Source m;
    open_memory(m, bytes + "out");  // the archive right behind: no section is looked for
    static Entry_Table table;
    byte scratch[64];
    ASSERT_EQ(Entry_Table_Read(&table, &m, 0, static_cast<dword>(bytes.size()), scratch, sizeof scratch),
              TABLE_SOUND);
    EXPECT_EQ(table.section_count, 0u);
    EXPECT_EQ(table.run_flags, 0u);
    Entry_Row row;
    ASSERT_EQ(Entry_Table_Next_Row(&table, &m, &row), 1);
    // The content has 5 bytes, but the row says 0 when there is no size column. A caller has to
    // look at the columns before it trusts this number, and take the size field of the record
    // otherwise.
    EXPECT_EQ(row.size, 0u);
    EXPECT_FALSE(row.timed);
    EXPECT_EQ(row.link, QELPAK_LINK_NONE);
}

// Each check of the new columns and the section, from a sound table with
// links and times, and the tool's words for it.
struct Section_Case {
    const char *label;
    // Receives the parts before the table is built from them. Changed rows and required columns
    // are therefore sealed into a table with a sound checksum, while a change to the section has
    // to seal it again where the checksum matters.
    void (*damage)(std::vector<Row> &rows, dword &required, std::string &section);
    Table_Fault fault;
    // Null for the damaged checksum, whose words hold sums that the test works out itself; empty
    // where no problem is expected.
    const char *words;
    int limit_less = 0;  // the archive starts this much before the section's end
};

void PrintTo(const Section_Case &c, std::ostream *os) { *os << c.label; }

class Section_Faults : public qelpak::test::Scratch_Dir, public testing::WithParamInterface<Section_Case> {};

// Checks the code and the words as Table_Faults does, with the section as part of what lies before
// the archive.
TEST_P(Section_Faults, NameTheCheck)
{
    const Section_Case &c = GetParam();
    std::vector<Row> rows = linked_rows;
    dword required = link_required;
    std::string section = directory_section(0, linked_directories);
    // Has to run before columns_table, or the changes to rows and required would not reach the
    // table.
    c.damage(rows, required, section);
    const std::string table = columns_table(all_columns, required, rows, {"out\\e"});
    const std::string bytes = table + section;
    // The limit is the end of the section and not of the table, as the section also lies in front
    // of the archive.
    const auto limit = static_cast<dword>(bytes.size() - static_cast<std::size_t>(c.limit_less));
    Memory_Source m;
    open_memory(m, bytes);
    static Entry_Table stored;
    byte scratch[7];
    EXPECT_EQ(Entry_Table_Read(&stored, &m, 0, limit, scratch, sizeof scratch), c.fault);

    const std::string image(64, 'I');
    const std::filesystem::path file = dir / "t.sfx";
    // The zero byte before "out" is the lead byte that an archive has when its table requires the
    // link column. With the 4 bytes of the name it makes the 5 added to file_size below.
    std::ofstream(file, std::ios::binary) << image << bytes << '\0' << "out" << '\0';
    qelpak::format::SfxFile sfx;
    sfx.file_size = image.size() + bytes.size() + 5;
    sfx.image_size = image.size();
    sfx.data_offset = static_cast<std::uint32_t>(image.size()) + limit;
    sfx.table_offset = static_cast<std::uint32_t>(image.size());
    std::string words = c.words ? c.words : "";
    if (!c.words) {
        char sums[96];
        std::snprintf(sums, sizeof sums, "its directory section's checksum 0x%08x is not that of its bytes, 0x%08x",
                      Read_Dword(reinterpret_cast<const byte *>(section.data() + section.size() - 4)),
                      qelpak::format::checksum_of(std::span<const char>(section.data(), section.size() - 4)));
        words = sums;
    }
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(qelpak::format::read_entry_table(in, "'t.sfx'", sfx).problem.value_or(""), words);
}

// The section's bytes from `at` on replaced by `with`, sealed again.
void patch(std::string &section, std::size_t at, const std::string &with)
{
    // Replaces as many bytes as it is given, so the length stays. The old checksum is cut off
    // before sealing, since it must not be counted into the new one.
    section.replace(at, with.size(), with);
    section = sealed(section.substr(0, section.size() - 4));
}

// The offsets in the words come from the sizes. The table has 44 bytes of header and checksum, 3
// rows of 34 and the 6 bytes of "out\e", 152 in all, so the section starts at 64 + 152 = 216. The
// section has 28 bytes of header and checksum and 34 for its two directories, 62 in all. With the
// limit one byte lower the archive starts at 216 + 62 - 1 = 277.
INSTANTIATE_TEST_SUITE_P(
    Cases, Section_Faults,
    testing::Values(
        Section_Case{"sound", [](std::vector<Row> &, dword &, std::string &) {}, TABLE_SOUND, ""},
        Section_Case{"row_nanoseconds",
                     [](std::vector<Row> &rows, dword &, std::string &) { rows[1].nanoseconds = QELPAK_NANOSECONDS; },
                     TABLE_NANOSECONDS, "the time of entry 2 has nanoseconds of 10^9 or more"},
        Section_Case{"big_size_not_required",
                     [](std::vector<Row> &rows, dword &, std::string &) { rows[0].size = 0x100000005ull; },
                     TABLE_SIZE_UNREQUIRED,
                     "entry 1 is over 4 GiB and the size column is not required, so a reader that skips it "
                     "reads another size"},
        Section_Case{"link_column_not_required",
                     [](std::vector<Row> &, dword &required, std::string &) { required &= ~QELPAK_COLUMN_LINK; },
                     TABLE_COLUMNS,
                     "its rows hold links and do not require the link column, which a reader that skips it "
                     "would make into files"},
        Section_Case{"no_section",
                     [](std::vector<Row> &, dword &, std::string &section) { section.clear(); },
                     TABLE_NO_SECTION,
                     "its time column asks for a directory section behind it at byte 216, where there is no "
                     "room for one before the archive"},
        Section_Case{"section_magic", [](std::vector<Row> &, dword &, std::string &section) { section[7] = 'X'; },
                     TABLE_SECTION_MAGIC,
                     "no directory section magic behind it at byte 216, where its time column asks for one"},
        Section_Case{"section_version",
                     [](std::vector<Row> &, dword &, std::string &section) {
                         patch(section, QELPAK_SECTION_VERSION_AT, little(2, 4));
                     },
                     TABLE_SECTION_VERSION,
                     "its directory section is of version 2, where this qelpak reads version 1"},
        Section_Case{"section_length_short",
                     [](std::vector<Row> &, dword &, std::string &section) {
                         // One below the 28 bytes that header and checksum take.
                         patch(section, QELPAK_SECTION_LENGTH_AT, little(27, 4));
                     },
                     TABLE_SECTION_LENGTH,
                     "its directory section's length of 27 bytes is less than a section's header and checksum"},
        Section_Case{"section_past_the_limit", [](std::vector<Row> &, dword &, std::string &) {},
                     TABLE_SECTION_LENGTH,
                     "its directory section's length of 62 bytes reaches past the archive's start at byte 277", 1},
        Section_Case{"unknown_run_flag",
                     [](std::vector<Row> &, dword &, std::string &section) {
                         // A known flag is set along with the unknown one, and the words name just
                         // the unknown bit.
                         patch(section, QELPAK_SECTION_FLAGS_AT, little(QELPAK_RUN_CHECK_FIRST | 0x4, 4));
                     },
                     TABLE_RUN_FLAGS,
                     "a newer qelpak made it: its directory section sets run flags this qelpak does not know "
                     "(0x00000004)"},
        Section_Case{"directory_nanoseconds",
                     [](std::vector<Row> &, dword &, std::string &section) {
                         // Built anew and not patched, so its length, count and checksum are right
                         // and the nanoseconds, one past the largest accepted value, are the
                         // single fault.
                         section = directory_section(0, {{0, 0, "out"}, {0, QELPAK_NANOSECONDS, "out\\e"}});
                     },
                     TABLE_NANOSECONDS, "a time of its directory section has nanoseconds of 10^9 or more"},
        Section_Case{"directory_name_too_long",
                     [](std::vector<Row> &, dword &, std::string &section) {
                         // 4 + 252 = 256 bytes, one over the limit.
                         section = directory_section(0, {{0, 0, "out\\" + std::string(252, 'n')}});
                     },
                     TABLE_SECTION_NAME, "a name in its directory section is over the limit of 255 bytes"},
        Section_Case{"directory_count",
                     [](std::vector<Row> &, dword &, std::string &section) {
                         patch(section, QELPAK_SECTION_COUNT_AT, little(3, 4));
                     },
                     TABLE_SECTION_COUNT, "its directory section counts 3 directories and holds 2 whole ones"},
        Section_Case{"directory_cut_in_its_time",
                     [](std::vector<Row> &, dword &, std::string &section) {
                         section = directory_section(0, linked_directories);
                         // Takes out the 8 bytes before the checksum: 6 of "out\e" with its zero
                         // byte and the last 2 of the time in front of it. The second directory
                         // then breaks off inside its time.
                         section.erase(section.size() - 4 - 8, 8);  // "out\e" and its time's end
                         // The length is brought down from 62 to 54 to match, so that the section
                         // passes the length check and the count of whole directories is what
                         // fails.
                         patch(section, QELPAK_SECTION_LENGTH_AT, little(section.size(), 4));
                     },
                     TABLE_SECTION_COUNT, "its directory section counts 2 directories and holds 1 whole ones"},
        Section_Case{"section_checksum",
                     [](std::vector<Row> &, dword &, std::string &section) { section.back() ^= 1; },
                     TABLE_SECTION_CHECKSUM, nullptr}),
    [](const auto &p) { return std::string(p.param.label); });

// The records of an archive whose table has the size and link columns:
// the lead byte in front, sizes from the column, links' text read whole.
TEST(Records, BehindTheLeadByteWithSizesAndLinks)
{
    // One entry for each thing a link's text can do: a plain file, a link with the text "out\a", a
    // symbolic link leading out, one with a zero byte in its text, and one whose text will not
    // match its row.
    std::vector<Row> rows = {{"out\\a", "alpha"},
                             {"out\\b", "out\\a", ~0ull, 0, 0, 1},
                             {"out\\l", "../x", ~0ull, 0, 0, QELPAK_LINK_SYMBOLIC},
                             {"out\\m", std::string("a\0b", 3), ~0ull, 0, 0, QELPAK_LINK_SYMBOLIC},
                             {"out\\n", "bad", ~0ull, 0, 0, QELPAK_LINK_SYMBOLIC}};
    // The link column is required, and that is what puts the lead byte in front of the archive.
    const std::string table = columns_table(all_columns, link_required, rows) +
                              directory_section(0, {{0, 0, "out"}});
    // Same names and sizes as the rows, with "bat" for "bad" in the last entry, so that entry
    // differs from its row in the content checksum alone.
    std::string archive = std::string(1, '\0') + archive_of("out", {{"out\\a", "alpha"},
                                                                    {"out\\b", "out\\a"},
                                                                    {"out\\l", "../x"},
                                                                    {"out\\m", std::string("a\0b", 3)},
                                                                    {"out\\n", "bat"}});
    Memory_Source m;
    open_memory(m, table + archive);
    static Entry_Table stored;
    byte scratch[64];
    char name[QELPAK_NAME_BUFFER];
    char text[QELPAK_NAME_BUFFER];
    Records r{};
    r.source = &m;
    r.name = name;
    const auto data_offset = static_cast<dword>(table.size());
    ASSERT_EQ(Records_Table(&r, &stored, 0, data_offset, scratch, sizeof scratch), RECORD_OK);
    ASSERT_TRUE(Records_Lead(&stored));
    ASSERT_EQ(Records_Seek(&r, data_offset), RECORD_OK);
    // Has to come between the seek and the first name: data_offset points at the lead byte, and
    // Records_Name would take that zero byte for an empty name.
    ASSERT_EQ(Records_Skip_Lead(&r), RECORD_OK);
    ASSERT_EQ(Records_Name(&r), RECORD_OK);
    EXPECT_EQ(std::string(name), "out");
    // Each entry: row, size, recorded; the text of the links.
    const auto next = [&] {
        // Leaves the source at the start of the content. The caller must then pass it or read it
        // as a link before the next call, or the next name would be read from content.
        EXPECT_EQ(Records_Name(&r), RECORD_OK);
        EXPECT_EQ(Records_Row(&r), RECORD_OK);
        EXPECT_EQ(Records_Size(&r), RECORD_OK);
        EXPECT_EQ(Records_Recorded(&r), RECORD_OK) << name;
    };
    next();
    EXPECT_EQ(r.size, 5u);
    // A null checksum is allowed where the caller has no use for it. The text buffer is only a
    // place to read into here.
    EXPECT_EQ(Records_Pass(&r, reinterpret_cast<byte *>(text), sizeof text, nullptr), RECORD_OK);
    next();
    ASSERT_EQ(Records_Link(&r, text), RECORD_OK);
    EXPECT_EQ(std::string(text), "out\\a");
    next();
    ASSERT_EQ(Records_Link(&r, text), RECORD_OK);
    EXPECT_EQ(std::string(text), "../x");
    // Reading the text succeeds and judging it is a separate step. The link lies directly in
    // "out", so "../x" leads above it; r.rule says which rule was broken.
    EXPECT_EQ(Records_Judge_Link(&r, text, 0), RECORD_UNSAFE_NAME);
    EXPECT_EQ(r.rule, NAME_LINK_ABOVE);
    next();
    // Refused while reading, before any judging: text is handed on as a C string, which would end
    // at the zero byte and show just "a".
    EXPECT_EQ(Records_Link(&r, text), RECORD_UNSAFE_NAME);
    EXPECT_EQ(r.rule, NAME_LINK_ZERO);
    next();  // "bat" where "bad" was recorded: the record checks the size alone
    EXPECT_EQ(Records_Link(&r, text), RECORD_CONTENT_MISMATCH);
    // The refused links still used up their rows and their content, so the archive ends where the
    // table says it should.
    EXPECT_EQ(Records_End(&r), RECORD_OK);
}

// Where the size column and the size field disagree, and a link's text
// is longer than a link may be.
TEST(Records, SizeColumnAgainstTheField)
{
    struct Case {
        // The size in the row, next to a content whose own length goes into the record's size
        // field.
        std::uint64_t column;
        std::string content;
        std::uint32_t link;
        int recorded;
        // 0 means the entry is not a link and Records_Link is not called for it.
        int link_fault;
    } cases[] = {
        {6, "alpha", QELPAK_LINK_NONE, RECORD_NOT_AS_RECORDED, 0},
        {0x100000005ull, "alpha", QELPAK_LINK_NONE, RECORD_OK, 0},
        {256, std::string(256, 'x'), QELPAK_LINK_SYMBOLIC, RECORD_OK, RECORD_UNSAFE_NAME},
    };
    // A column of 6 against a field of 5 is a difference. 0x100000005 agrees with 5, since the
    // field holds the low 32 bits of the size. In the last case column and field agree at 256, and
    // the size is too long for a link alone.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.column);
        const std::string table =
            columns_table(all_columns, link_required | QELPAK_COLUMN_SIZE, {{"out\\a", c.content, c.column, 0, 0, c.link}}) +
            directory_section(0, {});
        Memory_Source m;
        // The lead byte is there because the table requires the size and link columns.
        open_memory(m, table + '\0' + archive_of("out", {{"out\\a", c.content}}));
        static Entry_Table stored;
        byte scratch[64];
        char name[QELPAK_NAME_BUFFER];
        char text[QELPAK_NAME_BUFFER];
        Records r{};
        r.source = &m;
        r.name = name;
        ASSERT_EQ(Records_Table(&r, &stored, 0, static_cast<dword>(table.size()), scratch, sizeof scratch), RECORD_OK);
        ASSERT_EQ(Records_Seek(&r, static_cast<File_Offset>(table.size())), RECORD_OK);
        ASSERT_EQ(Records_Skip_Lead(&r), RECORD_OK);
        // The first call reads the directory record, the second the entry.
        ASSERT_EQ(Records_Name(&r), RECORD_OK);
        ASSERT_EQ(Records_Name(&r), RECORD_OK);
        ASSERT_EQ(Records_Row(&r), RECORD_OK);
        ASSERT_EQ(Records_Size(&r), RECORD_OK);
        // With a size column r.size is the full size from the row, and r.size_field keeps what the
        // archive itself says, so the two can be compared.
        EXPECT_EQ(r.size, c.column);
        EXPECT_EQ(r.size_field, c.content.size());
        EXPECT_EQ(Records_Recorded(&r), c.recorded);
        if (c.link_fault) {
            EXPECT_EQ(Records_Link(&r, text), c.link_fault);
            // The rule tells this apart from the other causes of RECORD_UNSAFE_NAME: the text of
            // 256 bytes is one over the limit, and it would leave no room for a zero byte in the
            // buffer.
            EXPECT_EQ(r.rule, NAME_LINK_TOO_LONG);
        }
    }
}

// The lead byte where the table asks for it, and the byte found there.
TEST(Records, LeadByte)
{
    // An archive without a table has no lead byte.
    EXPECT_FALSE(Records_Lead(nullptr));
    Entry_Table table{};
    // The comma expression sets the field and passes the table in one go. The present columns stay
    // 0 throughout, so the answer rests on the required ones. Requiring the time column does not
    // ask for a lead byte.
    for (const dword required : {QELPAK_CREATE_REQUIRED, QELPAK_CREATE_REQUIRED | QELPAK_COLUMN_TIME})
        EXPECT_FALSE(Records_Lead((table.required = required, &table))) << required;
    // Each of these columns is enough by itself.
    for (const dword column : {QELPAK_COLUMN_OFFSET, QELPAK_COLUMN_SIZE, QELPAK_COLUMN_LINK})
        EXPECT_TRUE(Records_Lead((table.required = QELPAK_CREATE_REQUIRED | column, &table))) << column;
    char name[QELPAK_NAME_BUFFER];
    // A byte other than zero is told apart from no byte at all: the "o" might be the start of a
    // name, while the empty archive just ends.
    for (const auto &[bytes, fault] : std::vector<std::pair<std::string, int>>{
             {std::string(1, '\0'), RECORD_OK}, {"o", RECORD_NO_LEAD}, {"", RECORD_END}}) {
        Memory_Source m;
        open_memory(m, bytes);
        Records r{};
        r.source = &m;
        r.name = name;
        EXPECT_EQ(Records_Skip_Lead(&r), fault);
    }
}

}  // namespace
