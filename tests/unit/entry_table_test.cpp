// The two readers of the entry table, the stubs' (entry_table.h) and the
// tool's (table_file.hpp), on one table of cases: each takes the same
// tables as sound and refuses the same ones, and reads the same rows.
#include "format/archive.hpp"
#include "format/entry_table.h"
#include "format/table_file.hpp"
#include "scratch_dir.hpp"

#include <cstdio>
#include <fstream>
#include <memory>

namespace {

using qelpak::format::TableEntry;
using qelpak::format::TableFormat;

// The archive the tables are made for, as stored.
const std::vector<std::pair<std::string, std::string>> entries = {
    {"out\\a", "alpha"}, {"out\\bin\\b", "bravo!"}, {"out\\c", ""}};

// Builds the rows the table is encoded from and later checked against, one for each entry in
// archive order. The record checksum covers an entry's name and size, the other checksum its
// content. The array of modes is indexed with the entries, so an entry added there needs a mode
// here too.
std::vector<TableEntry> rows()
{
    const std::uint16_t modes[] = {0644, 0755, QELPAK_MODE_ABSENT};
    std::vector<TableEntry> result;
    for (std::size_t k = 0; k < entries.size(); ++k)
        result.push_back({qelpak::format::checksum_of(entries[k].second), modes[k],
                          qelpak::format::record_checksum(entries[k].first,
                                                          static_cast<std::uint32_t>(entries[k].second.size()))});
    return result;
}

// One table format and the verdict expected on it. A case without a third value keeps the empty
// string, which stands for a table both readers accept.
struct Reader_Case {
    const char *label;
    TableFormat format;
    // Why the tool refuses it; empty where both readers take it.
    std::string refused = "";
};

void PrintTo(const Reader_Case &c, std::ostream *os) { *os << c.label; }

class Both_Readers : public qelpak::test::Scratch_Dir,
                     public ::testing::WithParamInterface<Reader_Case> {};

TEST_P(Both_Readers, Agree)
{
    const Reader_Case &c = GetParam();
    // A non-empty image puts the table at offset 64, so a reader that took offsets from the
    // table's own start would fail here.
    const std::string image(64, 'I');
    const std::vector<std::string> empty{"out\\empty"};
    const std::string table = qelpak::format::encode_entry_table(c.format, "out", rows(), empty);
    // The archive behind the table is just its directory record, 4 bytes with the zero. The
    // entries are not stored in the file; the test hands their names and sizes to the matching
    // calls itself.
    const std::string archive = "out" + std::string(1, '\0');
    const std::filesystem::path file = dir / "t.sfx";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before either reader opens it.
    std::ofstream(file, std::ios::binary) << image << table << archive;

    // The image holds no offset marker to read, so the offsets are filled in by hand: the table
    // runs from table_offset up to data_offset.
    qelpak::format::SfxFile sfx;
    sfx.file_size = image.size() + table.size() + archive.size();
    sfx.image_size = image.size();
    sfx.data_offset = static_cast<std::uint32_t>(image.size() + table.size());
    sfx.table_offset = static_cast<std::uint32_t>(image.size());
    std::ifstream tool_in(file, std::ios::binary);
    const qelpak::format::EntryTableInfo tool = qelpak::format::read_entry_table(tool_in, "'t.sfx'", sfx);

    FILE *in = std::fopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // Static storage outlives the test, so a later case in the same process opens its table over
    // what the previous one left here.
    static Entry_Table stub;
    byte scratch[64];  // smaller than the table: read in several pieces
    const int opened = Entry_Table_Open(&stub, in, sfx.table_offset, sfx.data_offset, scratch, sizeof scratch);

    // A refused table still counts as present: the tool reports it through its problem, not as a
    // file without a table.
    ASSERT_TRUE(tool.present);
    EXPECT_EQ(tool.problem.value_or(""), c.refused);
    // The stub's reader gives a number and no text, so the two are compared on the verdict alone:
    // 0 from it must go with an empty reason.
    EXPECT_EQ(opened == 0, c.refused.empty()) << "the stub's reader disagrees with the tool's";
    if (!c.refused.empty()) {
        std::fclose(in);
        return;
    }
    EXPECT_EQ(stub.row_length, tool.row_length);
    EXPECT_EQ(stub.columns, tool.columns);
    EXPECT_EQ(Entry_Table_Directories(&stub), tool.directories_at());
    // The length counts the terminating zero: three letters and one byte more.
    EXPECT_EQ(Entry_Table_Directory_Matches(&stub, "out", 4), 1);
    // A version 1 table is expected to accept even a directory name it was not made for; the other
    // formats must notice the one changed letter.
    EXPECT_EQ(Entry_Table_Directory_Matches(&stub, "ouT", 4), c.format.version == QELPAK_TABLE_V1_VERSION);

    // The tool's rows own a second stream on the file, so the two readers advance in turn without
    // moving each other's position.
    qelpak::format::EntryTableRows tool_rows(std::make_unique<std::ifstream>(file, std::ios::binary), tool);
    const std::vector<TableEntry> expected = rows();
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(k);
        Entry_Row row;
        ASSERT_EQ(Entry_Table_Next(&stub, in, &row), 1);
        const auto tool_row = tool_rows.next();
        ASSERT_TRUE(tool_row);
        // What a row can tell depends on the columns the format holds. Without the mode column
        // both readers give the absent mode, and without the record column the tool gives 0.
        const bool modes = (c.format.columns & QELPAK_COLUMN_MODE) != 0;
        const bool records = (c.format.columns & QELPAK_COLUMN_RECORD) != 0;
        EXPECT_EQ(row.content, expected[k].checksum);
        EXPECT_EQ(tool_row->checksum, expected[k].checksum);
        EXPECT_EQ(row.mode, modes ? expected[k].mode : QELPAK_MODE_ABSENT);
        EXPECT_EQ(tool_row->mode, row.mode);
        EXPECT_EQ(tool_row->record, records ? expected[k].record : 0u);
        const auto &[name, content] = entries[k];
        const auto size = static_cast<dword>(content.size());
        const auto bytes = static_cast<unsigned>(name.size() + 1);
        EXPECT_EQ(Entry_Table_Entry_Matches(&stub, &row, name.c_str(), bytes, size), 1);
        // Another size, or one bit of the name: caught where records are kept.
        EXPECT_EQ(Entry_Table_Entry_Matches(&stub, &row, name.c_str(), bytes, size + 1), !records);
        std::string flipped = name;
        // Turns the 'u' of "out" into 't'. The length stays the same, so the name's bytes are all
        // that differ.
        flipped[1] ^= 1;
        EXPECT_EQ(Entry_Table_Entry_Matches(&stub, &row, flipped.c_str(), bytes, size), !records);
    }
    Entry_Row past;
    // The rows end after the entries, although the table was also made with an empty directory:
    // that one must not come out as another row.
    EXPECT_EQ(Entry_Table_Next(&stub, in, &past), 0);
    EXPECT_FALSE(tool_rows.next());
    std::fclose(in);
}

