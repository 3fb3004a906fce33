// qelpak list, info and verify: read a self-extracting file, never run it.
#include "../extractor/extractor.h"
#include "../format/names.h"
#include "sim/sim_world.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "inspection.hpp"
#include "json.hpp"
#include "stub.hpp"
#include "text.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <vector>

namespace qelpak::tool {

namespace {

void print_problem_to_stderr(const std::filesystem::path &file, const format::Problem &problem)
{
    std::cerr << "qelpak: " << quoted(file) << ": " << printable(format::describe(problem)) << '\n';
}

// The setup program the file's stub runs after a successful extraction,
// from its record's setup slot (the entry's number, 1 for the first).
struct SetupProgram {
    std::uint32_t entry = 0;
    std::optional<std::string> name;  // nullopt: no entry of that number
    // The last entry of the same path (as the host compares names), whose
    // file is the one the run starts: `entry` unless a later one replaces it.
    std::uint64_t last = 0;
};

// How the stub of a file with a setup slot treats it.
enum class SetupHandling {
    runs,     // the Linux stubs: run after "Done", from the extracted file
    refuses,  // the Windows stub: extracts nothing unless run with --noexec
    ignores,  // the DOS stub
};

SetupHandling setup_handling(format::StubKind kind)
{
    if (kind == format::StubKind::windows_pe)
        return SetupHandling::refuses;
    if (kind == format::StubKind::dos_mz)
        return SetupHandling::ignores;
    return SetupHandling::runs;
}

// "setup": null, or the entry's number and its name (null when there is
// no such entry).
void write_setup(JsonWriter &json, const std::optional<SetupProgram> &setup)
{
    json.key("setup");
    if (!setup) {
        json.null();
        return;
    }
    json.begin_object(JsonWriter::Layout::one_line).member("entry", setup->entry);
    json.name("name", setup->name ? std::optional<std::string_view>(*setup->name) : std::nullopt);
    json.end_object();
}

// The columns of `columns` by name ("content_checksum", "mode",
// "record_checksum", "column_3"); null where the table's version is not
// one this qelpak reads.
void write_columns(JsonWriter &json, const format::EntryTableInfo &table, std::uint32_t columns)
{
    if (table.row_length == 0) {
        json.null();
        return;
    }
    // The text's names as identifiers: "content checksum" is "content_checksum".
    json.begin_array(JsonWriter::Layout::one_line);
    for (std::string name : format::column_list(columns)) {
        std::replace(name.begin(), name.end(), ' ', '_');
        json.text(name);
    }
    json.end_array();
}

// "entry_table": null where the stub points at none.
void write_entry_table(JsonWriter &json, const format::EntryTableInfo &table)
{
    json.key("entry_table");
    if (!table.present) {
        json.null();
        return;
    }
    json.begin_object(JsonWriter::Layout::one_line)
        .member("offset", table.offset)
        .member("size", table.length)
        .member("version", table.version)
        .member("entry_count", table.entry_count)
        .member("directory_count", table.directory_count);
    // What the table's header says it holds, once its version is known.
    json.key("columns");
    write_columns(json, table, table.columns);
    json.key("required");
    write_columns(json, table, table.required);
    json.member("covers_names", table.sound() && table.covers_records())
        .member("problem", table.problem)
        .end_object();
}

// The head every document starts with.
void write_head(JsonWriter &json, std::string_view command, const std::filesystem::path &file)
{
    json.begin_object().member("schema", json_schema).member("command", command);
    json.name("file", file.native());
}

// The list document, written as the scan reads: the entries as they come,
// the problems (which the document lists after them) kept up to a limit
// and counted beyond it.
class JsonListing : public format::ScanSink {
  public:
    static constexpr std::size_t kept_problems = 100;

    JsonListing(const std::filesystem::path &file, const format::EntryTableInfo &table)
        : file_(file), table_(table), json_(std::cout)
    {
        if (table.sound())
            rows_.emplace(file, table);
    }

    void directory(const std::string &name, std::uint64_t, bool) override { head(name); }

    void entry(const format::Entry &entry) override
    {
        const auto row = rows_ ? rows_->next() : std::nullopt;
        json_.begin_object(JsonWriter::Layout::one_line).member("index", entry.index);
        json_.name("name", entry.name)
            .member("size", entry.size)
            .member("offset", entry.content_offset)
            .member("mode", mode(row))
            .member("checksum", checksum(row))
            .end_object();
    }

