// The entry table of a located self-extracting file, as the tool reads it:
// whether it holds together and, where it does not, why; its rows and the
// names of its empty directories, streamed.  The stubs read the same
// table with entry_table.h, which only says whether it holds.
#pragma once

#include "sfx_file.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace qelpak::format {

struct EntryTableInfo {
    bool present = false;  // the stub points at a table
    // Why the table does not hold together; nullopt when it does.
    std::optional<std::string> problem;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t entry_count = 0;
    std::uint32_t directory_count = 0;
    bool sound() const { return present && !problem; }
    std::uint64_t end() const { return std::uint64_t{offset} + length; }
    // Where the empty directories' names begin.
    std::uint64_t directories_at() const
    {
        return std::uint64_t{offset} + QELPAK_TABLE_HEADER_SIZE +
               std::uint64_t{entry_count} * QELPAK_TABLE_ENTRY_SIZE;
    }
};

// Reads and checks the table of the file at `path`, located as `sfx`:
// that it lies in the gap between the stub's image and the archive, and
// everything the stub checks (magic, version, length, counts, the
// directory names, the checksum).  Throws FormatError when the file cannot
// be read.
EntryTableInfo read_entry_table(const std::filesystem::path &path, const SfxFile &sfx);

// One row as stored: the mode word unmasked.
struct TableRow {
    std::uint32_t checksum = 0;
    std::uint16_t mode = QELPAK_MODE_ABSENT;
    std::uint16_t reserved = 0;
};

// Why a row's mode and reserved words are not what the format allows;
// nullopt when they are.
std::optional<std::string> row_problem(const TableRow &row);

// "rw-r--r--" for the permission bits of `mode`, "?????????" when absent.
std::string mode_text(std::uint16_t mode);

// The rows of a sound table in archive order, read as they are asked for.
class EntryTableRows {
  public:
    EntryTableRows(const std::filesystem::path &path, const EntryTableInfo &table);
    // The next row; nullopt after the last one.
    std::optional<TableRow> next();

  private:
    std::ifstream in_;
    std::uint32_t left_;
};

// Hands each empty directory's name of a sound table to `each`, with the
// byte it is stored at, in table order.
void each_table_directory(const std::filesystem::path &path, const EntryTableInfo &table,
                          const std::function<void(const std::string &, std::uint64_t)> &each);

}  // namespace qelpak::format
