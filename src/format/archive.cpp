/*
 * Writes and reads the byte structures of an archive: the offset fields patched into a stub, the
 * entry table, the directory section and the stream of records. For writing, a TableFormat chooses
 * the columns, the size functions give the length that goes into a header, and the encoders end
 * their bytes with a checksum. For reading, scan_archive walks the directory name and then each
 * entry's name, size field and content, drawing one table row per entry where rows are given, and
 * hands what it finds to a ScanSink. The name checks put the verdicts of the C rules of names.h
 * into sentences, and the scan reports those as problems.
 */
#include "archive.hpp"

#include "checksum.h"
#include "entry_table.h"
#include "records.h"
#include "stored_stream.hpp"
#include "stream_source.hpp"
#include "table_file.hpp"

#include "dos_names.hpp"
#include "names.h"
#include "windows_names.hpp"

#include <algorithm>
#include <string>

namespace qelpak::format {

std::vector<std::size_t> find_markers(std::span<const char> bytes)
{
    std::vector<std::size_t> found;
    auto it = bytes.begin();
    while ((it = std::search(it, bytes.end(), offset_marker.begin(), offset_marker.end())) !=
           bytes.end()) {
        found.push_back(static_cast<std::size_t>(it - bytes.begin()));
        // One byte on, not a whole marker, so that occurrences that overlap are counted too;
        // data_offset_field depends on an honest count.
        ++it;
    }
    return found;
}

// Where the data_offset field starts: right behind the one marker. No marker or several is an
// error and not a guess, since patching the wrong place would damage the stub's code or data. The
// field must also lie whole inside the stub, so callers may read or write it without another
// check.
std::size_t data_offset_field(std::span<const char> stub)
{
    const auto markers = find_markers(stub);
    if (markers.empty())
        throw FormatError("no data_offset marker found: not a QELPAK stub");
    if (markers.size() > 1)
        throw FormatError("data_offset marker found " + std::to_string(markers.size()) +
                          " times: the stub is ambiguous");
    const std::size_t field = markers.front() + offset_marker.size();
    if (field + QELPAK_SIZE_FIELD > stub.size())
        throw FormatError("data_offset marker at the very end: the stub is truncated");
    return field;
}

// Starts at the highest byte and shifts it up as lower ones join: the bytes 10 02 00 00 (hex) give
// 0x210, which is 528. The cast to unsigned char keeps bytes from 0x80 up from being extended with
// sign bits. `width` is at most 8, and the caller makes sure that the bytes are there.
std::uint64_t read_little_endian(std::span<const char> bytes, std::size_t at, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t k = width; k-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[at + k]);
    return value;
}

// `field` is a position that data_offset_field returned for these bytes; it is not checked again
// here.
std::uint32_t read_data_offset(std::span<const char> bytes, std::size_t field)
{
    return static_cast<std::uint32_t>(read_little_endian(bytes, field, QELPAK_SIZE_FIELD));
}

// Looks for the field anew, so it throws as data_offset_field does, before any byte of the stub is
// changed.
void patch_data_offset(std::span<char> stub, std::uint32_t value)
{
    const std::size_t field = data_offset_field(stub);
    const auto encoded = encode_size(value);
    std::copy(encoded.begin(), encoded.end(), stub.begin() + static_cast<std::ptrdiff_t>(field));
}

// A name as a record stores it, with its zero byte: five characters take six bytes. The checksums
// below cover that zero too. A zero inside the name would end it early for a reader, which
// name_problem refuses.
std::string encode_name(std::string_view name)
{
    std::string record(name);
    record.push_back('\0');
    return record;
}

// Every column of this version is required. The row length stays 0, because row_bytes knows the
// fixed length from the version.
TableFormat TableFormat::version_1()
{
    return {QELPAK_TABLE_V1_VERSION, QELPAK_V1_COLUMNS, QELPAK_V1_COLUMNS, 0};
}

// The one format here that states its row length, so its rows may be longer than their columns
// need; encode_entry_table fills the rest with zeros.
TableFormat TableFormat::for_blocks()
{
    return {QELPAK_TABLE_VERSION, QELPAK_BLOCKS_COLUMNS, QELPAK_BLOCKS_REQUIRED, QELPAK_BLOCKS_ROW_LENGTH};
}

TableFormat TableFormat::for_create(std::uint32_t extension_version)
{
    return extension_version < 2 ? version_1() : TableFormat{};
}

// Sizes and times are written in any case, and `big` merely makes the sizes required. Offsets and
// links are added and required in one step, so neither can be in the table as an optional column.
TableFormat TableFormat::for_tree(bool blocks, bool big, bool links)
{
    TableFormat format;
    format.columns = QELPAK_CREATE_COLUMNS | QELPAK_COLUMN_SIZE | QELPAK_COLUMN_TIME;
    format.required = QELPAK_CREATE_REQUIRED;
    if (blocks) {
        format.columns |= QELPAK_COLUMN_OFFSET;
        format.required |= QELPAK_COLUMN_OFFSET;
    }
    if (big)
        format.required |= QELPAK_COLUMN_SIZE;
    if (links) {
        format.columns |= QELPAK_COLUMN_LINK;
        format.required |= QELPAK_COLUMN_LINK;
    }
    return format;
}

