#include "table_file.hpp"

#include "checksum.h"
#include "entry_table.h"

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
        limit - table.offset < QELPAK_TABLE_V1_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE)
        return fail("its offset " + std::to_string(table.offset) +
                    " lies outside the gap between the stub's image (to byte " +
                    std::to_string(image_end) + ") and the archive (at byte " +
                    std::to_string(sfx.data_offset) + "), or leaves no room for a table there");

    std::ifstream in(path, std::ios::binary);
    if (!in)
        unreadable(path);
    in.seekg(table.offset);
    char head[QELPAK_TABLE_HEADER_SIZE];
    if (!in.read(head, QELPAK_TABLE_V1_HEADER_SIZE))
        unreadable(path);
    static constexpr char magic[] = {QELPAK_TABLE_MAGIC_BYTES};
    if (!std::equal(std::begin(magic), std::end(magic), head))
        return fail("no entry table magic at its offset " + std::to_string(table.offset));
    table.version = dword_at(head + QELPAK_TABLE_VERSION_AT);
    table.length = dword_at(head + QELPAK_TABLE_LENGTH_AT);
    table.entry_count = dword_at(head + QELPAK_TABLE_ENTRIES_AT);
    table.directory_count = dword_at(head + QELPAK_TABLE_DIRECTORIES_AT);
    if (table.version > QELPAK_TABLE_VERSION)
        return fail("version " + std::to_string(table.version) +
                    ": a newer qelpak made it; this one reads versions 1 and 2");
    if (table.version != QELPAK_TABLE_VERSION && table.version != QELPAK_TABLE_V1_VERSION)
        return fail("version " + std::to_string(table.version) +
                    ", where this qelpak reads versions 1 and 2");
    if (sfx.has_extension && sfx.extension_version == 1 && table.version != QELPAK_TABLE_V1_VERSION) {
        table.beyond_the_stub = true;
        return fail("version " + std::to_string(table.version) +
                    ", which this file's stub does not read (its record extension is of version 1): "
                    "running it stops with \"Error damaged entry table\"");
    }
    const std::uint32_t header = table.header_size();
    if (table.version == QELPAK_TABLE_V1_VERSION) {
        table.row_length = QELPAK_TABLE_V1_ROW_LENGTH;
        table.columns = table.required = QELPAK_V1_COLUMNS;
    } else {
        if (limit - table.offset < header + QELPAK_TABLE_CHECKSUM_SIZE)
            return fail("its header reaches past the archive's start at byte " +
                        std::to_string(sfx.data_offset));
        if (!in.read(head + QELPAK_TABLE_V1_HEADER_SIZE, header - QELPAK_TABLE_V1_HEADER_SIZE))
            unreadable(path);
        table.row_length = dword_at(head + QELPAK_TABLE_ROW_LENGTH_AT);
        table.columns = dword_at(head + QELPAK_TABLE_PRESENT_AT);
        table.required = dword_at(head + QELPAK_TABLE_REQUIRED_AT);
        table.directory_checksum = dword_at(head + QELPAK_TABLE_DIRECTORY_AT);
        if (const std::uint32_t unknown = table.required & table.columns & ~QELPAK_COLUMNS_KNOWN)
            return fail("a newer qelpak made it: it requires columns this qelpak does not know (" +
                        column_names(unknown) + ")");
        if (table.required & ~table.columns)
            return fail("it requires columns its rows do not hold (" +
                        column_names(table.required & ~table.columns) + ")");
        if (!(table.columns & QELPAK_COLUMN_CONTENT))
            return fail("its rows hold no content checksum (columns " + column_names(table.columns) + ")");
        const unsigned known = Entry_Table_Known_Length(table.columns);
        if (table.row_length < known || table.row_length > QELPAK_TABLE_MAX_ROW_LENGTH)
            return fail("its rows of " + std::to_string(table.row_length) + " bytes " +
                        (table.row_length < known
                             ? "are shorter than the " + std::to_string(known) + " bytes of its columns (" +
                                   column_names(table.columns & QELPAK_COLUMNS_KNOWN) + ")"
                             : "are over the limit of " + std::to_string(QELPAK_TABLE_MAX_ROW_LENGTH)));
    }
    const std::uint32_t smallest = header + QELPAK_TABLE_CHECKSUM_SIZE;
    if (table.length < smallest || table.length > QELPAK_TABLE_MAX_LENGTH ||
        table.length > limit - table.offset)
        return fail("its length of " + std::to_string(table.length) + " bytes " +
                    (table.length < smallest ? "is less than a table's header and checksum"
                                             : "reaches past the archive's start at byte " +
                                                   std::to_string(sfx.data_offset)));
    if (table.entry_count > (table.length - smallest) / table.row_length)
        return fail("it counts " + std::to_string(table.entry_count) +
                    " entries, more rows than its length of " + std::to_string(table.length) +
                    " bytes holds");

    // Every byte before the checksum: the checksum, and the directory
    // names counted as they go by.
    const std::uint64_t names_at = table.directories_at() - table.offset;
    const std::uint64_t checked = table.length - QELPAK_TABLE_CHECKSUM_SIZE;
    std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(checked, 1 << 16)));
    std::uint32_t checksum = 0;
    std::uint64_t at = 0, names = 0, name_length = 0;
    bool too_long = false;
    in.seekg(table.offset);
    for (std::uint64_t left = checked; left > 0;) {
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

std::vector<std::string> column_list(std::uint32_t columns)
{
    static const char *const known[] = {"content checksum", "mode", "record checksum"};
    std::vector<std::string> names;
    for (std::uint32_t bit = 0; bit < 32; ++bit)
        if (columns & (std::uint32_t{1} << bit))
            names.emplace_back(bit < std::size(known) ? known[bit] : "column " + std::to_string(bit));
    return names;
}

std::string column_names(std::uint32_t columns)
{
    std::string names;
    for (const std::string &name : column_list(columns))
        names += (names.empty() ? "" : ", ") + name;
    return names.empty() ? "none" : names;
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
    : in_(path, std::ios::binary), left_(table.sound() ? table.entry_count : 0),
      row_length_(table.row_length), columns_(table.columns),
      v1_(table.version == QELPAK_TABLE_V1_VERSION)
{
    if (!in_)
        unreadable(path);
    in_.seekg(static_cast<std::streamoff>(table.rows_at()));
}

std::optional<TableRow> EntryTableRows::next()
{
    if (left_ == 0)
        return std::nullopt;
    char row[QELPAK_TABLE_MAX_ROW_LENGTH];
    if (!in_.read(row, row_length_))
        throw FormatError("cannot read the entry table: " + std::string(std::strerror(errno)));
    --left_;
    Entry_Row known;
    Entry_Table_Row(columns_, reinterpret_cast<const byte *>(row), &known);
    TableRow result;
    result.checksum = known.content;
    result.record = known.record;
    // Unmasked: verify tells a mode word the stub would mask.
    if (columns_ & QELPAK_COLUMN_MODE)
        result.mode = static_cast<std::uint16_t>(read_little_endian({row, row_length_}, 4, 2));
    if (v1_)
        result.reserved = static_cast<std::uint16_t>(read_little_endian({row, row_length_}, 6, 2));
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
