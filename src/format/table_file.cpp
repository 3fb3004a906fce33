/*
 * Reads a file's entry table through the stubs' own C reader and turns the outcome into an
 * EntryTableInfo, or into a sentence saying why the table is refused. read_entry_table has to run
 * first: the row reader and the two directory loops take their offsets and counts from its result,
 * rely on its checks and deliver nothing for a table that is not sound. A table that does not hold
 * together is reported in the info's `problem`, while a failed read throws FormatError. The
 * remaining functions put columns, modes, link words and times into a form the tool can show.
 */
#include "table_file.hpp"

#include "entry_table.h"
#include "records.h"
#include "stream_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace qelpak::format {

namespace {

// Pads to eight digits, so 0x1F shows as 0x0000001f; with its zero byte that takes 11 of the 16
// characters.
std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The reason is taken from errno, so nothing that can change errno may run between the failed read
// and this call.
[[noreturn]] void unreadable(const std::string &shown)
{
    throw FormatError("cannot read " + shown + ": " + std::strerror(errno));
}

// A time as the table keeps it, at `at` of `bytes`.
Entry_Time read_time(std::span<const char> bytes, std::size_t at)
{
    Entry_Time time;
    Entry_Table_Time(reinterpret_cast<const byte *>(bytes.data() + at), &time);
    return time;
}

}  // namespace