TableFormat TableFormat::for_attach(std::uint32_t extension_version)
{
    if (extension_version < 2)
        return version_1();
    // Sizes, so that the run counts what it will write before it makes
    // anything; another tool's archive keeps no modes or times.
    constexpr std::uint32_t required = QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_RECORD;
    return {QELPAK_TABLE_VERSION, required | QELPAK_COLUMN_SIZE, required, 0};
}

std::uint32_t TableFormat::header_size() const
{
    return version == QELPAK_TABLE_V1_VERSION ? QELPAK_TABLE_V1_HEADER_SIZE : QELPAK_TABLE_HEADER_SIZE;
}

// A stated row_length wins; 0 means that the length follows from the columns. The header, the size
// and the padding of a row all take it from here, so they agree.
std::uint32_t TableFormat::row_bytes() const
{
    if (version == QELPAK_TABLE_V1_VERSION)
        return QELPAK_TABLE_V1_ROW_LENGTH;
    return row_length ? row_length : Entry_Table_Known_Length(columns);
}

// `directory_bytes` counts each directory name with its zero byte. The sum is made in 64 bits, so
// that a table that is too large shows as such in the limit check instead of wrapping to a small
// number.
std::uint64_t entry_table_size(const TableFormat &format, std::uint64_t entries,
                               std::uint64_t directory_bytes)
{
    return format.header_size() + entries * format.row_bytes() + directory_bytes +
           QELPAK_TABLE_CHECKSUM_SIZE;
}

std::uint32_t record_checksum(std::string_view name, std::uint32_t size)
{
    const std::string stored = encode_name(name);
    return Entry_Record_Checksum(stored.data(), static_cast<unsigned>(stored.size()), size);
}

std::uint32_t directory_checksum(std::string_view name)
{
    const std::string stored = encode_name(name);
    return Checksum_Update(0, stored.data(), stored.size());
}

namespace {

void append_dword(std::string &out, std::uint32_t value)
{
    const auto bytes = encode_size(value);
    out.append(bytes.begin(), bytes.end());
}

// The low half goes first, to match read_little_endian: 0x100000002 is written as the dword 2 and
// then the dword 1.
void append_qword(std::string &out, std::uint64_t value)
{
    append_dword(out, static_cast<std::uint32_t>(value));
    append_dword(out, static_cast<std::uint32_t>(value >> 32));
}

void append_time(std::string &out, const Entry_Time &time)
{
    append_qword(out, static_cast<std::uint64_t>(time.seconds));
    append_dword(out, time.nanoseconds);
}

}  // namespace

// Has to count just what encode_directory_section appends, since the result is written into the
// section's header as its length. The 1 is the zero byte of each name.
std::uint64_t directory_section_size(std::span<const TimedDirectory> directories)
{
    std::uint64_t size = QELPAK_SECTION_HEADER_SIZE + QELPAK_TABLE_CHECKSUM_SIZE;
    for (const TimedDirectory &directory : directories)
        size += QELPAK_TIME_SIZE + directory.name.size() + 1;
    return size;
}

// The limit is checked before anything is built. The order is magic, version, length, flags,
// count, then a time and a name for each directory, and the checksum last.
std::string encode_directory_section(std::uint32_t flags, std::span<const TimedDirectory> directories)
{
    const std::uint64_t size = directory_section_size(directories);
    if (size > QELPAK_TABLE_MAX_LENGTH)
        throw FormatError("the directory section would take " + std::to_string(size) +
                          " bytes, over the format's limit of " + std::to_string(QELPAK_TABLE_MAX_LENGTH));
    static constexpr char magic[] = {QELPAK_SECTION_MAGIC_BYTES};
    std::string out(std::begin(magic), std::end(magic));
    out.reserve(size);
    append_dword(out, QELPAK_SECTION_VERSION);
    append_dword(out, static_cast<std::uint32_t>(size));
    append_dword(out, flags);
    append_dword(out, static_cast<std::uint32_t>(directories.size()));
    for (const TimedDirectory &directory : directories) {
        append_time(out, directory.time);
        out.append(directory.name.c_str(), directory.name.size() + 1);
    }
    // The sum is taken before the call appends to `out`, so it covers everything from the magic
    // on, but not itself.
    append_dword(out, checksum_of(out));
    return out;
}

std::uint32_t checksum_of(std::span<const char> bytes, std::uint32_t checksum)
{
    return Checksum_Update(checksum, bytes.data(), bytes.size());
}

