#include "table_file.hpp"

#include "checksum.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qelpak::format {

namespace {

std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::uint32_t dword_at(const char *bytes) { return static_cast<std::uint32_t>(read_little_endian({bytes, 4}, 0, 4)); }

[[noreturn]] void unreadable(const std::filesystem::path &path)
{
    throw FormatError("cannot read '" + path.string() + "': " + std::strerror(errno));
}

}  // namespace

EntryTableInfo read_entry_table(const std::filesystem::path &path, const SfxFile &sfx)
{
    EntryTableInfo table;
    if (!sfx.has_table())
        return table;
    table.present = true;
    table.offset = sfx.table_offset;
    const std::uint64_t image_end = sfx.image_size.value_or(0);
    const std::uint64_t limit = std::min<std::uint64_t>(sfx.data_offset, sfx.file_size);
    const auto fail = [&](std::string why) {
        table.problem = std::move(why);
        return table;
    };
    if (table.offset < image_end || table.offset >= limit ||
        limit - table.offset < QELPAK_TABLE_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE)
        return fail("its offset " + std::to_string(table.offset) +
                    " lies outside the gap between the stub's image (to byte " +
                    std::to_string(image_end) + ") and the archive (at byte " +
                    std::to_string(sfx.data_offset) + "), or leaves no room for a table there");

    std::ifstream in(path, std::ios::binary);
    if (!in)
        unreadable(path);
    in.seekg(table.offset);
    char head[QELPAK_TABLE_HEADER_SIZE];
    if (!in.read(head, sizeof head))
        unreadable(path);
    static constexpr char magic[] = {QELPAK_TABLE_MAGIC_BYTES};
    if (!std::equal(std::begin(magic), std::end(magic), head))
        return fail("no entry table magic at its offset " + std::to_string(table.offset));
    const std::uint32_t version = dword_at(head + QELPAK_TABLE_VERSION_AT);
    table.length = dword_at(head + QELPAK_TABLE_LENGTH_AT);
    table.entry_count = dword_at(head + QELPAK_TABLE_ENTRIES_AT);
    table.directory_count = dword_at(head + QELPAK_TABLE_DIRECTORIES_AT);
    if (version != QELPAK_TABLE_VERSION)
        return fail("version " + std::to_string(version) + ", where this qelpak reads version " +
                    std::to_string(QELPAK_TABLE_VERSION));
    constexpr std::uint32_t smallest = QELPAK_TABLE_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE;
    if (table.length < smallest || table.length > QELPAK_TABLE_MAX_LENGTH ||
        table.length > limit - table.offset)
        return fail("its length of " + std::to_string(table.length) + " bytes " +
                    (table.length < smallest ? "is less than a table's header and checksum"
                                             : "reaches past the archive's start at byte " +
                                                   std::to_string(sfx.data_offset)));
    if (table.entry_count > (table.length - smallest) / QELPAK_TABLE_ENTRY_SIZE)
        return fail("it counts " + std::to_string(table.entry_count) +
                    " entries, more rows than its length of " + std::to_string(table.length) +
                    " bytes holds");

    // Every byte before the checksum: the checksum, and the directory
    // names counted as they go by.
    const std::uint64_t names_at = table.directories_at() - table.offset;
    std::vector<char> block(1 << 16);
    std::uint32_t checksum = 0;
    std::uint64_t at = 0, names = 0, name_length = 0;
    bool too_long = false;
    in.seekg(table.offset);
    for (std::uint64_t left = table.length - QELPAK_TABLE_CHECKSUM_SIZE; left > 0;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (!in.read(block.data(), static_cast<std::streamsize>(want)))
            unreadable(path);
        checksum = Checksum_Update(checksum, block.data(), want);
        for (std::size_t k = 0; k < want; ++k, ++at) {
            if (at < names_at)
                continue;
            if (block[k]) {
                too_long = too_long || ++name_length > QELPAK_MAX_NAME_LENGTH;
            } else {
                name_length = 0;
                ++names;
            }
        }
        left -= want;
    }
    if (too_long)
        return fail("an empty directory's name is over the limit of " +
                    std::to_string(QELPAK_MAX_NAME_LENGTH) + " bytes");
    if (name_length != 0)
        return fail("the last empty directory's name has no zero byte");
    if (names != table.directory_count)
        return fail("it counts " + std::to_string(table.directory_count) +
                    " empty directories and holds " + std::to_string(names) + " names");
    char stored[QELPAK_TABLE_CHECKSUM_SIZE];
    if (!in.read(stored, sizeof stored))
        unreadable(path);
    if (dword_at(stored) != checksum)
        return fail("its checksum " + hex(dword_at(stored)) + " is not that of its bytes, " +
                    hex(checksum));
    return table;
}

std::optional<std::string> row_problem(const TableRow &row)
{
    if (row.mode != QELPAK_MODE_ABSENT && (row.mode & ~QELPAK_MODE_BITS) != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "mode word %#o holds bits outside 0777", row.mode);
        return text;
    }
    if (row.reserved != 0)
        return "the entry table's reserved word is not zero";
    return std::nullopt;
}

std::string mode_text(std::uint16_t mode)
{
    if (mode == QELPAK_MODE_ABSENT)
        return "?????????";
    std::string text = "rwxrwxrwx";
    for (int k = 0; k < 9; ++k)
        if (!(mode & (0400 >> k)))
            text[static_cast<std::size_t>(k)] = '-';
    return text;
}

EntryTableRows::EntryTableRows(const std::filesystem::path &path, const EntryTableInfo &table)
    : in_(path, std::ios::binary), left_(table.sound() ? table.entry_count : 0)
{
    if (!in_)
        unreadable(path);
    in_.seekg(std::uint64_t{table.offset} + QELPAK_TABLE_HEADER_SIZE);
}

std::optional<TableRow> EntryTableRows::next()
{
    if (left_ == 0)
        return std::nullopt;
    char row[QELPAK_TABLE_ENTRY_SIZE];
    if (!in_.read(row, sizeof row))
        throw FormatError("cannot read the entry table: " + std::string(std::strerror(errno)));
    --left_;
    TableRow result;
    result.checksum = dword_at(row);
    result.mode = static_cast<std::uint16_t>(read_little_endian({row, sizeof row}, 4, 2));
    result.reserved = static_cast<std::uint16_t>(read_little_endian({row, sizeof row}, 6, 2));
    return result;
}

void each_table_directory(const std::filesystem::path &path, const EntryTableInfo &table,
                          const std::function<void(const std::string &, std::uint64_t)> &each)
{
    if (!table.sound() || table.directory_count == 0)
        return;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        unreadable(path);
    std::uint64_t at = table.directories_at();
    in.seekg(static_cast<std::streamoff>(at));
    std::string name;
    for (std::uint32_t k = 0; k < table.directory_count; ++k) {
        if (!std::getline(in, name, '\0'))
            unreadable(path);
        each(name, at);
        at += name.size() + 1;
    }
}

}  // namespace qelpak::format
