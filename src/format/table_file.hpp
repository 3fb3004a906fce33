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
    // The file's stub reads tables of version 1 only (its record extension
    // is of version 1) and this one is of another: the run refuses it
    // before it makes anything.  `problem` says so.
    bool beyond_the_stub = false;
    bool sound() const { return present && !problem; }
    bool covers_records() const { return (columns & QELPAK_COLUMN_RECORD) != 0; }
    std::uint64_t end() const { return std::uint64_t{offset} + length; }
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
// then "column 7" and on for
// those this qelpak does not know.
std::vector<std::string> column_list(std::uint32_t columns);

// "content checksum, mode, record checksum, column 7" for `columns`;
// "none" for none.
std::string column_names(std::uint32_t columns);

// Reads and checks the table of the file read through `in` (`shown` names
// it in messages, as for locate_archive), located as `sfx`:
// that it lies in the gap between the stub's image and the archive, and
// everything the stub checks (magic, version, length, counts, the row
// length and columns, the directory names, the checksum).  Throws FormatError when the file cannot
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
};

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

}  // namespace qelpak::format