// Rows carry no names, so `entries` must be in the order of the records: the scan pairs the two by
// position alone. The directory names follow the rows, each with its zero byte, and the checksum
// over all of it ends the table.
std::string encode_entry_table(const TableFormat &format, std::string_view directory,
                               std::span<const TableEntry> entries,
                               std::span<const std::string> directories)
{
    std::uint64_t directory_bytes = 0;
    for (const std::string &name : directories)
        directory_bytes += name.size() + 1;
    const std::uint64_t size = entry_table_size(format, entries.size(), directory_bytes);
    if (size > QELPAK_TABLE_MAX_LENGTH)
        throw FormatError("the entry table would take " + std::to_string(size) +
                          " bytes, over the format's limit of " +
                          std::to_string(QELPAK_TABLE_MAX_LENGTH));
    static constexpr char magic[] = {QELPAK_TABLE_MAGIC_BYTES};
    std::string out(std::begin(magic), std::end(magic));
    out.reserve(size);
    const bool v1 = format.version == QELPAK_TABLE_V1_VERSION;
    append_dword(out, format.version);
    append_dword(out, static_cast<std::uint32_t>(size));
    append_dword(out, static_cast<std::uint32_t>(entries.size()));
    append_dword(out, static_cast<std::uint32_t>(directories.size()));
    // The first version's header ends with the two counts. The later one describes its own rows
    // and adds the checksum of the directory record's name.
    if (!v1) {
        append_dword(out, format.row_bytes());
        append_dword(out, format.columns);
        append_dword(out, format.required);
        append_dword(out, directory_checksum(directory));
    }
    for (const TableEntry &entry : entries) {
        // Where this row begins, for the padding at its end.
        const std::size_t row = out.size();
        append_dword(out, entry.checksum);
        if (v1) {
            append_dword(out, entry.mode);  // the mode word, then a word of zero
            continue;
        }
        // A column that is left out takes no room, so the place of each depends on the ones before
        // it; another order here would be another format.
        if (format.columns & QELPAK_COLUMN_MODE) {
            // Low byte first, like the wider fields: mode 0644 is 0x1A4 and is stored as A4 01.
            out.push_back(static_cast<char>(entry.mode & 0xFF));
            out.push_back(static_cast<char>(entry.mode >> 8));
        }
        if (format.columns & QELPAK_COLUMN_RECORD)
            append_dword(out, entry.record);
        if (format.columns & QELPAK_COLUMN_OFFSET)
            append_qword(out, entry.offset);
        if (format.columns & QELPAK_COLUMN_SIZE)
            append_qword(out, entry.size);
        if (format.columns & QELPAK_COLUMN_TIME)
            append_time(out, entry.time);
        if (format.columns & QELPAK_COLUMN_LINK)
            append_dword(out, entry.link);
        // Brings the row to the length the header states, with zeros behind the last column. Rows
        // of the first version have left the loop's body before this.
        out.resize(row + format.row_bytes(), '\0');
    }
    for (const std::string &name : directories)
        out.append(name.c_str(), name.size() + 1);
    append_dword(out, checksum_of(out));
    return out;
}

// Whether the extension follows the data_offset field directly. The length is tested first, so
// that the comparison does not run past the end of a short stub.
bool has_extension(std::span<const char> stub, std::size_t field)
{
    static constexpr char magic[] = {QELPAK_EXTENSION_MAGIC_BYTES};
    const std::size_t at = field + QELPAK_SIZE_FIELD;
    return at + QELPAK_EXTENSION_SIZE <= stub.size() &&
           std::equal(std::begin(magic), std::end(magic), stub.begin() + static_cast<std::ptrdiff_t>(at));
}

// 0 stands for "decodes nothing" and is the answer for a stub without the extension as well as for
// one whose extension is too short to have the codecs field. The length it states and the bytes
// really there are both tested, since the one does not prove the other.
std::uint32_t decoded_codecs(std::span<const char> stub, std::size_t field)
{
    if (!has_extension(stub, field))
        return 0;
    const std::size_t at = field + QELPAK_SIZE_FIELD;
    const auto length = read_little_endian(stub, at + QELPAK_EXTENSION_LENGTH_AT, 4);
    if (length < QELPAK_EXTENSION_DECODING_SIZE || at + QELPAK_EXTENSION_DECODING_SIZE > stub.size())
        return 0;
    return static_cast<std::uint32_t>(read_little_endian(stub, at + QELPAK_EXTENSION_CODECS_AT, 4));
}

// `slot` counts from the start of the extension, not of the stub. has_extension has shown that
// QELPAK_EXTENSION_SIZE bytes are there, and a slot has to lie within them.
void patch_extension_slot(std::span<char> stub, std::size_t field, std::size_t slot,
                          std::uint32_t value)
{
    if (!has_extension(stub, field))
        throw FormatError("this stub has no record extension: it was made before entry tables");
    const auto encoded = encode_size(value);
    std::copy(encoded.begin(), encoded.end(),
              stub.begin() + static_cast<std::ptrdiff_t>(field + QELPAK_SIZE_FIELD + slot));
}

