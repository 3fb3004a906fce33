#pragma once

#include "../format/sfx_file.hpp"
#include "../format/stub_identity.hpp"
#include "../format/table_file.hpp"
#include "failure.hpp"
#include "opened_file.hpp"

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace qelpak::tool {

// A self-extracting file read without running it: where its archive lies
// and what the archive holds, counted.
struct Inspection {
    format::SfxFile sfx;
    format::ScanSummary scan;
    // The rules of the host the file runs on: for DOS names ignore case,
    // devices hide behind names and only 8.3 names are kept; for Windows
    // names ignore case and some are reserved.
    unsigned rules() const;
};

// The QELPAK_RULES_* of names.h for a file whose stub is of `kind`: those
// of DOS, of Windows, and none for Linux (any other kind is judged as for
// Linux, where the walk refuses least).
unsigned name_rules(format::StubKind kind);

// Locates the archive in `file` (once: OpenedFile keeps it) and scans it,
// handing every record and problem to `sink` as it is read.  Throws
// FormatError or Failure with the reason when the file is not ours or
// cannot be read.
Inspection inspect(OpenedFile &file, format::ScanSink &sink);

// The same, counting only.
Inspection inspect(OpenedFile &file);

// Whether the archive's records can be read at all: not for a compressed
// file whose block index does not hold together.
bool records_readable(OpenedFile &file);

// The Failure for a file whose archive the scan found damaged.
Failure damaged(const std::filesystem::path &file);

using ProblemReport = std::function<void(const format::Problem &)>;

// The first of two passes over the records: the key of each entry's name
// as the host compares names (sim::CreatedFiles::key()), for the checks
// and the simulated run to keep what they know of the paths per entry
// rather than per directory.  Names the scan faulted, and every name
// behind a faulty directory record, are never created and left out.
class EntryKeys : public format::ScanSink {
  public:
    explicit EntryKeys(unsigned name_rules) : rules_(name_rules) {}
    void directory(const std::string &, std::uint64_t, bool faulty) override { faulty_ = faulty; }
    void entry(const format::Entry &entry) override;
    std::vector<std::uint64_t> take() { return std::move(keys_); }

  private:
    unsigned rules_;
    bool faulty_ = false;
    std::vector<std::uint64_t> keys_;
};

// Everything verify judges an archive by, and attach checks before it puts
// a stub in front of one.  Fed by the scan, it reports each problem as it
// is found, in file order:
//   - the scan's own: records cut short, names that are too long, unsafe or
//     outside the directory under the target's rules (a device name for
//     DOS and Windows, and for Windows the names it reserves or changes);
//   - the paths the walk would meet in an empty directory, on through the
//     archive where the walk would stop (it makes the directories on each
//     name's path): a name with a file on the way that an earlier entry
//     made, a name that is a directory made for an earlier entry, a name
//     of an earlier entry that the run made read-only (its mode in the
//     entry table, read_modes()), and (as warnings, kind duplicate_path)
//     entries that replace an earlier one, for DOS and Windows also when
//     their names differ only in case, for DOS also when only the 8.3
//     forms of their names are one;
//   - for DOS, as warnings (kind not_dos_name), names that are not 8.3
//     names, which DOS would cut short, and as failures (kind
//     dos_code_page_byte) names with a byte above 127, which each DOS
//     reads by its code page;
//   - the same for the empty directories of an entry table, handed on
//     after the scan with empty_directory().
// What it keeps per entry is CreatedFiles' slot, for the names of `keys`
// (EntryKeys of a first pass over the same records), and no more: a
// directory no entry is named after is never in anybody's way.
class ArchiveChecks : public format::ScanSink {
  public:
    // `name_rules` are those of the host the file runs on (name_rules()).
    ArchiveChecks(unsigned name_rules, const std::vector<std::uint64_t> &keys, ProblemReport report);
    ~ArchiveChecks() override;

    // The modes of the sound entry table of `file`, read a row an entry: an
    // entry whose mode lets no one write it is read-only once made.
    // Without, no entry is.
    void read_modes(OpenedFile &file);

    void directory(const std::string &name, std::uint64_t offset, bool faulty) override;
    void entry(const format::Entry &entry) override;
    void problem(const format::Problem &problem) override;

    // The `number`th empty directory of the entry table, stored at
    // `offset`: made after every entry, with the directories above it.
    void empty_directory(const std::string &name, std::uint64_t offset, std::size_t number);

    // Problems that fail the run, and warnings; of the warnings, names that
    // are not DOS names.
    std::uint64_t failures() const { return failures_; }
    std::uint64_t warnings() const { return warnings_; }
    std::uint64_t not_dos_names() const { return not_dos_names_; }
    // Of the failures, DOS names with a byte above 127.
    std::uint64_t code_page_names() const { return code_page_names_; }

  private:
    void report(format::Problem problem);

    unsigned rules_;
    bool dos_;
    ProblemReport report_;
    struct Paths;
    std::unique_ptr<Paths> paths_;  // none once the directory is at fault
    bool directory_read_ = false;
    std::optional<format::EntryTableRows> modes_;
    std::uint64_t failures_ = 0;
    std::uint64_t warnings_ = 0;
    std::uint64_t not_dos_names_ = 0;
    std::uint64_t code_page_names_ = 0;
};

// What verify checks of a file with a sound entry table, fed by the scan:
// that the directory record is the one the table recorded, that each entry
// has its row, whose name and size are those its record checksum covers,
// whose mode word is one the format allows and whose checksum is that of
// the entry's content (read here), and at the end that the archive holds
// every entry the table counts.  Contents are read in file order through
// one buffer.  With Reach::records, what list and info check, only what
// the run can be told to stop at without reading a content: the directory
// record, each entry's row and record checksum, and the count.
class TableChecks : public format::ScanSink {
  public:
    enum class Reach { records, contents };
    // `file`'s table, which must be sound.
    TableChecks(OpenedFile &file, ProblemReport report, Reach reach = Reach::contents);
    ~TableChecks() override;

    void directory(const std::string &name, std::uint64_t offset, bool faulty) override;
    void entry(const format::Entry &entry) override;
    // After the scan.
    void finish(const format::ScanSummary &scan);

    std::uint64_t failures() const { return failures_; }
    // Of the failures, rows whose mode or reserved word the format does not
    // allow: the stub masks the mode and runs on, so only verify fails them.
    std::uint64_t row_problems() const { return row_problems_; }
    // Each entry's content checksum, by entry number from 1 (index 0 for
    // the first), as read here; nullopt where its content is cut short or
    // its record does not match.
    std::vector<std::optional<std::uint32_t>> take_checksums() { return std::move(checksums_); }

  private:
    void report(format::Problem problem);
    // Nullopt past a damaged block of a compressed file.
    std::optional<std::uint32_t> content_checksum(const format::Entry &entry);

    format::EntryTableInfo table_;
    std::uint64_t file_size_;  // where the records end
    bool stored_stream_;
    ProblemReport report_;
    Reach reach_;
    format::EntryTableRows rows_;
    std::unique_ptr<std::istream> content_;
    std::uint64_t position_ = 0;  // of content_
    std::vector<char> block_;
    std::uint64_t failures_ = 0;
    std::uint64_t row_problems_ = 0;
    std::vector<std::optional<std::uint32_t>> checksums_;
};

// Hands everything on to each of its sinks, in order: the passes that go
// over the records together share one scan.
class Sinks : public format::ScanSink {
  public:
    Sinks() = default;
    Sinks(std::initializer_list<format::ScanSink *> sinks) : sinks_(sinks) {}
    void add(format::ScanSink &sink) { sinks_.push_back(&sink); }
    void directory(const std::string &name, std::uint64_t offset, bool faulty) override
    {
        for (format::ScanSink *sink : sinks_)
            sink->directory(name, offset, faulty);
    }
    void entry(const format::Entry &entry) override
    {
        for (format::ScanSink *sink : sinks_)
            sink->entry(entry);
    }
    void problem(const format::Problem &problem) override
    {
        for (format::ScanSink *sink : sinks_)
            sink->problem(problem);
    }

  private:
    std::vector<format::ScanSink *> sinks_;
};

// The entries' keys (EntryKeys) of `file`, in a pass of their own.
std::vector<std::uint64_t> entry_keys(OpenedFile &file, unsigned name_rules);

// Where a sound entry table and a sound block index lie in the gap, for
// the gap check; nothing for either where it is missing or damaged.
format::GapTable gap_table(const format::EntryTableInfo &table, const format::BlocksInfo &blocks);

// What verify judges an archive by beyond the part in front of it: the
// checks of ArchiveChecks and, where the file has a sound entry table,
// those of TableChecks and the table's empty directories, each problem and
// warning handed to `report` in file order.  One pass over the records,
// which with a table reads every content once; `keys` are those of an
// earlier pass (EntryKeys).
struct Judgement {
    std::uint64_t failures = 0;
    std::uint64_t row_problems = 0;  // of the failures, see TableChecks
    std::uint64_t code_page_names = 0;  // of the failures, see ArchiveChecks
    std::uint64_t warnings = 0;
    // The contents' checksums as read (TableChecks::take_checksums), for
    // the simulated run; empty without a sound table.
    std::vector<std::optional<std::uint32_t>> checksums;
    // Each entry's key (EntryKeys), which the simulated run keeps its
    // paths by: read once for both.
    std::vector<std::uint64_t> keys;
};
Judgement judge_archive(OpenedFile &file, std::vector<std::uint64_t> keys, unsigned name_rules,
                        const ProblemReport &report);

// The walk itself, against the simulated disk of an empty directory, its
// messages dropped: the kind of the failure it would stop at
// (FAILURE_NONE for a clean run).  The name the walk was at, which the
// failure's message is about, goes to *failed_name where it is given.
// With `checksums` (Judgement::checksums), a content whose checksum is
// known is not read again; with `judged`, its checksums and the entries'
// keys are those of judge_archive, and the names are not read for them
// again.
// `walk` is that of the file's stub (format::StubWalk): the walk run here
// is today's, without subfolders for a walk that made none; what else an
// earlier walk does differently verify judges apart.  The walk reads the
// file through a duplicate of its descriptor, not by its path again.
int simulate_run(OpenedFile &file, unsigned name_rules,
                 const Judgement *judged = nullptr,
                 const format::StubWalk &walk = format::stub_walk(format::current_walk),
                 std::string *failed_name = nullptr);

// The line the walk printed for the failure `kind` it returned, about
// `name`, control bytes shown as '?', without its line end.
std::string failure_line(int kind, const std::string &name);

}  // namespace qelpak::tool
