// Everything the qelpak tool knows about self-extracting files: finding and
// patching the stub's data_offset, writing records, and reading an archive
// back the way the extractor would.  Byte-level constants come from
// layout.h, which the stub itself includes.
#pragma once

#include "layout.h"
#include "names.h"
#include "systems.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qelpak::format {

inline constexpr std::array<char, QELPAK_MARKER_SIZE> offset_marker{QELPAK_MARKER_BYTES};
inline constexpr std::size_t max_name_length = QELPAK_MAX_NAME_LENGTH;
inline constexpr std::uint64_t max_content_size = 0xFFFFFFFFu;
inline constexpr std::uint32_t unpatched_offset = QELPAK_UNPATCHED_OFFSET;

class FormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Positions of every occurrence of the marker in `bytes`.
std::vector<std::size_t> find_markers(std::span<const char> bytes);

// Where the 4-byte data_offset field of a stub image lies; throws
// FormatError when the marker is missing or occurs more than once.
std::size_t data_offset_field(std::span<const char> stub);

// The unsigned little-endian integer of `width` bytes at `at`.
std::uint64_t read_little_endian(std::span<const char> bytes, std::size_t at, std::size_t width);

std::uint32_t read_data_offset(std::span<const char> bytes, std::size_t field);
void patch_data_offset(std::span<char> stub, std::uint32_t value);

// The system the executable header at the front of `bytes` is for
// (systems.hpp; sfx_file.hpp, read_executable).
StubKind stub_kind(std::span<const char> bytes);

// Encoding records.  Names are checked by the caller; these only encode.
std::string encode_name(std::string_view name);
std::array<char, QELPAK_SIZE_FIELD> encode_size(std::uint32_t size);

// The entry table (layout.h): one row per entry in archive order.
struct TableEntry {
    std::uint32_t checksum = 0;               // CRC-32C of the content
    std::uint16_t mode = QELPAK_MODE_ABSENT;  // permission bits, or absent
    std::uint32_t record = 0;                 // record_checksum() of the entry
    // A compressed archive's: where the entry's record starts in the
    // stored stream.
    std::uint64_t offset = 0;
    std::uint64_t size = 0;  // the content's whole size (the size column)
    Entry_Time time{};       // its modification time (the time column)
    // QELPAK_LINK_NONE, QELPAK_LINK_SYMBOLIC, or the number of the entry
    // this one is a second name of (the link column).
    std::uint32_t link = QELPAK_LINK_NONE;
};

// The checksum of an entry's record that a version 2 table keeps: its
// stored name with the zero byte, then its size field.
std::uint32_t record_checksum(std::string_view name, std::uint32_t size);

// The checksum of the directory record, its name with the zero byte.
std::uint32_t directory_checksum(std::string_view name);

// Which table is written: its version and, for version 2, its columns.
struct TableFormat {
    std::uint32_t version = QELPAK_TABLE_VERSION;
    std::uint32_t columns = QELPAK_CREATE_COLUMNS;
    std::uint32_t required = QELPAK_CREATE_REQUIRED;
    // Bytes of a row; 0 for those of the columns this qelpak knows.  A
    // longer row holds columns of a later qelpak, written as zeros.
    std::uint32_t row_length = 0;

    // What create writes for a stub of extension `extension_version`
    // (a version 1 stub reads only version 1 tables); attach writes no
    // modes or times, but sizes.
    static TableFormat for_create(std::uint32_t extension_version);
    static TableFormat for_attach(std::uint32_t extension_version);
    static TableFormat version_1();
    // A compressed archive's: create's columns and each record's offset,
    // which a stub that decodes no blocks refuses.
    static TableFormat for_blocks();
    // What create writes for a tree on a stub that reads sizes, times and
    // links (a stub of an earlier walk skips the first two): every column
    // but the offset (with `blocks`) and the link (with `links`) present,
    // the size column required where a content passes 4 GiB (`big`).
    static TableFormat for_tree(bool blocks, bool big, bool links);
    std::uint32_t header_size() const;
    std::uint32_t row_bytes() const;
};

// The table's size for `entries` rows and empty directories whose stored
// names take `directory_bytes` bytes with their zero bytes.
std::uint64_t entry_table_size(const TableFormat &format, std::uint64_t entries,
                               std::uint64_t directory_bytes);