// Positions of all the dwords a builder may change. The extension's slots stand side by side from
// the table slot on, four bytes each, so k = 2 is 8 bytes behind the first.
std::vector<std::size_t> patched_fields(std::size_t field, bool extension)
{
    std::vector<std::size_t> fields{field};
    if (extension)
        for (std::size_t k = 0; k < QELPAK_EXTENSION_PATCHED_SLOTS; ++k)
            fields.push_back(field + QELPAK_SIZE_FIELD + QELPAK_EXTENSION_TABLE_AT + 4 * k);
    return fields;
}

// Lowest byte first on any host: 528, or 0x210, becomes 10 02 00 00 in hex. read_little_endian
// reverses it.
std::array<char, QELPAK_SIZE_FIELD> encode_size(std::uint32_t size)
{
    std::array<char, QELPAK_SIZE_FIELD> field{};
    for (std::size_t k = 0; k < QELPAK_SIZE_FIELD; ++k)
        field[k] = static_cast<char>(size >> (8 * k) & 0xFF);
    return field;
}

namespace {

// The first component of `name` ('\\' and '/' separate) that `refused`
// holds to, if any.
template <typename Refused>
std::optional<std::string> first_component(std::string_view name, Refused refused)
{
    // `at` may equal the size, so that the empty component behind a last separator is tested too:
    // "A\" is tried as "A" and then as "". For "A\B" the second pass sets `at` to 4, past the size
    // of 3, and the loop ends.
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t end = name.find_first_of("\\/", at);
        if (end == std::string_view::npos)
            end = name.size();
        if (refused(name.data() + at, static_cast<unsigned>(end - at)))
            return std::string(name.substr(at, end - at));
        at = end + 1;
    }
    return std::nullopt;
}

// The words for the rule `name` breaks, as the C checks of names.h judged
// it.
std::string unsafe_path_reason(std::string_view name, Name_Rule rule)
{
    switch (rule) {
    case NAME_ABSOLUTE:
        return "it is absolute";
    case NAME_DRIVE:
        return "it starts with a drive";
    case NAME_CONTROL:
        return "it holds a control byte (shown as '?')";
    case NAME_DOTS:
        // If no component matches, the switch is left for the general sentence at the end, so a
        // reason is returned for every rule.
        if (auto dots = first_component(name, Is_Dots_And_Spaces))
            return "the component '" + *dots + "' is made of dots and spaces only, which DOS reads as "
                   "the directory itself or a parent";
        break;
    default:
        break;
    }
    return "it reaches outside the directory";
}

}  // namespace

std::optional<std::string> name_problem(std::string_view name, std::uint64_t length)
{
    // `length` is the name's length in the archive, which can be more than was kept of it. 0 means
    // that `name` is whole and speaks for itself.
    if (length == 0)
        length = name.size();
    if (name.empty())
        return "empty name";
    if (length > max_name_length)
        return "name of " + std::to_string(length) + " bytes, over the limit of " +
               std::to_string(max_name_length);
    // Has to come before the C rules: they stop at the first zero byte and would judge just the
    // part in front of it.
    if (name.find('\0') != std::string_view::npos)
        return "name holds a zero byte";
    // A string_view need not end in a zero byte, so the C rules get a copy that does.
    const std::string copy(name);
    if (const Name_Rule rule = Is_Unsafe_Path(copy.c_str()))
        return "unsafe path: " + unsafe_path_reason(name, rule);
    return std::nullopt;
}