namespace {

// Why a table that Entry_Table_Read refused does not hold together, in
// the tool's words; `stub` is what the reader read of it.
std::string table_problem(Table_Fault fault, const Entry_Table &stub, const EntryTableInfo &table,
                          const SfxFile &sfx)
{
    // `table` supplies the header fields a message quotes, `stub` how far the reader got: its
    // counters, the section's place, the checksum it computed and the block it last held. A field
    // must therefore be copied into `table` before this is called for a fault that quotes it.
    switch (fault) {
    case TABLE_VERSION:
        if (table.version > QELPAK_TABLE_VERSION)
            return "version " + std::to_string(table.version) +
                   ": a newer qelpak made it; this one reads versions 1 and 2";
        if (table.version != QELPAK_TABLE_V1_VERSION && table.version != QELPAK_TABLE_VERSION)
            return "version " + std::to_string(table.version) + ", where this qelpak reads versions 1 and 2";
        // The version is one this qelpak reads, so what the reader missed was room for the header.
        return "its header reaches past the archive's start at byte " + std::to_string(sfx.data_offset);
    case TABLE_COLUMNS:
        // The order of the tests picks the message: first a column that is required and present
        // but unknown, then one required but absent, then links that are not required. What is
        // left is a table without the content checksum.
        if (const std::uint32_t unknown = table.required & table.columns & ~QELPAK_READ_COLUMNS)
            return "a newer qelpak made it: it requires columns this qelpak does not know (" +
                   column_names(unknown) + ")";
        if (table.required & ~table.columns)
            return "it requires columns its rows do not hold (" +
                   column_names(table.required & ~table.columns) + ")";
        if (table.columns & ~table.required & QELPAK_COLUMN_LINK)
            return "its rows hold links and do not require the link column, which a reader that skips it "
                   "would make into files";
        return "its rows hold no content checksum (columns " + column_names(table.columns) + ")";
    case TABLE_ROW_LENGTH: {
        const unsigned known = Entry_Table_Known_Length(table.columns);
        // Rows may be longer than the known columns need, as long as they keep to the limit; only
        // a shorter row is at odds with its columns.
        return "its rows of " + std::to_string(table.row_length) + " bytes " +
               (table.row_length < known
                    ? "are shorter than the " + std::to_string(known) + " bytes of its columns (" +
                          column_names(table.columns & QELPAK_READ_COLUMNS) + ")"
                    : "are over the limit of " + std::to_string(QELPAK_TABLE_MAX_ROW_LENGTH));
    }
    case TABLE_LENGTH:
        return "its length of " + std::to_string(table.length) + " bytes " +
               (table.length < table.header_size() + QELPAK_TABLE_CHECKSUM_SIZE
                    ? "is less than a table's header and checksum"
                    : "reaches past the archive's start at byte " + std::to_string(sfx.data_offset));
    case TABLE_ENTRY_COUNT:
        return "it counts " + std::to_string(table.entry_count) + " entries, more rows than its length of " +
               std::to_string(table.length) + " bytes holds";
    case TABLE_NAME_TOO_LONG:
        return "an empty directory's name is over the limit of " + std::to_string(QELPAK_MAX_NAME_LENGTH) +
               " bytes";
    case TABLE_NAME_UNENDED:
        return "the last empty directory's name has no zero byte";
    case TABLE_DIRECTORY_COUNT:
        return "it counts " + std::to_string(table.directory_count) + " empty directories and holds " +
               std::to_string(stub.names_held) + " names";
    case TABLE_CHECKSUM:
        // At this fault the block starts with the checksum stored in the file, and checksum_found
        // is the one computed from the bytes.
        return "its checksum " + hex(Read_Dword(stub.block)) + " is not that of its bytes, " +
               hex(stub.checksum_found);
    case TABLE_NO_MAGIC:
        return "no entry table magic at its offset " + std::to_string(table.offset);
    case TABLE_NANOSECONDS:
        // A section_at of 0 means the reader had not come to a section, so the bad time belongs to
        // a row.
        return stub.section_at == 0
                   ? "the time of entry " + std::to_string(stub.entries_read) +
                         " has nanoseconds of 10^9 or more"
                   : "a time of its directory section has nanoseconds of 10^9 or more";
    case TABLE_SIZE_UNREQUIRED:
        return "entry " + std::to_string(stub.entries_read) +
               " is over 4 GiB and the size column is not required, so a reader that skips it reads "
               "another size";
    case TABLE_NO_SECTION:
        return "its time column asks for a directory section behind it at byte " +
               std::to_string(stub.section_at) + ", where there is no room for one before the archive";
    case TABLE_SECTION_MAGIC:
        return "no directory section magic behind it at byte " + std::to_string(stub.section_at) +
               ", where its time column asks for one";
    case TABLE_SECTION_VERSION:
        return "its directory section is of version " + std::to_string(Read_Dword(stub.block + QELPAK_SECTION_VERSION_AT)) +
               ", where this qelpak reads version 1";
    case TABLE_SECTION_LENGTH:
        return "its directory section's length of " + std::to_string(stub.section_length) + " bytes " +
               (stub.section_length < QELPAK_SECTION_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE
                    ? "is less than a section's header and checksum"
                    : "reaches past the archive's start at byte " + std::to_string(sfx.data_offset));
    case TABLE_RUN_FLAGS:
        return "a newer qelpak made it: its directory section sets run flags this qelpak does not know (" +
               hex(stub.run_flags & ~QELPAK_RUN_FLAGS_KNOWN) + ")";
    case TABLE_SECTION_NAME:
        return "a name in its directory section is over the limit of " + std::to_string(QELPAK_MAX_NAME_LENGTH) +
               " bytes";
    case TABLE_SECTION_COUNT:
        return "its directory section counts " + std::to_string(stub.section_count) + " directories and holds " +
               std::to_string(stub.names_held) + " whole ones";
    case TABLE_SECTION_CHECKSUM:
        return "its directory section's checksum " + hex(Read_Dword(stub.block)) + " is not that of its bytes, " +
               hex(stub.checksum_found);
    default:
        return "it cannot be read";
    }
}

}  // namespace

namespace {

// Reads `size` bytes at `at` of `in`; false where the file ends first.
bool read_at(std::istream &in, const std::string &shown, std::uint64_t at, char *to, std::size_t size)
{
    // An earlier read that met the file's end leaves failbit set, and seekg does not move a failed
    // stream.
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(to, static_cast<std::streamsize>(size));
    // Only badbit is an input error here. A file that ends early sets eofbit and failbit, and the
    // count below tells the caller.
    if (in.bad())
        unreadable(shown);
    return static_cast<std::size_t>(in.gcount()) == size;
}

}  // namespace

