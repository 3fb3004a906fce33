// The fuzzers' inputs that hold an entry table: one whose closing checksum
// is stored as zero gets its right checksum before it is read, so that
// mutations of its rows (a mode, a count) reach past the table's checks
// instead of ending as a damaged table; every other checksum stays as the
// input has it.  The same for a block index: its closing checksum and each
// block's, where stored as zero, so that mutations of its rows and of the
// blocks reach the decoder and the walk instead of ending at a checksum.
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

inline void put_dword(std::string &bytes, std::size_t at, dword value)
{
    for (std::size_t k = 0; k < 4; ++k)
        bytes[at + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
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
    put_dword(bytes, end, Checksum_Update(0, bytes.data() + at, length - QELPAK_TABLE_CHECKSUM_SIZE));
}

// The length the block index at `at` of `bytes` gives itself, 0 where
// `bytes` holds no index header there.
inline std::size_t index_length(const std::string &bytes, std::size_t at)
{
    static constexpr char magic[] = {QELPAK_INDEX_MAGIC_BYTES};
    if (bytes.size() < at + QELPAK_INDEX_HEADER_SIZE || bytes.compare(at, sizeof magic, magic, sizeof magic) != 0)
        return 0;
    return static_cast<std::size_t>(format::read_little_endian(bytes, at + QELPAK_INDEX_LENGTH_AT, 4));
}

// Fills in the checksums stored as zero of the index at `at`, whose blocks
// follow the lead byte at `data_offset`: each block's that lies whole in
// `bytes`, then the index's own.
inline void close_index(std::string &bytes, std::size_t at, std::size_t data_offset)
{
    const std::size_t length = index_length(bytes, at);
    if (length < QELPAK_INDEX_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE || length > bytes.size() - at)
        return;
    const std::size_t rows = (length - QELPAK_INDEX_HEADER_SIZE - QELPAK_TABLE_CHECKSUM_SIZE) / QELPAK_INDEX_ROW_SIZE;
    std::uint64_t block = std::uint64_t{data_offset} + 1;
    for (std::size_t k = 0; k < rows; ++k) {
        const std::size_t row = at + QELPAK_INDEX_HEADER_SIZE + k * QELPAK_INDEX_ROW_SIZE;
        const std::uint64_t compressed = format::read_little_endian(bytes, row, 4);
        if (block + compressed > bytes.size())
            break;
        if (format::read_little_endian(bytes, row + 8, 4) == 0)
            put_dword(bytes, row + 8, Checksum_Update(0, bytes.data() + block, static_cast<std::size_t>(compressed)));
        block += compressed;
    }
    const std::size_t end = at + length - QELPAK_TABLE_CHECKSUM_SIZE;
    if (format::read_little_endian(bytes, end, 4) == 0)
        put_dword(bytes, end, Checksum_Update(0, bytes.data() + at, length - QELPAK_TABLE_CHECKSUM_SIZE));
}

}  // namespace qelpak::fuzz