namespace {

// The words for a host's rule `rule` that a component of `name` breaks
// (a device name; for Windows also a reserved character, a trailing dot
// or space, a name that is not UTF-8), naming the component; nullopt for
// a rule of no host.
std::optional<std::string> host_component_problem(std::string_view name, unsigned rules, Name_Rule rule)
{
    if ((rules & QELPAK_RULES_WINDOWS) && (rule == NAME_DOS_DEVICE || rule == NAME_WINDOWS)) {
        // Both tests run on each component in turn, so the one named is the first that breaks
        // either rule.
        const auto component = first_component(name, [](const char *at, unsigned length) {
            return Is_Dos_Device_Name(at, length) || Is_Windows_Unsafe_Component(at, length);
        });
        if (!component)
            return std::nullopt;
        // windows_name_problem may have no words for the component; the general ones step in then.
        const auto why = windows_name_problem(*component);
        return "unsafe path: '" + *component + "': " + why.value_or("Windows refuses it");
    }
    if (rule == NAME_DOS_DEVICE)
        if (auto device = first_component(name, Is_Dos_Device_Name))
            return "unsafe path: '" + *device +
                   "' is a DOS device name, which DOS would open in place of a file";
    if (rule == NAME_DOS_MISREAD)
        if (auto component = first_component(name, Is_Dos_Unsafe_Component))
            return "unsafe path: '" + *component + "': " + dos_misread(*component);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> directory_name_problem(std::string_view name, std::uint64_t length,
                                                  unsigned name_rules)
{
    if (auto why = name_problem(name, length))
        return why;
    const std::string copy(name);
    // name_problem has passed by now, so the copy holds no zero byte and the C rule sees the whole
    // name.
    const Name_Rule rule = Is_Unsafe_Directory_Name(copy.c_str(), name_rules);
    if (rule == NAME_SAFE)
        return std::nullopt;
    if (rule == NAME_SEPARATOR)
        return "unsafe path: the directory record names one new directory, without a separator";
    if (auto why = host_component_problem(name, name_rules, rule))
        return why;
    // For a rule without words of its own: the name is still refused.
    return "unsafe path";
}

std::optional<std::string> entry_name_problem(std::string_view directory, std::string_view name,
                                              std::uint64_t length, unsigned name_rules)
{
    if (auto why = name_problem(name, length))
        return why;
    const std::string dir(directory), copy(name);
    const Name_Rule rule = Is_Unsafe_Entry_Name(dir.c_str(), copy.c_str(), name_rules);
    if (rule == NAME_SAFE)
        return std::nullopt;
    // The rules in the order the words tell them: inside the directory
    // first, then a device anywhere, then the rest of the host's.
    constexpr unsigned host_only =
        QELPAK_RULES_DOS_DEVICES | QELPAK_RULES_DOS_NAMES | QELPAK_RULES_WINDOWS;
    // Asked again with the host's rules off. If the name passes now, it lies inside the directory
    // and the host's rules alone refused it; otherwise the sentence about the directory below is
    // the right one.
    if (Is_Unsafe_Entry_Name(dir.c_str(), copy.c_str(), name_rules & ~host_only) == NAME_SAFE) {
        // A third question, without the rules for DOS names, so that a device name is told before
        // a misread one. This and the choice below it rely on NAME_SAFE being zero: with no device
        // found, the first verdict is explained.
        const Name_Rule device =
            Is_Unsafe_Entry_Name(dir.c_str(), copy.c_str(), name_rules & ~QELPAK_RULES_DOS_NAMES);
        if (auto why = host_component_problem(name, name_rules, device ? device : rule))
            return why;
    }
    return "unsafe path: not inside the directory '" + dir + "' (entries are named '" + dir +
           "\\NAME', with no empty component)";
}

std::optional<std::string> link_target_problem(std::string_view link_name, std::string_view target,
                                               unsigned name_rules)
{
    if (target.size() > QELPAK_MAX_LINK_LENGTH)
        return "link target of " + std::to_string(target.size()) + " bytes, over the limit of " +
               std::to_string(QELPAK_MAX_LINK_LENGTH);
    // As for names, a zero byte has to be found before the C rule, which would see the target end
    // there.
    if (target.find('\0') != std::string_view::npos)
        return "link target holds a zero byte";
    const std::string name(link_name), copy(target);
    const Name_Rule rule = Is_Unsafe_Link_Target(name.c_str(), copy.c_str(), name_rules);
    switch (rule) {
    case NAME_SAFE:
        return std::nullopt;
    case NAME_LINK_EMPTY:
        return "unsafe link target: it is empty";
    case NAME_LINK_TOO_LONG:
        return "link target over the limit of " + std::to_string(QELPAK_MAX_LINK_LENGTH) + " bytes";
    case NAME_LINK_ZERO:
        return "link target holds a zero byte";
    case NAME_LINK_LATE_PARENT:
        return "unsafe link target '" + copy +
               "': '..' after another component (a link's '..' may only come first)";
    case NAME_LINK_ABOVE:
        // The first component of the link's own name is the directory the archive extracts into.
        return "unsafe link target '" + copy + "': it leads above the directory '" +
               name.substr(0, name.find_first_of("\\/")) + "'";
    default:
        break;
    }
    // The answers of host_component_problem all begin with "unsafe path: ". Everything up to the
    // first colon and space is cut off, so that the sentence speaks of a link target instead.
    if (auto why = host_component_problem(target, name_rules, rule))
        return "unsafe link target '" + copy + "': " + why->substr(why->find(": ") + 2);
    return "unsafe link target '" + copy + "': " + unsafe_path_reason(target, rule);
}

namespace {

// The record reader (records.h) over the tool's stream, as the stubs read
// their archives.
class RecordReader {
  public:
    explicit RecordReader(std::istream &in) : source_(*in.rdbuf())
    {
        // The C reader keeps a pointer into this object's own buffer_, so a RecordReader has to
        // stay where it was made: the Records of a copy would still write into the first one's
        // buffer.
        records_.source = source_.get();
        records_.name = buffer_;
    }

    Records &records() { return records_; }
    std::uint64_t at() const { return static_cast<std::uint64_t>(records_.at); }

    void seek(std::uint64_t at) { Records_Seek(&records_, static_cast<File_Offset>(at)); }

    // Reads a name up to its zero byte into `name` and returns its
    // length.  Only the first max_name_length + 1 bytes are kept, so a
    // hostile archive without zero bytes cannot make us hold it all.
    // `complete` is false when the file ends before the zero byte.
    std::uint64_t name(std::string &name, bool &complete)
    {
        const std::uint64_t start = at();
        int fault = Records_Name(&records_);
        // For a whole name the count includes the zero byte, which the string does not take over.
        name.assign(buffer_, fault == RECORD_OK ? records_.name_bytes - 1 : records_.name_bytes);
        // The rest of an overlong name is read and dropped, so that the reader ends up behind its
        // zero byte and the length returned below is the true one.
        if (fault == RECORD_NAME_TOO_LONG)
            fault = Records_Name_Rest(&records_);
        complete = fault == RECORD_OK;
        // A name of 5 bytes moves the reader by 6, so 1 is taken off. A name cut off by the end of
        // the file has no zero byte, and all the bytes passed count.
        return at() - start - (complete ? 1 : 0);
    }

    // The size field; how many of its bytes there were where it is cut
    // short.
    std::optional<std::uint32_t> size(std::uint64_t &got)
    {
        // `got` is set on failure alone; the caller reads it just for the message about a field
        // cut short.
        if (Records_Size(&records_) == RECORD_OK)
            return records_.size_field;
        got = static_cast<std::uint64_t>(Source_Tell(records_.source)) - at();
        return std::nullopt;
    }

    // Moves past the content just sized.  A small content is read out of
    // the stream's buffer: seeking would empty the buffer and cost a read
    // of the file for every entry.
    void skip()
    {
        static byte scratch[4096];
        // The bytes land in `scratch` and are not looked at; reading them is merely the cheaper
        // way to move on.
        if (records_.size <= sizeof scratch)
            Records_Pass(&records_, scratch, sizeof scratch, nullptr);
        else
            seek(at());
    }

    // Past a content of `size` bytes at `content`, which the size column
    // gives where it passes the field's 32 bits.
    void skip(std::uint64_t content, std::uint64_t size)
    {
        // The field holds the low 32 bits. A content of 4294967301 bytes has 5 in its field, so
        // skipping by the field would land 4 GiB too early; the seek uses the full size instead.
        if (size == records_.size)
            skip();
        else
            seek(content + size);
    }

    // The whole content just sized, a link's, of at most
    // QELPAK_MAX_LINK_LENGTH bytes; false where the source failed.
    bool content(std::string &bytes)
    {
        // The caller has compared the size with QELPAK_MAX_LINK_LENGTH, so one pass leaves the
        // whole content in `block`.
        byte block[QELPAK_MAX_LINK_LENGTH];
        if (Records_Pass(&records_, block, sizeof block, nullptr) != RECORD_OK)
            return false;
        bytes.assign(reinterpret_cast<const char *>(block), static_cast<std::size_t>(records_.size));
        return true;
    }

  private:
    StreamSource source_;
    char buffer_[QELPAK_NAME_BUFFER];
    Records records_{};
};

// Tests in the order of name_problem, so that kind and message agree. The reader keeps one byte
// more than max_name_length, which is enough for an overlong name to show as one here.
Problem::Kind kind_of_name_problem(std::string_view name)
{
    if (name.empty())
        return Problem::Kind::empty_name;
    if (name.size() > max_name_length)
        return Problem::Kind::name_too_long;
    return Problem::Kind::unsafe_name;
}

}  // namespace

// Gives lines like "entry 3 'DIR\FILE' at byte 528: empty name". A problem that names its own
// record is introduced by that; otherwise index 0 is the directory record. The words on the stored
// stream tell that the offset counts in the unpacked stream, not in the file.
std::string describe(const Problem &problem, bool stored_stream)
{
    std::string where = !problem.record.empty() ? problem.record
                        : problem.index == 0    ? "directory record"
                                                : "entry " + std::to_string(problem.index);
    if (!problem.name.empty())
        where += " '" + problem.name + "'";
    return where + " at byte " + std::to_string(problem.offset) +
           (stored_stream && problem.in_records() ? " of the stored stream" : "") + ": " + problem.message;
}

namespace {

// Why a link's content cannot be what its kind says; nullopt where it
// can.  `what` names it: "its target", "the name it links to".
std::optional<std::string> link_text_problem(const Entry &entry, const std::string &what)
{
    // The size comes first: a text over the limit was not read, so its `target` is empty and would
    // be reported as that.
    if (entry.size > QELPAK_MAX_LINK_LENGTH)
        return what + " of " + std::to_string(entry.size) + " bytes is over the limit of " +
               std::to_string(QELPAK_MAX_LINK_LENGTH);
    if (entry.target.empty())
        return what + " is empty";
    if (entry.target.find('\0') != std::string::npos)
        return what + " holds a zero byte";
    return std::nullopt;
}

}  // namespace

// Positions are absolute in `in`, and `file_size` is where the archive ends. A bad name or link is
// reported and the walk goes on, since the next record can still be found; after a cut record or a
// size that contradicts the table it returns, with what it counted so far. Problems go to the sink
// and are not thrown, so the caller has to look at problem_count. `rows` may be null.
ScanSummary scan_archive(std::istream &in, std::uint64_t start, std::uint64_t file_size,
                         unsigned name_rules, ScanSink &sink, EntryTableRows *rows)
{
    ScanSummary scan;
    scan.archive_offset = start;
    scan.archive_size = start < file_size ? file_size - start : 0;

    // The one way a problem leaves the scan, so that problem_count matches what the sink was
    // handed.
    auto problem = [&](Problem::Kind kind, std::size_t index, const std::string &name,
                       std::uint64_t offset, std::string message) {
        ++scan.problem_count;
        sink.problem({kind, index, name, offset, std::move(message)});
    };

    if (start >= file_size) {
        problem(Problem::Kind::truncated_name, 0, "", start,
                "no archive: data_offset " + std::to_string(start) + " is at or past the end (" +
                    std::to_string(file_size) + " bytes)");
        return scan;
    }
    in.clear();
    RecordReader reader(in);
    reader.seek(start);

    Entry entry;
    std::string &name = entry.name;
    bool complete = false;
    std::uint64_t length = reader.name(name, complete);
    scan.directory = name;
    if (!complete) {
        problem(Problem::Kind::truncated_name, 0, name, start,
                "directory name without its zero byte (" + std::to_string(length) +
                    " bytes to the end)");
        return scan;
    }
    // Entries are judged against a directory only where it is one.
    const auto directory_problem = directory_name_problem(name, length, name_rules);
    if (directory_problem)
        problem(kind_of_name_problem(name), 0, name, start, "directory record: " + *directory_problem);
    // Called before the first entry, with the verdict on the name, so that a sink knows the
    // directory by the time entries arrive.
    sink.directory(scan.directory, start, directory_problem.has_value());

    // A compressed archive's stored stream ends early where a block is
    // damaged, which a content passed over does not show: a name past that
    // end was never reached, and the content before it is the one cut.
    const auto *stored = dynamic_cast<const StoredStream *>(&in);
    Entry last;
    std::size_t first_symbolic = 0;  // the first symbolic link's entry
    // Index 0 is the directory record, so entries count from 1. An archive ends exactly where a
    // content ends; bytes left over are read as the start of another name.
    for (std::size_t index = 1; reader.at() < file_size; ++index) {
        entry.index = index;
        entry.name_offset = reader.at();
        length = reader.name(name, complete);
        if (!complete && stored && index > 1 && stored->held() < entry.name_offset) {
            // Reported for the entry before. With its content at 700, 400 bytes long, and a stream
            // that ended at 900, the message says 200 of 400 bytes.
            problem(Problem::Kind::truncated_content, index - 1, last.name, last.content_offset,
                    "content cut short: " + std::to_string(stored->held() - last.content_offset) + " of " +
                        std::to_string(last.size) + " bytes");
            return scan;
        }
        if (!complete) {
            problem(Problem::Kind::truncated_name, index, name, entry.name_offset,
                    std::to_string(length) +
                        " bytes after the last entry, without a zero byte: a truncated name");
            return scan;
        }
        // Under a refused directory record the entries get the general checks alone; otherwise
        // that one mistake could be reported again for each of them.
        const auto why = directory_problem
                             ? name_problem(name, length)
                             : entry_name_problem(scan.directory, name, length, name_rules);
        entry.faulty_name = why.has_value();
        if (why)
            problem(kind_of_name_problem(name), index, name, entry.name_offset, *why);

        const std::uint64_t size_at = reader.at();
        std::uint64_t got = 0;
        const auto size = reader.size(got);
        if (!size) {
            problem(Problem::Kind::truncated_size, index, name, size_at,
                    "size field cut short: " + std::to_string(got) + " of 4 bytes");
            return scan;
        }
        entry.size = *size;
        entry.content_offset = size_at + QELPAK_SIZE_FIELD;
        // One Entry serves every record, so what the last one left has to be cleared; a record
        // without a table row would otherwise pass for a link.
        entry.link = LinkKind::none;
        entry.link_to = 0;
        entry.target.clear();
        entry.time.reset();
        // One row is drawn for each record that got this far, which keeps the table in step with
        // the stream. Without a row, the entry is what its record alone says.
        const std::optional<TableRow> row = rows ? rows->next() : std::nullopt;
        if (row) {
            // The run checks the field against the column before it makes
            // anything, and cannot tell where the next record begins if
            // they disagree.
            if (row->size && static_cast<std::uint32_t>(*row->size) != *size) {
                // A size of 4294967301 in the table agrees with a field of 5, its low 32 bits; a
                // field of 6 ends the scan here.
                problem(Problem::Kind::table_mismatch, index, name, size_at,
                        "its size field says " + std::to_string(*size) +
                            " bytes, which are not the low 32 bits of the entry table's size of " +
                            std::to_string(*row->size));
                return scan;
            }
            if (row->size)
                entry.size = *row->size;
            entry.time = row->time;
            const EntryType type = entry_type(row->link);
            entry.link = type == EntryType::symlink    ? LinkKind::symbolic
                         : type == EntryType::hardlink ? LinkKind::hard
                                                       : LinkKind::none;
            if (entry.link == LinkKind::hard)
                entry.link_to = *row->link;
        }
        // Subtracting keeps the test right for sizes near the 64-bit limit, where adding the
        // offset would wrap. The size field was read whole, so content_offset is not past
        // file_size.
        const bool whole = entry.size <= file_size - entry.content_offset;
        bool passed = false;  // the reader is past the content
        if (entry.link != LinkKind::none && whole && entry.size <= QELPAK_MAX_LINK_LENGTH) {
            if (!reader.content(entry.target))
                return scan;  // the stream failed: its reader says why
            // Without this, the skip at the end of the loop would move past the same content a
            // second time.
            passed = true;
        }
        if (entry.link != LinkKind::none && !entry.faulty_name && whole) {
            // Whatever is wrong with a link, the run makes nothing for it.
            std::optional<std::string> link_why;
            Problem::Kind kind = Problem::Kind::unsafe_link;
            if (entry.link == LinkKind::symbolic) {
                // A target too long to read is judged by its size alone.
                link_why = entry.size > QELPAK_MAX_LINK_LENGTH
                               ? link_text_problem(entry, "its target")
                               : link_target_problem(name, entry.target, name_rules);
            } else {
                kind = Problem::Kind::bad_hard_link;
                // The file linked to has to exist when the link is made. Entry 4 may link to entry
                // 3, but not to itself or to entry 5.
                if (entry.link_to >= index)
                    link_why = "a hard link to entry " + std::to_string(entry.link_to) +
                          ", which is not an earlier entry";
                else
                    link_why = link_text_problem(entry, "the name it links to");
            }
            if (link_why) {
                // Despite its name the flag covers a bad link as well; it also keeps the order
                // check below from reporting the same entry twice.
                entry.faulty_name = true;
                problem(kind, index, name, entry.name_offset, *link_why);
            }
        }
        // A refused symbolic link counts here too: the order is that of the records, whatever
        // becomes of them.
        if (entry.link == LinkKind::symbolic && !first_symbolic)
            first_symbolic = index;
        if (entry.link != LinkKind::symbolic && first_symbolic && !entry.faulty_name) {
            entry.faulty_name = true;
            problem(Problem::Kind::link_order, index, name, entry.name_offset,
                    std::string(entry.link == LinkKind::hard ? "a hard link" : "a regular entry") +
                        " behind the symbolic link of entry " + std::to_string(first_symbolic) +
                        ": the run makes symbolic links after every other entry");
        }

        ++scan.entry_count;
        scan.content_bytes += entry.size;
        scan.largest_size = std::max(scan.largest_size, entry.size);
        scan.symbolic_links += entry.link == LinkKind::symbolic;
        scan.hard_links += entry.link == LinkKind::hard;
        if (!scan.first_entry)
            scan.first_entry = entry;
        // The entry goes to the sink before a cut content is reported, so it is listed and counted
        // even when it is the last thing the scan can read.
        sink.entry(entry);
        if (!whole) {
            problem(Problem::Kind::truncated_content, index, name, entry.content_offset,
                    "content cut short: " + std::to_string(file_size - entry.content_offset) + " of " +
                        std::to_string(entry.size) + " bytes");
            return scan;
        }
        // Only a stored stream can show later that this content was cut, so the copy is spared for
        // plain files.
        if (stored)
            last = entry;
        if (!passed)
            reader.skip(entry.content_offset, entry.size);
    }
    return scan;
}

// The name alone, for a caller that needs no scan. It is not judged: an empty or unsafe name is
// returned as it stands, and nullopt means that there is no whole name of allowed length at
// `start`.
std::optional<std::string> read_directory_name(std::istream &in, std::uint64_t start,
                                               std::uint64_t file_size)
{
    if (start >= file_size)
        return std::nullopt;
    in.clear();
    RecordReader reader(in);
    reader.seek(start);
    std::string name;
    bool complete = false;
    const std::uint64_t length = reader.name(name, complete);
    if (!complete || length > max_name_length)
        return std::nullopt;
    return name;
}

namespace {

// Keeps everything it is handed.
class Collector : public ScanSink {
  public:
    // Holds a reference, so the Scan has to outlive it. The counts are not kept here; they come
    // back as the summary.
    explicit Collector(Scan &scan) : scan_(scan) {}
    void entry(const Entry &entry) override { scan_.entries.push_back(entry); }
    void problem(const Problem &problem) override { scan_.problems.push_back(problem); }

  private:
    Scan &scan_;
};

}  // namespace

Scan scan_archive(std::istream &in, std::uint64_t start, std::uint64_t file_size,
                  unsigned name_rules, EntryTableRows *rows)
{
    Scan scan;
    Collector collector(scan);
    // The collector fills the lists of `scan` while the other overload runs. Assigning to the base
    // part alone then adds the summary and leaves those lists in place.
    static_cast<ScanSummary &>(scan) = scan_archive(in, start, file_size, name_rules, collector, rows);
    return scan;
}

}  // namespace qelpak::format