    void problem(const format::Problem &problem) override
    {
        print_problem_to_stderr(file_, problem);
        ++problem_count_;
        if (problems_.size() < kept_problems)
            problems_.push_back(problem);
    }

    // `intact`: what the scan and the table's checks found together.
    void finish(const format::ScanSummary &scan, const std::optional<SetupProgram> &setup, bool intact)
    {
        if (!headed_)
            head(scan.directory);  // a directory record cut short
        json_.end_array();
        json_.key("empty_directories").begin_array();
        format::each_table_directory(file_, table_, [&](const std::string &name, std::uint64_t offset) {
            json_.begin_object(JsonWriter::Layout::one_line);
            json_.name("name", name).member("offset", offset).end_object();
        });
        json_.end_array();
        json_.member("count", scan.entry_count).member("total_bytes", scan.content_bytes);
        write_setup(json_, setup);
        write_entry_table(json_, table_);
        json_.member("intact", intact);
        json_.key("problems").begin_array();
        for (const format::Problem &problem : problems_)
            write_problem(json_, json_problem(problem));
        json_.end_array();
        json_.member("problems_omitted", problem_count_ - problems_.size());
        json_.end_object();
    }

  private:
    void head(const std::string &directory)
    {
        write_head(json_, "list", file_);
        json_.name("directory", directory);
        json_.key("entries").begin_array();
        headed_ = true;
    }

    // The permission bits in octal, "0755"; none where the table gives none.
    static std::optional<std::string> mode(const std::optional<format::TableRow> &row)
    {
        if (!row || row->mode == QELPAK_MODE_ABSENT)
            return std::nullopt;
        char text[16];
        std::snprintf(text, sizeof text, "%04o", row->mode);
        return text;
    }
    // The CRC-32C of the content, "1a2b3c4d".
    static std::optional<std::string> checksum(const std::optional<format::TableRow> &row)
    {
        if (!row)
            return std::nullopt;
        char text[16];
        std::snprintf(text, sizeof text, "%08x", row->checksum);
        return text;
    }

    const std::filesystem::path &file_;
    const format::EntryTableInfo &table_;
    JsonWriter json_;
    std::optional<format::EntryTableRows> rows_;
    bool headed_ = false;
    std::vector<format::Problem> problems_;
    std::uint64_t problem_count_ = 0;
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
        std::cout << plural_text(scan.entry_count, "file", "files") << ", "
                  << plural_text(scan.content_bytes, "byte", "bytes");
        if (directories)
            std::cout << ", " << plural_text(directories, "empty directory", "empty directories");
        std::cout << '\n';
    }

  private:
    const std::filesystem::path &file_;
    std::size_t width_;
    const format::EntryTableInfo *table_;
    std::optional<format::EntryTableRows> rows_;
    bool headed_ = false;
};

class SetupEntry : public format::ScanSink {
  public:
    SetupEntry(SetupProgram &setup, unsigned name_rules) : setup_(setup), rules_(name_rules) {}
    void entry(const format::Entry &entry) override
    {
        if (entry.index == setup_.entry) {
            setup_.name = entry.name;
            key_ = sim::CreatedFiles::key(rules_, entry.name);
        }
        if (key_ && sim::CreatedFiles::key(rules_, entry.name) == *key_)
            setup_.last = entry.index;
    }