// The whole table, its checksum included, for the archive whose directory
// record names `directory`.  Names are checked by the caller.
std::string encode_entry_table(const TableFormat &format, std::string_view directory,
                               std::span<const TableEntry> entries,
                               std::span<const std::string> directories);

// A directory the run gives its time, last of all: the directory record's
// or one inside it that the run makes.
struct TimedDirectory {
    std::string name;  // as stored
    Entry_Time time{};
};

// The directory section's size for `directories`.
std::uint64_t directory_section_size(std::span<const TimedDirectory> directories);

// The directory section that follows a table with the time column:
// `flags` (QELPAK_RUN_*) and each directory's time, its checksum
// included.  Names are checked by the caller.
std::string encode_directory_section(std::uint32_t flags, std::span<const TimedDirectory> directories);

// Sets the patched dword slot at `slot` (QELPAK_EXTENSION_*_AT) of the
// record extension in `stub`, whose data_offset field lies at `field`;
// throws FormatError when the stub has no extension.
void patch_extension_slot(std::span<char> stub, std::size_t field, std::size_t slot,
                          std::uint32_t value);
bool has_extension(std::span<const char> stub, std::size_t field);
// The codecs that stub decodes, a mask of QELPAK_CODEC_BIT: the codecs
// dword of an extension of QELPAK_EXTENSION_DECODING_SIZE bytes or more;
// 0 (it stores only) for a shorter extension, or none.  Every reader of
// what a stub decodes (create, verify, info, the build's checks) asks here.
std::uint32_t decoded_codecs(std::span<const char> stub, std::size_t field);

// Where a builder patches a stub whose data_offset field lies at `field`:
// that field, and with the extension its patched slots.  A stub is known
// by its bytes with these set back to unpatched.
std::vector<std::size_t> patched_fields(std::size_t field, bool extension);

// The checksum of `bytes`, continuing `checksum`.
std::uint32_t checksum_of(std::span<const char> bytes, std::uint32_t checksum = 0);

// Why a stored name cannot be extracted as it is; nullopt when it can.
// `length` is the name's full length where `name` holds only its start.
std::optional<std::string> name_problem(std::string_view name, std::uint64_t length = 0);

// The same, and for the directory record that it makes one new directory
// on a host with `name_rules` (QELPAK_RULES_* of names.h).
std::optional<std::string> directory_name_problem(std::string_view name, std::uint64_t length,
                                                  unsigned name_rules);

// The same for an entry, and that it lies inside `directory`.
std::optional<std::string> entry_name_problem(std::string_view directory, std::string_view name,
                                              std::uint64_t length, unsigned name_rules);

class EntryTableRows;
struct TableRow;

// What an entry is: a regular file, a symbolic link (its content is the
// target) or a hard link to an earlier entry (its content is that entry's
// stored name), as the table's link column says; a file without it holds
// regular files only.
enum class LinkKind { none, symbolic, hard };

// Why `target` cannot be the target of the symbolic link stored as
// `link_name` (an entry name judged inside already) on a host with
// `name_rules`, by the link rule (Is_Unsafe_Link_Target of names.h), in
// words; nullopt when following it stays inside the directory.
std::optional<std::string> link_target_problem(std::string_view link_name, std::string_view target,
                                               unsigned name_rules);

// One file entry as found in an archive.  Offsets are absolute positions in
// the file that holds the archive.
struct Entry {
    std::string name;  // at most max_name_length + 1 bytes of it
    // The content's size: the size column's where the table has one,
    // else the record's size field.
    std::uint64_t size = 0;
    std::uint64_t name_offset = 0;
    std::uint64_t content_offset = 0;
    std::size_t index = 0;      // 1 for the first entry
    bool faulty_name = false;   // the scan reported a problem with the name
    LinkKind link = LinkKind::none;
    std::uint32_t link_to = 0;  // a hard link's entry, 1 for the first
    // A link's content as stored, read whole where it is at most
    // QELPAK_MAX_LINK_LENGTH bytes and there.
    std::string target;
    // The modification time, where the table keeps one.
    std::optional<Entry_Time> time;
    // The record's size field: the size's low 32 bits.
    std::uint32_t size_field() const { return static_cast<std::uint32_t>(size); }
};