constexpr std::uint32_t known = QELPAK_CREATE_COLUMNS;
constexpr std::uint32_t required = QELPAK_CREATE_REQUIRED;

// The values are version, columns, required columns and row length. The known columns take 10
// bytes, so rows of 14 leave 4 for the unknown column, rows of 32 leave 22 to skip, and rows of 9
// are one short. Bit 0x80 is column 7: as an optional column it is skipped, as a required one it
// refuses the table.
INSTANTIATE_TEST_SUITE_P(
    Cases, Both_Readers,
    testing::Values(
        Reader_Case{"create", {}},
        Reader_Case{"attach", TableFormat::for_attach(QELPAK_EXTENSION_VERSION)},
        Reader_Case{"version_1", TableFormat::version_1()},
        Reader_Case{"unknown_optional_column_skipped", {QELPAK_TABLE_VERSION, known | 0x80u, required, 14}},
        Reader_Case{"longer_rows_skipped", {QELPAK_TABLE_VERSION, known, required, 32}},
        Reader_Case{"unknown_required_column",
                    {QELPAK_TABLE_VERSION, known | 0x80u, required | 0x80u, 14},
                    "a newer qelpak made it: it requires columns this qelpak does not know (column 7)"},
        Reader_Case{"required_column_not_present",
                    {QELPAK_TABLE_VERSION, QELPAK_V1_COLUMNS, required, 6},
                    "it requires columns its rows do not hold (record checksum)"},
        Reader_Case{"row_shorter_than_its_columns",
                    {QELPAK_TABLE_VERSION, known, required, 9},
                    "its rows of 9 bytes are shorter than the 10 bytes of its columns (content checksum, "
                    "mode, record checksum)"},
        Reader_Case{"row_over_the_limit",
                    {QELPAK_TABLE_VERSION, known, required, QELPAK_TABLE_MAX_ROW_LENGTH + 1},
                    "its rows of 257 bytes are over the limit of 256"},
        Reader_Case{"no_content_checksum",
                    {QELPAK_TABLE_VERSION, QELPAK_COLUMN_MODE | QELPAK_COLUMN_RECORD, QELPAK_COLUMN_RECORD, 6},
                    "its rows hold no content checksum (columns mode, record checksum)"},
        Reader_Case{"later_version",
                    {3, known, required, 0},
                    "version 3: a newer qelpak made it; this one reads versions 1 and 2"}),
    [](const auto &p) { return std::string(p.param.label); });

}  // namespace