  private:
    SetupProgram &setup_;
    unsigned rules_;
    std::optional<std::uint64_t> key_;
};

std::optional<SetupProgram> setup_program(const std::filesystem::path &file, const format::SfxFile &sfx,
                                          unsigned name_rules = 0)
{
    if (sfx.setup_slot == QELPAK_UNPATCHED_OFFSET || sfx.setup_slot == 0)
        return std::nullopt;
    SetupProgram setup;
    setup.entry = sfx.setup_slot;
    SetupEntry sink(setup, name_rules);
    inspect(file, sfx, sink);
    return setup;
}

// "runs APP\bin\setup.sh after extraction", as the stub's --list says it;
// for a stub that does not run it (`kind`'s), what becomes of it.
std::string runs_line(const SetupProgram &setup, format::StubKind kind)
{
    const std::string program =
        setup.name ? printable(*setup.name) : "entry " + std::to_string(setup.entry);
    switch (setup_handling(kind)) {
    case SetupHandling::ignores:
        return "names " + program + " as its setup program, which the DOS stub ignores";
    case SetupHandling::refuses:
        return "names " + program +
               " as its setup program, which the Windows stub does not run: it extracts only with --noexec";
    case SetupHandling::runs:
        break;
    }
    if (!setup.name)
        return "runs entry " + std::to_string(setup.entry) + " after extraction, which it does not hold";
    return "runs " + program + " after extraction";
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
    // The run stops where the table does not match the archive: at an
    // entry whose name or size it does not cover, or at a count cut short.
    std::optional<TableChecks> checks;
    const auto inspect_with = [&](format::ScanSink &listing, const ProblemReport &report) {
        if (!table.sound())
            return inspect(options.file, sfx, listing);
        checks.emplace(options.file, sfx.file_size, table, report, TableChecks::Reach::records);
        SinkPair both(listing, *checks);
        Inspection found = inspect(options.file, sfx, both);
        checks->finish(found.scan);
        return found;
    };
    const auto intact = [&] {
        return inspection.scan.intact() && !table.problem && (!checks || checks->failures() == 0);
    };
    if (options.json) {
        JsonListing listing(options.file, table);
        inspection = inspect_with(listing, [&](const format::Problem &p) { listing.problem(p); });
        listing.finish(inspection.scan, setup_program(options.file, sfx), intact());
    } else {
        // A first pass for the width of the size column.
        const std::uint32_t largest = inspect(options.file, sfx).scan.largest_size;
        TextListing listing(options.file, std::to_string(largest).size(),
                            options.long_format ? &table : nullptr);
        inspection = inspect_with(listing, [&](const format::Problem &p) { listing.problem(p); });
        listing.finish(inspection.scan);
        if (const auto setup = setup_program(options.file, sfx))
            std::cout << runs_line(*setup, sfx.kind) << '\n';
    }
    if (!intact())
        throw damaged(options.file);
    return 0;
}

namespace {

// The info document: what the text form shows, as numbers.
void write_info(const std::filesystem::path &file, const Inspection &inspection,
                const format::EntryTableInfo &table, const format::StubIdentity &identity,
                const std::optional<SetupProgram> &setup, bool intact)
{
    const auto &sfx = inspection.sfx;
    const auto &scan = inspection.scan;
    const std::uint64_t stub_size = sfx.image_size.value_or(sfx.data_offset);
    JsonWriter json(std::cout);
    write_head(json, "info", file);
    json.member("file_size", sfx.file_size);
    json.key("stub")
        .begin_object(JsonWriter::Layout::one_line)
        .member("kind", sfx.kind == format::StubKind::other || sfx.kind == format::StubKind::unknown
                            ? std::string_view("unknown")
                            : target_name(sfx.kind))
        .member("system", sfx.system)
        .member("size", stub_size)
        .member("genuine", identity.genuine())
        .member("digest", identity.digest.empty() ? std::nullopt : std::optional(identity.digest))
        .end_object();
    json.key("extension");
    if (sfx.has_extension)
        json.begin_object(JsonWriter::Layout::one_line)
            .member("version", sfx.extension_version)
            .member("made_by", sfx.builder.empty() ? std::nullopt : std::optional(sfx.builder))
            .end_object();
    else
        json.null();
    json.member("data_offset", sfx.data_offset);
    const std::uint64_t gap = sfx.data_offset > stub_size ? sfx.data_offset - stub_size : 0;
    json.key("gap")
        .begin_object(JsonWriter::Layout::one_line)
        .member("offset", std::min<std::uint64_t>(stub_size, sfx.data_offset))
        .member("size", gap)
        .member("nonzero_bytes", identity.gap_nonzero)
        .end_object();
    json.key("archive")
        .begin_object(JsonWriter::Layout::one_line)
        .member("offset", scan.archive_offset)
        .member("size", scan.archive_size)
        .end_object();
    json.name("directory", scan.directory);
    json.member("count", scan.entry_count).member("total_bytes", scan.content_bytes);
    write_entry_table(json, table);
    write_setup(json, setup);
    json.member("intact", intact);
    json.end_object();
}

}  // namespace

int run_info(const InspectOptions &options)
{
    const format::SfxFile located = format::locate_archive(options.file);
    const format::EntryTableInfo table = format::read_entry_table(options.file, located);
    // The table against the archive, as list checks it: the problems are
    // verify's to tell, info says whether there are any.
    std::optional<TableChecks> checks;
    if (table.sound())
        checks.emplace(options.file, located.file_size, table, [](const format::Problem &) {},
                       TableChecks::Reach::records);
    format::ScanSink counting_only;
    const Inspection inspection =
        checks ? inspect(options.file, located, *checks) : inspect(options.file, located, counting_only);
    if (checks)
        checks->finish(inspection.scan);
    const auto &sfx = inspection.sfx;
    const auto &scan = inspection.scan;
    const std::uint64_t stub_size = sfx.image_size.value_or(sfx.data_offset);
    const format::StubIdentity identity = identify_stub(options.file, sfx, gap_table(table));
    const auto setup = setup_program(options.file, sfx);
    const bool intact = scan.intact() && !table.problem && (!checks || checks->failures() == 0);
    if (options.json) {
        write_info(options.file, inspection, table, identity, setup, intact);
        if (!intact)
            throw damaged(options.file);
        return 0;
    }
    std::cout << "file:          " << printable(options.file.string()) << " (" << sfx.file_size
              << " bytes)\n";
    std::cout << "stub:          " << format::to_string(sfx.kind) << ", " << stub_size
              << " bytes, " << (identity.genuine() ? "made by qelpak" : "not a stub qelpak made")
              << "\n";
    std::cout << "system:        " << printable(sfx.system)
              << (sfx.kind == format::StubKind::other ? ", which qelpak makes no stub for" : "")
              << "\n";
    // A version this qelpak does not know may have its fields elsewhere.
    if (sfx.has_extension && (sfx.extension_version < 1 || sfx.extension_version > QELPAK_EXTENSION_VERSION))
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
        std::cout << "entry table:   at byte " << table.offset << ", version " << table.version << ", "
                  << plural_text(table.entry_count, "entry", "entries") << ", "
                  << plural_text(table.directory_count, "empty directory", "empty directories") << "\n"
                  << "columns:       " << format::column_names(table.columns)
                  << (table.covers_records() ? "" : " (no checksum covers the names and sizes)") << "\n";
    if (setup)
        std::cout << "setup:         " << runs_line(*setup, sfx.kind) << "\n";
    std::cout << "intact:        " << (intact ? "yes" : "no (see 'qelpak verify')") << "\n";
    if (!intact)
        throw damaged(options.file);
    return 0;
}

namespace {

// A problem verify finds beyond those of the scan and the checks: in
// front of the archive (a stub that is not ours, a damaged entry table,
// bytes that are not padding) and a setup program the archive lacks.
struct FileProblem {
    std::string kind;
    std::string record;
    std::optional<std::uint64_t> index;
    std::optional<std::uint64_t> offset;
    std::string message;  // in the document
    std::string line;     // in the text, behind "problem: " (or "warning: ")
    bool warning = false;
};

// A listed stub whose walk this qelpak does not model.
std::string walk_not_modelled_text(const format::StubIdentity &identity)
{
    return "made by qelpak " + identity.made_by +
           ", whose extraction differs from what this qelpak models: make the file again";
}

// The stub that made a file, as a reason names it: "the stub of qelpak 0.3.0".
std::string stub_of(const format::StubIdentity &identity)
{
    return "the stub of qelpak " + printable(identity.made_by);
}

// What verify says of the part in front of the archive.
std::vector<FileProblem> front_problems(const format::StubIdentity &identity, const format::SfxFile &sfx,
                                        const format::EntryTableInfo &table)
{
    std::vector<FileProblem> problems;
    if (!identity.genuine())
        problems.push_back({"not_genuine_stub", "stub", std::nullopt, 0,
                            std::string(format::not_genuine_text), std::string(format::not_genuine_text)});
    else if (!format::stub_walk(identity.walk).known())
        problems.push_back({"walk_not_modelled", "stub", std::nullopt, 0, walk_not_modelled_text(identity),
                            walk_not_modelled_text(identity)});
    if (table.problem)
        problems.push_back({"damaged_entry_table", "entry_table", std::nullopt, table.offset,
                            *table.problem,
                            "entry table at byte " + std::to_string(table.offset) +
                                ": damaged: " + *table.problem});
    // A damaged table fails already, and where it ends is not known.
    if (identity.gap_nonzero > 0 && !table.problem) {
        const std::uint64_t from = *sfx.image_size;
        const std::string text = "bytes " + std::to_string(from) + " to " +
                                 std::to_string(from + identity.gap - 1) +
                                 ", between the stub and the archive, are not zero padding" +
                                 (table.sound() ? " or the entry table" : "") + ": " +
                                 plural_text(identity.gap_nonzero, "byte is", "bytes are") +
                                 " not zero, the first at byte " + std::to_string(identity.first_nonzero);
        problems.push_back({"gap_not_zero", "gap", std::nullopt, identity.first_nonzero, text, text});
    }
    return problems;
}

JsonProblem json_problem(const FileProblem &problem)
{
    return {problem.kind, problem.warning, problem.record, problem.index, std::nullopt, problem.offset,
            problem.message};
}

// Why verify fails the file, behind "FILE: ": `failures` of the checks,
// the simulated run's `failure` about `failed_name`.
std::string fails_verdict(bool genuine, bool setup_missing, std::uint64_t failures,
                          std::uint64_t code_page_names, int failure, const std::string &failed_name)
{
    if (!genuine)
        return "FAILS: what running it does cannot be checked";
    if (setup_missing && failure == FAILURE_NONE && failures == 0)
        return "FAILS: its setup program is not among the files it holds";
    if (failure == FAILURE_NONE && failures == 0)
        return "FAILS: it holds bytes in front of its archive that qelpak does not write";
    if (failure == FAILURE_NONE && code_page_names > 0)
        return "FAILS: what DOS makes of a name with a byte above 127 depends on its code page, "
               "so the run cannot be checked";
    // Only a row the stub reads past (a mode word it masks) fails here.
    if (failure == FAILURE_NONE)
        return "FAILS: running it would succeed, but its entry table holds what qelpak does not write";
    return "FAILS: running it would stop with \"" + failure_line(failure, failed_name) + "\"";
}

// The verdict on a file that passes, behind "FILE: ".
std::string ok_verdict(const format::ScanSummary &scan, const format::EntryTableInfo &table)
{
    std::string text = "OK: running it in an empty directory extracts " +
                       plural_text(scan.entry_count, "file", "files");
    if (table.sound() && table.directory_count > 0)
        text += " and " + plural_text(table.directory_count, "empty directory", "empty directories");
    if (!table.sound())
        return text + " into " + printable(scan.directory) + " (no entry table: contents not checked)";
    // A table of version 1 holds no checksum of the names and sizes.
    return text + " into " + printable(scan.directory) + ", every content as its checksum says" +
           (table.covers_records() ? "" : " (names and sizes not checked: an entry table of version 1)");
}

}  // namespace

int run_verify(const InspectOptions &options)
{
    // A first pass for the counts that head the report.
    const Inspection counted = inspect(options.file);
    const auto &scan = counted.scan;
    const unsigned rules = counted.rules();
    const format::EntryTableInfo table = format::read_entry_table(options.file, counted.sfx);
    const format::StubIdentity identity = identify_stub(options.file, counted.sfx, gap_table(table));
    const std::vector<FileProblem> front = front_problems(identity, counted.sfx, table);
    const std::string shown = printable(options.file.string());
    const bool archive = counted.sfx.data_offset < counted.sfx.file_size;

    // The text goes out line by line; the document streams its problems
    // and ends with what follows from them.
    std::optional<JsonWriter> json;
    if (options.json) {
        json.emplace(std::cout);
        write_head(*json, "verify", options.file);
        json->name("directory", archive ? std::optional<std::string_view>(scan.directory) : std::nullopt);
        json->member("count", scan.entry_count).member("total_bytes", scan.content_bytes);
        json->key("problems").begin_array();
    } else if (!archive) {
        std::cout << shown << ": no archive behind the stub\n";
    } else {
        std::cout << shown << ": directory " << printable(scan.directory) << ", "
                  << plural_text(scan.entry_count, "entry", "entries") << ", "
                  << plural_text(scan.content_bytes, "byte", "bytes") << '\n';
    }
    const auto file_problem = [&](const FileProblem &problem) {
        if (json)
            write_problem(*json, json_problem(problem));
        else
            std::cout << (problem.warning ? "warning: " : "problem: ") << printable(problem.line) << '\n';
    };

    for (const FileProblem &problem : front)
        file_problem(problem);
    // Every problem as it is found, in file order; the table's checks read
    // every content, and the simulated run takes their checksums instead of
    // reading the contents again.  Of what the checks keep, only those
    // (4 bytes and a flag an entry) outlive them.
    const Judgement judgement =
        judge_archive(options.file, counted.sfx, table, rules, [&](const format::Problem &problem) {
            if (json)
                write_problem(*json, json_problem(problem));
            else
                std::cout << (problem.warning() ? "warning: " : "problem: ")
                          << printable(format::describe(problem)) << '\n';
        });
    const std::uint64_t failures = judgement.failures;
    std::uint64_t warnings = judgement.warnings;
    std::uint64_t file_failures = front.size();
    const auto file_failure = [&](const FileProblem &problem) {
        file_problem(problem);
        if (problem.warning)
            ++warnings;
        else
            ++file_failures;
    };

    // The setup program: an entry of the archive, which an OK vouches for,
    // and nothing about what it does.  Only the Linux stubs run it.
    const auto setup = setup_program(options.file, counted.sfx, rules);
    const SetupHandling handling = setup_handling(counted.sfx.kind);
    const bool setup_missing = setup && !setup->name && handling != SetupHandling::ignores;
    bool setup_fails = false;
    if (setup && handling == SetupHandling::runs && !json)
        std::cout << "setup: " << runs_line(*setup, counted.sfx.kind) << '\n';
    if (setup && handling == SetupHandling::ignores) {
        const std::string text = "the file names a setup program (" +
                                 (setup->name ? printable(*setup->name) : "entry " + std::to_string(setup->entry)) +
                                 "), which the DOS stub ignores: it extracts the files and runs nothing";
        file_failure({"setup_ignored", "setup", setup->entry, std::nullopt, text, text, true});
    }
    if (setup_missing) {
        const std::string text = "the setup program is entry " + std::to_string(setup->entry) +
                                 ", but the archive holds " + plural_text(scan.entry_count, "entry", "entries");
        file_failure({"setup_missing", "setup", setup->entry, std::nullopt, text, text});
    }
    if (setup && handling == SetupHandling::refuses) {
        setup_fails = true;
        const std::string text =
            "the file names a setup program, which the Windows stub does not run: it extracts "
            "nothing and exits 1, unless run with --noexec, which extracts the files without it";
        file_failure({"setup_refused", "setup", setup->entry, std::nullopt, text, text});
    }
    // The Linux stubs start the program as the extracted file: without an
    // execute bit from the entry table it cannot be (status 126).
    if (setup && setup->name && handling == SetupHandling::runs && (table.sound() || !table.present)) {
        std::uint16_t mode = QELPAK_MODE_ABSENT;
        if (table.sound()) {
            format::EntryTableRows rows(options.file, table);
            std::optional<format::TableRow> row;
            for (std::uint64_t k = 0; k < setup->last && (row = rows.next()); ++k)
                ;
            if (row)
                mode = row->mode;
        }
        if (mode == QELPAK_MODE_ABSENT || !(mode & 0111)) {
            setup_fails = true;
            const std::string text =
                "the setup program " + printable(*setup->name) +
                (setup->last != setup->entry ? " is replaced by entry " + std::to_string(setup->last) + ", which"
                                             : std::string()) +
                (table.present ? " is stored without an execute bit (" + format::mode_text(mode) + ")"
                               : " has no execute bit: without an entry table it gets the mode of a new file") +
                ", so the run cannot start it";
            file_failure({"setup_not_executable", "setup", setup->entry, std::nullopt, text, text});
        }
    }

    // The walk of the file's stub: today's, or an earlier one, modelled
    // where it differs.
    const format::StubWalk walk = format::stub_walk(identity.walk);
    std::string failed_name;
    const int failure = simulate_run(options.file, counted.sfx, rules, &judgement, walk, &failed_name);
    std::optional<std::string> verdict;
    // The entry table a stub reads is judged with the table (its record
    // extension's version tells it); the rest of an earlier walk here.
    if (identity.genuine() && walk.known() && !walk.subfolders && failure == FAILURE_CREATING_FILE &&
        format::lies_below_a_subfolder(failed_name)) {
        const std::string text = printable(failed_name) + ": " + stub_of(identity) +
                                 " makes no subfolders, so it cannot create this file";
        file_failure({"no_subfolders", "stub", std::nullopt, std::nullopt, text, text});
    } else if (identity.genuine() && walk.known() && !walk.refuses_dots_and_spaces &&
               failure == FAILURE_UNSAFE_PATH &&
               format::earlier_walk_takes(failed_name == scan.directory ? nullptr : scan.directory.c_str(),
                                          failed_name, rules)) {
        // Refused here for what DOS makes of it; that stub takes it, and
        // what it writes then is not modelled.
        verdict = counted.sfx.kind == format::StubKind::dos_mz
                      ? "FAILS: " + stub_of(identity) + " does not refuse '" + printable(failed_name) +
                            "', which DOS reads as another name: running it may write elsewhere than it "
                            "says, even outside " + printable(scan.directory)
                      : "FAILS: '" + printable(failed_name) + "' is refused as DOS reads it, but " +
                            stub_of(identity) + " extracts it: make the file again";
    }
    if (identity.genuine() && !walk.known())
        verdict = "FAILS: made by qelpak " + printable(identity.made_by) +
                  ", whose extraction differs: make the file again";
    if (!verdict && setup_fails && failure == FAILURE_NONE && failures == 0) {
        if (handling == SetupHandling::refuses)
            verdict = "FAILS: the Windows stub extracts nothing from a file that names a setup program; "
                      "running it with --noexec extracts the files";
        else
            verdict = "FAILS: running it extracts every file, then stops with \"" +
                      failure_line(FAILURE_RUNNING_SETUP, *setup->name) + "\" (exit status 126)";
    }
    const bool fails = failure != FAILURE_NONE || failures > 0 || file_failures > 0;

    // The verdict is for a fresh directory; say so when this one differs.
    std::vector<std::string> notes;
    std::error_code ec;
    if (!fails && !scan.directory.empty() &&
        std::filesystem::exists(sim::host_path(scan.directory), ec))
        notes.push_back(printable(scan.directory) +
                        " exists in the current directory: run it elsewhere, since here it would "
                        "stop with \"Error creating directory\"");
    const std::string said =
        !fails    ? ok_verdict(scan, table)
        : verdict ? *verdict
                  : fails_verdict(identity.genuine(), setup_missing, failures, judgement.code_page_names, failure,
                                  failed_name);
    std::vector<std::string> after;
    if (!fails && setup && handling == SetupHandling::runs)
        after.emplace_back("the OK is for the archive, not for what its setup program does");

    if (json) {
        json->end_array();
        json->member("errors", failures + file_failures).member("warnings", warnings);
        write_setup(*json, setup);
        // A setup program that cannot start ends the run after the walk;
        // the Windows stub's refusal comes before it, in no walk's words.
        std::optional<std::string> stops_with;
        if (failure != FAILURE_NONE)
            stops_with = failure_line(failure, failed_name);
        else if (setup_fails && handling == SetupHandling::runs)
            stops_with = failure_line(FAILURE_RUNNING_SETUP, *setup->name);
        json->key("run")
            .begin_object(JsonWriter::Layout::one_line)
            .member("succeeds", failure == FAILURE_NONE && !setup_fails)
            .member("stops_with", stops_with)
            .end_object();
        json->member("ok", !fails).member("verdict", said);
        json->key("notes").begin_array();
        for (const std::string &note : notes)
            json->text(note);
        for (const std::string &note : after)
            json->text(note);
        json->end_array().end_object();
    } else {
        for (const std::string &note : notes)
            std::cout << "note: " << note << '\n';
        std::cout << shown << ": " << said << '\n';
        for (const std::string &note : after)
            std::cout << "note: " << note << '\n';
    }
    return fails ? 1 : 0;
}

}  // namespace qelpak::tool
