// The fuzzers' inputs that hold an entry table: one whose closing checksum
// is stored as zero gets its right checksum before it is read, so that
// mutations of its rows (a mode, a count) reach past the table's checks
// instead of ending as a damaged table; every other checksum stays as the
// input has it.
#pragma once

#include "format/checksum.h"
#include "format/layout.h"
#include "format/archive.hpp"

#include <cstddef>
#include <string>

namespace qelpak::fuzz {

// The length the table at `at` of `bytes` gives itself, 0 where `bytes`
// holds no table header there.
inline std::size_t table_length(const std::string &bytes, std::size_t at)
{
    static constexpr char magic[] = {QELPAK_TABLE_MAGIC_BYTES};
    if (bytes.size() < at + QELPAK_TABLE_V1_HEADER_SIZE ||
        bytes.compare(at, sizeof magic, magic, sizeof magic) != 0)
        return 0;
    return static_cast<std::size_t>(format::read_little_endian(bytes, at + QELPAK_TABLE_LENGTH_AT, 4));
}

// Fills in the closing checksum of the table at `at` where it is zero.
inline void close_table(std::string &bytes, std::size_t at)
{
    const std::size_t length = table_length(bytes, at);
    if (length < QELPAK_TABLE_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE || length > bytes.size() - at)
        return;
    const std::size_t end = at + length - QELPAK_TABLE_CHECKSUM_SIZE;
    if (format::read_little_endian(bytes, end, 4) != 0)
        return;
    const dword sum = Checksum_Update(0, bytes.data() + at, length - QELPAK_TABLE_CHECKSUM_SIZE);
    for (std::size_t k = 0; k < 4; ++k)
        bytes[end + k] = static_cast<char>((sum >> (8 * k)) & 0xFF);
}

}  // namespace qelpak::fuzz
