// qelpak list, info and verify: read a self-extracting file, never run it.
#include "../extractor/extractor.h"
#include "../format/names.h"
#include "../platform/sim/sim_world.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "inspection.hpp"
#include "stub.hpp"
#include "text.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <vector>

namespace qelpak::tool {

namespace {

std::string plural(std::uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void print_problem_to_stderr(const std::filesystem::path &file, const format::Problem &problem)
{
    std::cerr << "qelpak: " << quoted(file) << ": " << printable(format::describe(problem)) << '\n';
}

// The JSON document, written as the scan reads: the entries as they come,
// the problems (which the document lists after them) kept up to a limit
// and counted beyond it.
class JsonListing : public format::ScanSink {
  public:
    static constexpr std::size_t kept_problems = 100;

    JsonListing(const std::filesystem::path &file, const format::EntryTableInfo &table)
        : file_(file), table_(table)
    {
        if (table.sound())
            rows_.emplace(file, table);
    }

    void directory(const std::string &name, std::uint64_t, bool) override { head(name); }

    void entry(const format::Entry &entry) override
    {
        const auto row = rows_ ? rows_->next() : std::nullopt;
        std::cout << (entries_ ? ",\n" : "\n") << "    {\"name\": " << json_string(entry.name)
                  << ", \"size\": " << entry.size << ", \"offset\": " << entry.content_offset
                  << ", \"mode\": " << json_mode(row) << ", \"checksum\": " << json_checksum(row)
                  << "}";
        ++entries_;
    }

    void problem(const format::Problem &problem) override
    {
        print_problem_to_stderr(file_, problem);
        if (problems_.size() < kept_problems)
            problems_.push_back(problem);
    }

    // `runs_setup`: the file names a setup program, whose stored name is
    // `setup` (null in the document when no entry has its number).
    void finish(const format::ScanSummary &scan, bool runs_setup, const std::optional<std::string> &setup)
    {
        if (!headed_)
            head(scan.directory);  // a directory record cut short
        std::cout << (entries_ ? "\n  ],\n" : "],\n");
        if (runs_setup)
            std::cout << "  \"setup\": " << (setup ? json_string(*setup) : "null") << ",\n";
        std::cout << "  \"count\": " << scan.entry_count << ",\n";
        std::cout << "  \"total_bytes\": " << scan.content_bytes << ",\n";
        std::cout << "  \"intact\": " << (scan.intact() && !table_.problem ? "true" : "false")
                  << ",\n";
        std::cout << "  \"entry_table\": ";
        if (!table_.present) {
            std::cout << "null,\n";
        } else {
            std::cout << "{\"offset\": " << table_.offset << ", \"entries\": " << table_.entry_count
                      << ", \"empty_directories\": [";
            std::size_t count = 0;
            format::each_table_directory(file_, table_, [&](const std::string &name, std::uint64_t) {
                std::cout << (count++ ? ", " : "") << json_string(name);
            });
            std::cout << "], \"problem\": "
                      << (table_.problem ? json_string(*table_.problem) : std::string("null"))
                      << "},\n";
        }
        std::cout << "  \"problems\": [";
        for (std::size_t k = 0; k < problems_.size(); ++k) {
            const auto &problem = problems_[k];
            std::cout << (k ? ",\n" : "\n") << "    {\"index\": " << problem.index
                      << ", \"name\": " << json_string(problem.name)
                      << ", \"offset\": " << problem.offset
                      << ", \"message\": " << json_string(problem.message) << "}";
        }
        std::cout << (problems_.empty() ? "],\n" : "\n  ],\n");
        std::cout << "  \"problems_omitted\": " << scan.problem_count - problems_.size() << "\n}\n";
    }

  private:
    void head(const std::string &directory)
    {
        std::cout << "{\n  \"file\": " << json_string(file_.string()) << ",\n";
        std::cout << "  \"directory\": " << json_string(directory) << ",\n";
        std::cout << "  \"entries\": [";
        headed_ = true;
    }

    static std::string json_mode(const std::optional<format::TableRow> &row)
    {
        if (!row || row->mode == QELPAK_MODE_ABSENT)
            return "null";
        char text[16];
        std::snprintf(text, sizeof text, "\"%04o\"", row->mode);
        return text;
    }
    static std::string json_checksum(const std::optional<format::TableRow> &row)
    {
        if (!row)
            return "null";
        char text[16];
        std::snprintf(text, sizeof text, "\"%08x\"", row->checksum);
        return text;
    }

    const std::filesystem::path &file_;
    const format::EntryTableInfo &table_;
    std::optional<format::EntryTableRows> rows_;
    bool headed_ = false;
    std::uint64_t entries_ = 0;
    std::vector<format::Problem> problems_;
};

// The text listing's entries, sizes right-aligned in a column `width` wide.
class TextListing : public format::ScanSink {
  public:
    // `table` only for the long form, which shows each entry's mode.
    TextListing(const std::filesystem::path &file, std::size_t width,
                const format::EntryTableInfo *table = nullptr)
        : file_(file), width_(width), table_(table)
    {
        if (table && table->sound())
            rows_.emplace(file, *table);
    }

    void directory(const std::string &name, std::uint64_t, bool) override
    {
        std::cout << printable(name) << '\n';
        headed_ = true;
    }

    void entry(const format::Entry &entry) override
    {
        const std::string size = std::to_string(entry.size);
        if (table_) {
            const auto row = rows_ ? rows_->next() : std::nullopt;
            std::cout << '-' << format::mode_text(row ? row->mode : QELPAK_MODE_ABSENT) << "  ";
        }
        std::cout << std::string(width_ - std::min(width_, size.size()), ' ') << size << "  "
                  << printable(entry.name) << '\n';
    }

    void problem(const format::Problem &problem) override { print_problem_to_stderr(file_, problem); }

    void finish(const format::ScanSummary &scan)
    {
        if (!headed_)
            std::cout << printable(scan.directory) << '\n';  // a directory record cut short
        // The long form lists the table's empty directories after the
        // entries, where the run makes them.
        std::uint64_t directories = 0;
        if (table_)
            format::each_table_directory(file_, *table_, [&](const std::string &name, std::uint64_t) {
                std::cout << 'd' << format::mode_text(QELPAK_MODE_ABSENT) << "  "
                          << std::string(width_, ' ') << "  " << printable(name) << '\n';
                ++directories;
            });
        std::cout << plural(scan.entry_count, "file", "files") << ", "
                  << plural(scan.content_bytes, "byte", "bytes");
        if (directories)
            std::cout << ", " << plural(directories, "empty directory", "empty directories");
        std::cout << '\n';
    }

  private:
    const std::filesystem::path &file_;
    std::size_t width_;
    const format::EntryTableInfo *table_;
    std::optional<format::EntryTableRows> rows_;
    bool headed_ = false;
};

// The setup program the file's stub runs after a successful extraction,
// from its record's setup slot (the entry's number, 1 for the first).
struct SetupProgram {
    std::uint32_t entry = 0;
    std::optional<std::string> name;  // nullopt: no entry of that number
};

class SetupEntry : public format::ScanSink {
  public:
    explicit SetupEntry(SetupProgram &setup) : setup_(setup) {}
    void entry(const format::Entry &entry) override
    {
        if (entry.index == setup_.entry)
            setup_.name = entry.name;
    }

  private:
    SetupProgram &setup_;
};

std::optional<SetupProgram> setup_program(const std::filesystem::path &file, const format::SfxFile &sfx)
{
    if (sfx.setup_slot == QELPAK_UNPATCHED_OFFSET || sfx.setup_slot == 0)
        return std::nullopt;
    SetupProgram setup;
    setup.entry = sfx.setup_slot;
    SetupEntry sink(setup);
    inspect(file, sfx, sink);
    return setup;
}

// "runs APP\bin\setup.sh after extraction", as the stub's --list says it.
std::string runs_line(const SetupProgram &setup)
{
    if (!setup.name)
        return "runs entry " + std::to_string(setup.entry) + " after extraction, which it does not hold";
    return "runs " + printable(*setup.name) + " after extraction";
}

}  // namespace

int run_list(const ListOptions &options)
{
    // No directory record at all: there is nothing to list.
    const format::SfxFile sfx = format::locate_archive(options.file);
    warn_unless_genuine(options.file, sfx);
    if (sfx.data_offset >= sfx.file_size)
        throw Failure("no archive found: " + quoted(options.file) + " ends at byte " +
                      std::to_string(sfx.file_size) + ", where its archive would begin");
    // A damaged table is said first; its rows are not shown.
    const format::EntryTableInfo table = format::read_entry_table(options.file, sfx);
    if (table.problem)
        std::cerr << "qelpak: " << quoted(options.file) << ": entry table at byte " << table.offset
                  << ": damaged: " << printable(*table.problem) << '\n';
    Inspection inspection;
    if (options.json) {
        JsonListing listing(options.file, table);
        inspection = inspect(options.file, sfx, listing);
        const auto setup = setup_program(options.file, sfx);
        listing.finish(inspection.scan, setup.has_value(), setup ? setup->name : std::nullopt);
    } else {
        // A first pass for the width of the size column.
        const std::uint32_t largest = inspect(options.file, sfx).scan.largest_size;
        TextListing listing(options.file, std::to_string(largest).size(),
                            options.long_format ? &table : nullptr);
        inspection = inspect(options.file, sfx, listing);
        listing.finish(inspection.scan);
        if (const auto setup = setup_program(options.file, sfx))
            std::cout << runs_line(*setup) << '\n';
    }
    if (!inspection.scan.intact() || table.problem)
        throw damaged(options.file);
    return 0;
}

int run_info(const InspectOptions &options)
{
    const Inspection inspection = inspect(options.file);
    const auto &sfx = inspection.sfx;
    const auto &scan = inspection.scan;
    const std::uint64_t stub_size = sfx.image_size.value_or(sfx.data_offset);
    const format::EntryTableInfo table = format::read_entry_table(options.file, sfx);
    const format::StubIdentity identity = identify_stub(options.file, sfx, gap_table(table));
    std::cout << "file:          " << printable(options.file.string()) << " (" << sfx.file_size
              << " bytes)\n";
    std::cout << "stub:          " << format::to_string(sfx.kind) << ", " << stub_size
              << " bytes, " << (identity.genuine() ? "made by qelpak" : "not a stub qelpak made")
              << "\n";
    // A version this qelpak does not know may have its fields elsewhere.
    if (sfx.has_extension && sfx.extension_version != QELPAK_EXTENSION_VERSION)
        std::cout << "extension:     version " << sfx.extension_version
                  << ", which this qelpak does not know\n";
    else if (sfx.has_extension)
        std::cout << "extension:     version " << sfx.extension_version
                  << (sfx.builder.empty() ? std::string()
                                          : ", made by qelpak " + printable(sfx.builder))
                  << "\n";
    else
        std::cout << "extension:     none (a stub made before entry tables)\n";
    std::cout << "data_offset:   " << sfx.data_offset << "\n";
    if (stub_size < sfx.data_offset)
        std::cout << "gap:           " << sfx.data_offset - stub_size
                  << " bytes between the image and the archive"
                  << (table.sound()
                          ? ": the entry table (" + plural_text(table.length, "byte", "bytes") + ")" +
                                (sfx.data_offset - stub_size > table.length
                                     ? " and " + std::to_string(sfx.data_offset - stub_size - table.length) +
                                           " more"
                                     : std::string())
                          : std::string())
                  << (identity.gap_nonzero ? ", " + std::to_string(identity.gap_nonzero) +
                                                 " of them not zero"
                                           : std::string())
                  << "\n";
    std::cout << "archive:       " << scan.archive_size << " bytes\n";
    std::cout << "directory:     " << printable(scan.directory) << "\n";
    std::cout << "entries:       " << scan.entry_count << " (" << scan.content_bytes
              << " content bytes)\n";
    if (!table.present)
        std::cout << "entry table:   none (no checksums: contents cannot be checked)\n";
    else if (table.problem)
        std::cout << "entry table:   at byte " << table.offset << ", damaged: "
                  << printable(*table.problem) << "\n";
    else
        std::cout << "entry table:   at byte " << table.offset << ", "
                  << plural(table.entry_count, "entry", "entries") << ", "
                  << plural(table.directory_count, "empty directory", "empty directories") << "\n";
    if (const auto setup = setup_program(options.file, sfx))
        std::cout << "setup:         " << runs_line(*setup) << "\n";
    const bool intact = scan.intact() && !table.problem;
    std::cout << "intact:        " << (intact ? "yes" : "no (see 'qelpak verify')") << "\n";
    if (!intact)
        throw damaged(options.file);
    return 0;
}

namespace {

// What verify says of the part in front of the archive: a stub that is not
// ours, padding that is not zero bytes (the entry table aside), and an
// entry table that does not hold together.
std::vector<std::string> front_problems(const format::StubIdentity &identity,
                                        const format::SfxFile &sfx,
                                        const format::EntryTableInfo &table)
{
    std::vector<std::string> problems;
    if (!identity.genuine())
        problems.emplace_back(format::not_genuine_text);
    if (table.problem)
        problems.push_back("entry table at byte " + std::to_string(table.offset) +
                           ": damaged: " + *table.problem);
    // A damaged table fails already, and where it ends is not known.
    if (identity.gap_nonzero > 0 && !table.problem) {
        const std::uint64_t from = *sfx.image_size;
        problems.push_back("bytes " + std::to_string(from) + " to " +
                           std::to_string(from + identity.gap - 1) +
                           ", between the stub and the archive, are not zero padding" +
                           (table.sound() ? " or the entry table" : "") + ": " +
                           plural(identity.gap_nonzero, "byte is", "bytes are") +
                           " not zero, the first at byte " +
                           std::to_string(identity.first_nonzero));
    }
    return problems;
}

}  // namespace

int run_verify(const InspectOptions &options)
{
    // A first pass for the counts that head the report.
    const Inspection counted = inspect(options.file);
    const auto &scan = counted.scan;
    const bool dos = counted.dos();
    const format::EntryTableInfo table = format::read_entry_table(options.file, counted.sfx);
    const format::StubIdentity identity = identify_stub(options.file, counted.sfx, gap_table(table));
    const std::vector<std::string> front = front_problems(identity, counted.sfx, table);
    const std::string shown = printable(options.file.string());
    if (counted.sfx.data_offset >= counted.sfx.file_size)
        std::cout << shown << ": no archive behind the stub\n";
    else
        std::cout << shown << ": directory " << printable(scan.directory) << ", "
                  << plural(scan.entry_count, "entry", "entries") << ", "
                  << plural(scan.content_bytes, "byte", "bytes") << '\n';

    for (const std::string &problem : front)
        std::cout << "problem: " << printable(problem) << '\n';
    // Every problem as it is found, in file order; the table's checks read
    // every content.  What the checks keep is gone before the simulated run
    // keeps its own.
    const std::uint64_t failures =
        judge_archive(options.file, counted.sfx, table, dos, [](const format::Problem &problem) {
            std::cout << (problem.warning() ? "warning: " : "problem: ")
                      << printable(format::describe(problem)) << '\n';
        }).failures;
    // The setup program: an entry of the archive, which an OK vouches for,
    // and nothing about what it does.
    const auto setup = setup_program(options.file, counted.sfx);
    bool setup_missing = false;
    if (setup) {
        std::cout << "setup: " << runs_line(*setup) << '\n';
        if (!setup->name) {
            setup_missing = true;
            std::cout << "problem: the setup program is entry " << setup->entry << ", but the archive holds "
                      << plural(scan.entry_count, "entry", "entries") << '\n';
        }
    }
    const int failure = simulate_run(options.file, counted.sfx, dos);
    const bool fails = failure != FAILURE_NONE || failures > 0 || !front.empty() || setup_missing;

    // The verdict is for a fresh directory; say so when this one differs.
    std::error_code ec;
    if (!fails && !scan.directory.empty() &&
        std::filesystem::exists(sim::host_path(scan.directory), ec))
        std::cout << "note: " << printable(scan.directory)
                  << " exists in the current directory: run it elsewhere, since here it would "
                     "stop with \"Error creating directory\"\n";
    if (!fails) {
        std::cout << shown << ": OK: running it in an empty directory extracts "
                  << plural(scan.entry_count, "file", "files");
        if (table.sound() && table.directory_count > 0)
            std::cout << " and " << plural(table.directory_count, "empty directory", "empty directories");
        std::cout << " into " << printable(scan.directory)
                  << (table.sound() ? ", every content as its checksum says"
                                    : " (no entry table: contents not checked)")
                  << '\n';
        if (setup)
            std::cout << "note: the OK is for the archive, not for what its setup program does\n";
        return 0;
    }
    if (!identity.genuine()) {
        std::cout << shown << ": FAILS: what running it does cannot be checked\n";
        return 1;
    }
    if (setup_missing && failure == FAILURE_NONE && failures == 0) {
        std::cout << shown << ": FAILS: its setup program is not among the files it holds\n";
        return 1;
    }
    if (failure == FAILURE_NONE && failures == 0) {
        std::cout << shown << ": FAILS: it holds bytes in front of its archive that qelpak "
                              "does not write\n";
        return 1;
    }
    if (failure == FAILURE_NONE) {
        // Only a row the stub reads past (a mode word it masks) fails here.
        std::cout << shown << ": FAILS: running it would succeed, but its entry table holds "
                              "what qelpak does not write\n";
        return 1;
    }
    std::cout << shown << ": FAILS: running it would stop";
    if (failure != FAILURE_NONE)
        std::cout << " with \"" << printable(failure_line(failure)) << "\"";
    std::cout << '\n';
    return 1;
}

}  // namespace qelpak::tool
