// The entry table of a located self-extracting file, as the tool reads it:
// whether it holds together and, where it does not, why; its rows and the
// names of its empty directories, streamed.  Read by the stubs' own reader
// (entry_table.h), whose faults it tells in words.
#pragma once

#include "sfx_file.hpp"

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct Entry_Table;

namespace qelpak::format {

class StreamSource;

struct EntryTableInfo {
    bool present = false;  // the stub points at a table
    // Why the table does not hold together; nullopt when it does.
    std::optional<std::string> problem;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t version = 0;
    std::uint32_t entry_count = 0;
    std::uint32_t directory_count = 0;
    // A version 1 table's are fixed: rows of 8 bytes, the content's
    // checksum and the mode (and a reserved word), both required.
    std::uint32_t row_length = 0;
    std::uint32_t columns = 0;   // present
    std::uint32_t required = 0;
    std::uint32_t directory_checksum = 0;  // version 2
    // The directory section behind a table with the time column: where it
    // lies, its run flags (QELPAK_RUN_*) and how many directories it
    // times.  Not present without the column; where it is damaged,
    // `problem` says so and the table is not sound.
    struct Section {
        bool present = false;
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        std::uint32_t flags = 0;
        std::uint32_t count = 0;
        std::uint64_t end() const { return offset + length; }
    } section;
    // The file's stub reads tables of version 1 only (its record extension
    // is of version 1) and this one is of another: the run refuses it
    // before it makes anything.  `problem` says so.
    bool beyond_the_stub = false;
    bool sound() const { return present && !problem; }
    bool covers_records() const { return (columns & QELPAK_COLUMN_RECORD) != 0; }
    // Whether a run reads every content once before it makes anything.
    bool check_first() const { return sound() && section.present && (section.flags & QELPAK_RUN_CHECK_FIRST); }
    // Whether a stored archive begins with the lead byte: the table
    // requires a column that a reader of records alone gets wrong (the
    // record offset aside, which only a compressed file's table has
    // meaning for).  Only a sound table says.
    bool requires_lead() const
    {
        return sound() && (required & QELPAK_LEAD_COLUMNS & ~QELPAK_COLUMN_OFFSET) != 0;
    }
    std::uint64_t end() const { return std::uint64_t{offset} + length; }
    // Where what follows the table in the gap begins: the section's end
    // where it has one.
    std::uint64_t end_of_section() const { return section.present ? section.end() : end(); }
    std::uint32_t header_size() const
    {
        return version == QELPAK_TABLE_V1_VERSION ? QELPAK_TABLE_V1_HEADER_SIZE : QELPAK_TABLE_HEADER_SIZE;
    }
    std::uint64_t rows_at() const { return std::uint64_t{offset} + header_size(); }
    // Where the empty directories' names begin.
    std::uint64_t directories_at() const
    {
        return rows_at() + std::uint64_t{entry_count} * row_length;
    }
};

// The name of each column of `columns`, in bit order: "content checksum",
// "mode", "record checksum", "record offset", "size", "time", "link",
// then "column 7" and on for those this qelpak does not know.
std::vector<std::string> column_list(std::uint32_t columns);

// "content checksum, mode, record checksum, column 7" for `columns`;
// "none" for none.
std::string column_names(std::uint32_t columns);

// Reads and checks the table of the file read through `in` (`shown` names
// it in messages, as for locate_archive), located as `sfx`:
// that it lies in the gap between the stub's image and the archive, and
// everything the stub checks (magic, version, length, counts, the row
// length and columns, the directory names, the checksum), every row's
// nanoseconds and, with the time column, the directory section behind
// it (its magic, version, length, flags, names, times and checksum).  Throws FormatError when the file cannot
// be read.
EntryTableInfo read_entry_table(std::istream &in, const std::string &shown, const SfxFile &sfx);

// One row as stored: the mode word unmasked, the reserved word of a
// version 1 row.
struct TableRow {
    std::uint32_t checksum = 0;
    std::uint16_t mode = QELPAK_MODE_ABSENT;
    std::uint16_t reserved = 0;
    std::uint32_t record = 0;  // where the table covers records
    // Where the entry's record begins in the stored stream, for a table
    // with the offset column (a compressed file's).
    std::optional<std::uint64_t> offset;
    // The content's whole size (the size column), its modification time
    // (the time column) and what it is (the link column: QELPAK_LINK_*,
    // or the entry number of a hard link's target), where the table has
    // them.
    std::optional<std::uint64_t> size;
    std::optional<Entry_Time> time;
    std::optional<std::uint32_t> link;
};

// What an entry is, from its row's link column.
enum class EntryType { file, symlink, hardlink };
EntryType entry_type(const std::optional<std::uint32_t> &link);

// Why a row's mode and reserved words are not what the format allows;
// nullopt when they are.
std::optional<std::string> row_problem(const TableRow &row);

// "rw-r--r--" for the permission bits of `mode`, "?????????" when absent.
std::string mode_text(std::uint16_t mode);

// The rows of a sound table in archive order, read as they are asked for.
class EntryTableRows {
  public:
    // Through `in`, a stream of their own (other readers of the file keep
    // theirs).
    EntryTableRows(std::unique_ptr<std::istream> in, const EntryTableInfo &table);
    ~EntryTableRows();
    // The next row; nullopt after the last one.
    std::optional<TableRow> next();

  private:
    std::unique_ptr<std::istream> in_;
    std::unique_ptr<StreamSource> source_;
    std::unique_ptr<Entry_Table> table_;  // read with the stubs' reader
    bool v1_;
};

// Hands each empty directory's name of a sound table, read through `in`,
// to `each`, with the byte it is stored at, in table order.
void each_table_directory(std::istream &in, const std::string &shown, const EntryTableInfo &table,
                          const std::function<void(const std::string &, std::uint64_t)> &each);

// Hands each directory of a sound table's directory section, read through
// `in`, to `each`: its name as stored, its time and the byte its entry
// (the time's first byte) lies at, in section order.
void each_section_directory(std::istream &in, const std::string &shown, const EntryTableInfo &table,
                            const std::function<void(const std::string &, const Entry_Time &, std::uint64_t)> &each);

// "2026-12-25 10:00" for the seconds of `time`, in UTC, as tar's verbose
// listing shows a time; nullopt for a time that no calendar of four-digit
// years holds.
std::optional<std::string> time_text(const Entry_Time &time);

}  // namespace qelpak::format