// The order of the checks decides what is reported: the offset, the magic, the version, whether
// the file's stub reads that version, and then the other faults. Fields are copied in between, so
// an info with a problem still holds what was read up to there. A file without a table gives an
// info that is not present and has no problem set here.
EntryTableInfo read_entry_table(std::istream &in, const std::string &shown, const SfxFile &sfx)
{
    EntryTableInfo table;
    if (!sfx.has_table())
        return table;
    table.present = true;
    table.offset = sfx.table_offset;
    // With no known image extent the lower bound is 0, and the archive's start alone limits the
    // offset.
    const std::uint64_t image_end = sfx.image_size.value_or(0);
    const std::uint64_t limit = std::min<std::uint64_t>(sfx.data_offset, sfx.file_size);
    const auto fail = [&](std::string why) {
        table.problem = std::move(why);
        return table;
    };
    // The test against limit comes before the subtraction, which is unsigned and would wrap for a
    // larger offset. A limit of 50000 and an offset of 49000 leave 1000 bytes of room.
    if (table.offset < image_end || table.offset >= limit ||
        limit - table.offset < QELPAK_TABLE_V1_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE)
        return fail("its offset " + std::to_string(table.offset) +
                    " lies outside the gap between the stub's image (to byte " +
                    std::to_string(image_end) + ") and the archive (at byte " +
                    std::to_string(sfx.data_offset) + "), or leaves no room for a table there");

    in.clear();
    // Works on the stream buffer below `in`, so a failed read sets no state bits of the stream; it
    // shows as the fault Entry_Table_Read returns.
    StreamSource source(*in.rdbuf());
    // The one reader of the table, the stubs' own; zeroed, so that a
    // version of 0 after a failed read says the header was not read.
    const auto stub = std::make_unique<Entry_Table>();
    const std::uint64_t room = limit - table.offset;
    // As large as the room, up to 65536 bytes: 3000 for a room of 3000, 65536 for one of a
    // million. The check above rules out an empty one.
    std::vector<byte> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(room, 1 << 16)));
    const Table_Fault fault = Entry_Table_Read(stub.get(), source.get(), table.offset,
                                               static_cast<dword>(limit), scratch.data(),
                                               static_cast<unsigned>(scratch.size()));
    // A read that failed before the version was known leaves nothing to judge. One that failed
    // later is held back to the check further down, because whether the file's stub reads this
    // version can be told from the version alone.
    if (fault == TABLE_UNREADABLE && stub->version == 0)
        unreadable(shown);
    // Without the magic the bytes are no table, so none of the fields are copied.
    if (fault == TABLE_NO_MAGIC)
        return fail(table_problem(fault, *stub, table, sfx));
    table.version = stub->version;
    table.length = stub->length;
    table.entry_count = stub->entry_count;
    table.directory_count = stub->directory_count;
    const bool v1 = table.version == QELPAK_TABLE_V1_VERSION;
    const bool known_version = v1 || table.version == QELPAK_TABLE_VERSION;
    // An unknown version is named before the stub is considered: version 7 in a file whose
    // extension is of version 1 is reported as made by a newer qelpak, not as beyond the stub.
    if (fault == TABLE_VERSION && !known_version)
        return fail(table_problem(fault, *stub, table, sfx));
    // Judged whatever the fault was, since such a stub stops at the version however sound the
    // table is. beyond_the_stub lets a caller tell this from damage.
    if (sfx.has_extension && sfx.extension_version == 1 && !v1) {
        table.beyond_the_stub = true;
        return fail("version " + std::to_string(table.version) +
                    ", which this file's stub does not read (its record extension is of version 1): "
                    "running it stops with \"Error damaged entry table\"");
    }
    if (fault == TABLE_VERSION)
        return fail(table_problem(fault, *stub, table, sfx));
    if (fault == TABLE_UNREADABLE)
        unreadable(shown);
    table.row_length = stub->row_length;
    table.columns = stub->columns;
    // For version 1 the reader's `required` and directory checksum are not used: the fixed set of
    // columns stands as required, and the checksum is 0.
    table.required = v1 ? QELPAK_V1_COLUMNS : stub->required;
    table.directory_checksum = v1 ? 0 : stub->directory_checksum;
    if (fault != TABLE_SOUND)
        return fail(table_problem(fault, *stub, table, sfx));
    // A directory section goes with the time column, and only from version 2 on.
    if (!v1 && (table.columns & QELPAK_COLUMN_TIME)) {
        table.section.present = true;
        table.section.offset = stub->section_at;
        table.section.length = stub->section_length;
        table.section.flags = stub->run_flags;
        table.section.count = stub->section_count;
    }
    return table;
}

