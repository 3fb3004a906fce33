// What list, info and verify say alike: a problem on stderr, the setup
// program a file names, the parts of their JSON documents they share.
#pragma once

#include "../format/archive.hpp"
#include "../format/table_file.hpp"
#include "inspection.hpp"
#include "json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qelpak::tool {

// The scan list and info make, handing the records to `sinks` and, where
// the table is sound, checking them against it as the run does before it
// reads a content (TableChecks::Reach::records: the run stops at an entry
// whose name or size the table does not cover, or at a count cut short),
// each problem of those checks to `report`.
struct RecordsChecked {
    Inspection inspection;
    bool intact = false;  // the scan's and the table's
};
RecordsChecked checked_scan(OpenedFile &file, Sinks sinks, const ProblemReport &report);

// "qelpak: 'FILE': PROBLEM" on stderr; `stored_stream` for a compressed
// file, whose records' offsets count in its stored stream.
void print_problem_to_stderr(const std::filesystem::path &file, const format::Problem &problem,
                             bool stored_stream = false);

// The setup program the file's stub runs after a successful extraction,
// from its record's setup slot (the entry's number, 1 for the first).
struct SetupProgram {
    std::uint32_t entry = 0;
    std::optional<std::string> name;  // nullopt: no entry of that number
    // The last entry of the same path (as the host compares names), whose
    // file is the one the run starts: `entry` unless a later one replaces it.
    std::uint64_t last = 0;
};

// How the stub of a file with a setup slot treats it: as its system's row
// says, and as the Linux stubs do for a stub of no system qelpak knows.
using SetupHandling = format::Setup;
SetupHandling setup_handling(format::StubKind kind);

// The setup program of a file located as `sfx`, looked up as the scan
// goes by: its name, and the last entry of its path as a host with
// `name_rules` compares names.  Nothing where the record names none.
class SetupLookup : public format::ScanSink {
  public:
    SetupLookup(const format::SfxFile &sfx, unsigned name_rules);
    void entry(const format::Entry &entry) override;
    // After the scan.
    const std::optional<SetupProgram> &setup() const { return setup_; }

  private:
    std::optional<SetupProgram> setup_;
    unsigned rules_;
    std::optional<std::uint64_t> key_;
};

// "runs APP\bin\setup.sh after extraction", as the stub's --list says it;
// for a stub that does not run it (`kind`'s), what becomes of it.
std::string runs_line(const SetupProgram &setup, format::StubKind kind);

// "setup": null, or the entry's number and its name (null when there is
// no such entry).
void write_setup(JsonWriter &json, const std::optional<SetupProgram> &setup);

// "entry_table": null where the stub points at none.
void write_entry_table(JsonWriter &json, const format::EntryTableInfo &table);

// Why the stub of a compressed file cannot read it: it decodes no blocks
// of the index's codec, so the run fails before it writes anything;
// nullopt where it can (or the file is stored, or its index damaged).
std::optional<std::string> undecodable_text(OpenedFile &file);

// The same as a warning on stderr, for list and extract, which read the
// file all the same.
void warn_unless_decoded(OpenedFile &file);

// "compression": null for a stored file; for a compressed one the codec,
// the stored and compressed sizes and the blocks, from its index.
void write_compression(JsonWriter &json, OpenedFile &file);

// "offsets": what the records' offsets count in, "file" or, for a
// compressed file, "stored_stream".
void write_offsets(JsonWriter &json, OpenedFile &file);

// The head every document starts with.
void write_head(JsonWriter &json, std::string_view command, const std::filesystem::path &file);

}  // namespace qelpak::tool