struct Problem {
    enum class Kind {
        truncated_name,
        truncated_size,
        truncated_content,
        name_too_long,
        unsafe_name,
        empty_name,
        missing_directory,
        duplicate_path,
        read_only_file,  // the same path as an earlier entry made read-only, never replaced
        not_dos_name,
        dos_code_page_byte,  // a byte above 127 in a DOS name, which each DOS reads its own way
        dos_path_too_long,   // a DOS path longer than DOS keeps, even from the root directory
        table_mismatch,  // the entry table disagrees with the archive or its contents
        damaged_block_index,  // a compressed archive's index does not hold together: nothing can be read
        damaged_block,        // a block that fails its checks ends the stored stream where it begins
        unsafe_link,   // a symbolic link whose target the link rule refuses, or that is not one at all
        bad_hard_link, // a hard link to no earlier entry, or whose stored name is not one
        link_order,    // a regular entry or hard link behind a symbolic link
        no_lead_byte,  // an archive whose table requires the lead byte without one at data_offset
    };
    Kind kind;
    // Index of the entry concerned: 0 is the directory record, 1 the first
    // file entry.
    std::size_t index = 0;
    std::string name;
    std::uint64_t offset = 0;
    std::string message;
    // Names the record concerned in place of `index` where it is none of
    // the archive's ("entry table", "empty directory 2").
    std::string record = {};
    // A warning tells of something the run does that the user may not
    // expect; it does not fail the run.
    bool warning() const { return kind == Kind::duplicate_path || kind == Kind::not_dos_name; }
    // Whether `offset` counts in the archive's records (the directory
    // record, an entry, a block's first stored byte), which for a
    // compressed archive is its stored stream, rather than in the file.
    bool in_records() const { return record.empty() || kind == Kind::damaged_block; }
};

// "entry 3 'dir\\x' at byte 120: content cut short: ..."; with
// `stored_stream` (a compressed archive's problem) an offset in the
// records is "at byte 120 of the stored stream".
std::string describe(const Problem &problem, bool stored_stream = false);

// What a scan hands on as it reads, in file order: the directory record,
// each entry whose size field it read, and every fault of the records,
// each before the record it concerns is handed on (a cut-short content
// after it).  A sink keeps what it needs; the scan itself keeps nothing.
class ScanSink {
  public:
    virtual ~ScanSink() = default;
    // The directory record, read to its zero byte; `faulty` when it drew a
    // problem.
    virtual void directory(const std::string &, std::uint64_t /*offset*/, bool /*faulty*/) {}
    virtual void entry(const Entry &) {}
    virtual void problem(const Problem &) {}
};

// What a scan found, counted: the same whatever the archive's size.
struct ScanSummary {
    std::string directory;
    std::uint64_t entry_count = 0;
    std::uint64_t content_bytes = 0;  // the sizes the entries declare
    std::uint64_t largest_size = 0;
    std::uint64_t symbolic_links = 0;
    std::uint64_t hard_links = 0;
    std::uint64_t problem_count = 0;
    std::optional<Entry> first_entry;
    std::uint64_t archive_offset = 0;
    std::uint64_t archive_size = 0;
    bool intact() const { return problem_count == 0; }
};

// Reads the archive that starts at `start` in `in` (whose total length is
// `file_size`) record by record, as the extractor would, and notes every
// fault of the records themselves.  It reads past faults where the layout
// still tells where the next record begins, and stops where it does not.
// `name_rules` are those of the host the file runs on.  Each record and
// problem goes to `sink` as it is found; memory stays the same however
// many entries there are.
// With `rows` (a sound table's, read along), each entry's size is the size
// column's where it has one (its low 32 bits must be the record's field),
// and links are told and checked: a symbolic link's target is read and
// judged by the link rule, a hard link must name an earlier entry, and no
// regular entry or hard link may follow a symbolic link.
ScanSummary scan_archive(std::istream &in, std::uint64_t start, std::uint64_t file_size,
                         unsigned name_rules, ScanSink &sink, EntryTableRows *rows = nullptr);

// The directory record's name alone, when the archive at `start` holds it
// whole (up to its zero byte, at most max_name_length bytes); nullopt
// otherwise.
std::optional<std::string> read_directory_name(std::istream &in, std::uint64_t start,
                                               std::uint64_t file_size);

// A scan with every entry and problem kept, for small archives and tests;
// the commands stream.
struct Scan : ScanSummary {
    std::vector<Entry> entries;
    std::vector<Problem> problems;
};

Scan scan_archive(std::istream &in, std::uint64_t start, std::uint64_t file_size,
                  unsigned name_rules = 0, EntryTableRows *rows = nullptr);

}  // namespace qelpak::format