std::vector<std::string> column_list(std::uint32_t columns)
{
    // The index is the bit number, so the names must stay in the order of the column bits. 0x201
    // gives "content checksum" and, for bit 9, "column 9".
    static const char *const known[] = {"content checksum", "mode", "record checksum", "record offset",
                                       "size", "time", "link"};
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
    // An empty mask gives "none", so a message that puts the columns in brackets never shows an
    // empty pair.
    return names.empty() ? "none" : names;
}

std::optional<std::string> row_problem(const TableRow &row)
{
    // The absent mark is let through first, as it is a word of its own and not a set of permission
    // bits. For 04755 the bit 04000 is left over, and the message shows the whole word in octal.
    if (row.mode != QELPAK_MODE_ABSENT && (row.mode & ~QELPAK_MODE_BITS) != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "mode word %#o holds bits outside 0777", row.mode);
        return text;
    }
    if (row.reserved != 0)
        return "the entry table's reserved word is not zero";
    return std::nullopt;
}

// Tests the nine bits from 0400 down and puts a dash where one is clear: 0644 gives "rw-r--r--".
// Bits above 0777 do not show here; row_problem reports them.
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

// source_ reads from the buffer that in_ owns, so in_ has to be declared first: members are
// initialised in that order and destroyed in reverse. A table that is not sound gets an entry
// count of 0, which leaves next() no rows to deliver.
EntryTableRows::EntryTableRows(std::unique_ptr<std::istream> in, const EntryTableInfo &table)
    : in_(std::move(in)), source_(std::make_unique<StreamSource>(*in_->rdbuf())),
      table_(std::make_unique<Entry_Table>()), v1_(table.version == QELPAK_TABLE_V1_VERSION)
{
    // The rows as the stubs' reader reads them, from what read_entry_table
    // found.
    table_->entry_count = table.sound() ? table.entry_count : 0;
    table_->row_length = table.sound() ? table.row_length : 1;  // never divided by 0
    table_->columns = table.columns;
    table_->rows_at = static_cast<dword>(table.rows_at());
}

// Defined here, where StreamSource and Entry_Table are complete types, as the unique_ptr members
// need to delete them.
EntryTableRows::~EntryTableRows() = default;

// Takes one row from the stubs' reader, which answers 0 after the last row and a negative number
// for a failed read. Fields whose column the table lacks keep their defaults in the result.
std::optional<TableRow> EntryTableRows::next()
{
    Entry_Row known;
    const int listed = Entry_Table_Next_Row(table_.get(), source_->get(), &known);
    if (listed == 0)
        return std::nullopt;
    if (listed < 0)
        throw FormatError("cannot read the entry table: " + std::string(std::strerror(errno)));
    // `at` stands just behind the row the reader took, so the row starts row_length bytes before
    // it: with rows of 24 bytes and `at` at 72, it is bytes 48 to 71 of the block.
    const auto *row = reinterpret_cast<const char *>(table_->block + table_->at - table_->row_length);
    TableRow result;
    result.checksum = known.content;
    result.record = known.record;
    // Unmasked: verify tells a mode word the stub would mask.
    if (table_->columns & QELPAK_COLUMN_MODE)
        result.mode = static_cast<std::uint16_t>(read_little_endian({row, table_->row_length}, 4, 2));
    if (v1_)
        result.reserved = static_cast<std::uint16_t>(read_little_endian({row, table_->row_length}, 6, 2));
    if (table_->columns & QELPAK_COLUMN_OFFSET)
        result.offset = known.offset;
    if (table_->columns & QELPAK_COLUMN_SIZE)
        result.size = known.size;
    if (known.timed)
        result.time = known.time;
    if (table_->columns & QELPAK_COLUMN_LINK)
        result.link = known.link;
    return result;
}

