// Entry tables with the columns past the record checksum (sizes, times,
// links) and the directory section behind them, built byte by byte so that
// each field can be set where a test needs it.  The directory record they
// are made for is "out".
#pragma once

#include "format/archive.hpp"
#include "format/entry_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qelpak::test::tables {

inline std::string little(std::uint64_t value, int bytes)
{
    std::string out;
    for (int k = 0; k < bytes; ++k)
        out += static_cast<char>(value >> 8 * k);
    return out;
}

inline std::string sealed(std::string bytes)
{
    return bytes + little(qelpak::format::checksum_of(std::span<const char>(bytes.data(), bytes.size())), 4);
}

struct Row {
    std::string name;     // the entry's stored name
    std::string content;  // as stored: a link's target text, a hard link's existing name
    std::uint64_t size = ~0ull;  // the size column; ~0: the content's
    long long seconds = 1700000000;
    std::uint32_t nanoseconds = 5;
    std::uint32_t link = QELPAK_LINK_NONE;
};

constexpr dword all_columns = QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_MODE | QELPAK_COLUMN_RECORD |
                              QELPAK_COLUMN_SIZE | QELPAK_COLUMN_TIME | QELPAK_COLUMN_LINK;
constexpr dword link_required = QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_RECORD | QELPAK_COLUMN_LINK;

inline std::string columns_table(dword columns, dword required, const std::vector<Row> &rows,
                          const std::vector<std::string> &empty = {})
{
    const unsigned row_length = Entry_Table_Known_Length(columns);
    std::string body;
    for (const Row &r : rows) {
        const auto field = static_cast<std::uint32_t>(r.content.size());
        body += little(qelpak::format::checksum_of(r.content), 4);
        if (columns & QELPAK_COLUMN_MODE)
            body += little(0644, 2);
        if (columns & QELPAK_COLUMN_RECORD)
            body += little(qelpak::format::record_checksum(r.name, field), 4);
        if (columns & QELPAK_COLUMN_SIZE)
            body += little(r.size == ~0ull ? field : r.size, 8);
        if (columns & QELPAK_COLUMN_TIME)
            body += little(static_cast<std::uint64_t>(r.seconds), 8) + little(r.nanoseconds, 4);
        if (columns & QELPAK_COLUMN_LINK)
            body += little(r.link, 4);
    }
    for (const std::string &name : empty)
        body += name + '\0';
    const std::string header = "QELPAKTB" + little(QELPAK_TABLE_VERSION, 4) +
                               little(QELPAK_TABLE_HEADER_SIZE + body.size() + 4, 4) + little(rows.size(), 4) +
                               little(empty.size(), 4) + little(row_length, 4) + little(columns, 4) +
                               little(required, 4) + little(qelpak::format::checksum_of(std::string("out\0", 4)), 4);
    return sealed(header + body);
}

struct Timed {
    long long seconds;
    std::uint32_t nanoseconds;
    std::string name;
};

inline std::string directory_section(dword flags, const std::vector<Timed> &directories)
{
    std::string body;
    for (const Timed &d : directories)
        body += little(static_cast<std::uint64_t>(d.seconds), 8) + little(d.nanoseconds, 4) + d.name + '\0';
    return sealed("QELPAKDT" + little(QELPAK_SECTION_VERSION, 4) +
                  little(QELPAK_SECTION_HEADER_SIZE + body.size() + 4, 4) + little(flags, 4) +
                  little(directories.size(), 4) + body);
}

}  // namespace qelpak::test::tables