EntryType entry_type(const std::optional<std::uint32_t> &link)
{
    // A table without the link column and a row marked as no link both mean a plain file. Below, a
    // value other than the symbolic mark counts as a hard link.
    if (!link || *link == QELPAK_LINK_NONE)
        return EntryType::file;
    return *link == QELPAK_LINK_SYMBOLIC ? EntryType::symlink : EntryType::hardlink;
}

// Calls `each` for every directory in the section, in stored order, with its name, its time and
// the file offset where its entry begins, which is that of the time and not of the name.
void each_section_directory(std::istream &in, const std::string &shown, const EntryTableInfo &table,
                            const std::function<void(const std::string &, const Entry_Time &, std::uint64_t)> &each)
{
    if (!table.sound() || !table.section.present)
        return;
    // Checked whole when the table was read.
    std::vector<char> bytes(table.section.length);
    if (!read_at(in, shown, table.section.offset, bytes.data(), bytes.size()))
        unreadable(shown);
    std::size_t at = QELPAK_SECTION_HEADER_SIZE;
    for (std::uint32_t k = 0; k < table.section.count; ++k) {
        const Entry_Time time = read_time(bytes, at);
        const std::string name(bytes.data() + at + QELPAK_TIME_SIZE);
        each(name, time, table.section.offset + at);
        // An entry is a time, a name and the name's zero byte, so "APP" moves on by
        // QELPAK_TIME_SIZE + 4.
        at += QELPAK_TIME_SIZE + name.size() + 1;
    }
}

// Gives the UTC date and time down to the minute, or nullopt for a year outside 0 to 9999, which
// four digits cannot show.
std::optional<std::string> time_text(const Entry_Time &time)
{
    // Civil from days (Howard Hinnant's algorithm), in 64 bits throughout.
    const long long seconds = time.seconds;
    long long days = seconds / 86400, rest = seconds % 86400;
    // Division truncates toward zero, so a time before 1970 needs a borrowed day: -1 second gives
    // day -1 and 86399 seconds, which is 1969-12-31 23:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Counts days from 0000-03-01 instead of 1970-01-01. With years that start in March the leap
    // day comes last and does not shift the months before it.
    days += 719468;
    // An era is 400 years, or 146097 days. Taking off 146096 first rounds negative days down: day
    // -1 falls in era -1 as its day 146096.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long of_era = days - era * 146097;
    // The corrections take out the leap days, so that dividing by 365 gives the year. For
    // 1970-01-01, day 135080 of era 4 gives year 369 and day_of_year 306.
    const long long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const long long day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months are counted from March as 0. Day 306 gives mp 10, day 1 and month 1; January and
    // February belong to the next calendar year, so the year becomes 369 + 1600 + 1 = 1970.
    const long long mp = (5 * day_of_year + 2) / 153;
    const long long day = day_of_year - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = year_of_era + era * 400 + (month <= 2);
    if (year < 0 || year > 9999)
        return std::nullopt;
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld", year, month, day, rest / 3600,
                  rest / 60 % 60);
    return text;
}

// Calls `each` for every empty directory the table names, with the name and its file offset. The
// names lie back to back, so one seek to the first is enough and each read leaves the source at
// the next.
void each_table_directory(std::istream &in, const std::string &shown, const EntryTableInfo &table,
                          const std::function<void(const std::string &, std::uint64_t)> &each)
{
    if (!table.sound() || table.directory_count == 0)
        return;
    in.clear();
    StreamSource source(*in.rdbuf());
    char name[QELPAK_NAME_BUFFER];
    Records records{};
    records.source = source.get();
    records.name = name;
    if (Records_Seek(&records, static_cast<File_Offset>(table.directories_at())) != RECORD_OK)
        unreadable(shown);
    for (std::uint32_t k = 0; k < table.directory_count; ++k) {
        // The names were counted and measured when the table was read.
        const auto at = static_cast<std::uint64_t>(records.at);
        if (Records_Name(&records) != RECORD_OK)
            unreadable(shown);
        // name_bytes counts the zero byte as well, hence the 1 taken off. The name is copied into
        // a string because the next round reuses the buffer.
        each(std::string(name, records.name_bytes - 1), at);
    }
}

}  // namespace qelpak::format
