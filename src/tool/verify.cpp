// qelpak verify: whether running a self-extracting file succeeds and
// writes what it says, told without running it.
#include "../extractor/extractor.h"
#include "../format/names.h"
#include "sim/sim_world.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "inspection.hpp"
#include "json.hpp"
#include "reports.hpp"
#include "stub.hpp"
#include "text.hpp"

#include <cstring>
#include <iostream>
#include <unordered_map>
#include <optional>
#include <vector>

namespace qelpak::tool {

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

// What verify says of a compressed file's blocks beside the table: what
// the stub decodes, and the index's place.
void block_problems(OpenedFile &file, std::vector<FileProblem> &problems)
{
    const format::SfxFile &sfx = file.sfx();
    const format::EntryTableInfo &table = file.table();
    const format::BlocksInfo &blocks = file.blocks();
    const auto add = [&](std::string kind, std::string record, std::uint64_t offset, const std::string &text) {
        problems.push_back({std::move(kind), std::move(record), std::nullopt, offset, text, text});
    };
    if (blocks.present && !table.present)
        add("blocks_without_table", "block_index", blocks.offset,
            "the file has a block index but no entry table, which every compressed file has: running it "
            "fails before it writes anything");
    if (!blocks.present && table.sound() && (table.columns & QELPAK_COLUMN_OFFSET))
        add("offsets_without_blocks", "entry_table", table.offset,
            "the entry table gives the records' offsets in a stored stream, but the file has no blocks");
    if (const auto why = undecodable_text(file))
        add("stub_decodes_no_blocks", "stub", 0, *why);
    // The index lies in the gap, behind the table, as qelpak writes it.
    const std::uint64_t image_end = sfx.image_size.value_or(0);
    const bool overlaps_table = table.sound() && blocks.offset < table.end() && blocks.end() > table.offset;
    if (blocks.sound() && (blocks.offset < image_end || overlaps_table))
        add("index_outside_gap", "block_index", blocks.offset,
            "block index at byte " + std::to_string(blocks.offset) + ": it lies " +
                (overlaps_table ? "across the entry table" : "inside the stub's image") +
                ", not in the gap behind them, where qelpak writes it");
}

// What verify says of the part in front of the archive.
std::vector<FileProblem> front_problems(OpenedFile &file)
{
    const format::StubIdentity &identity = file.identity();
    const format::SfxFile &sfx = file.sfx();
    const format::EntryTableInfo &table = file.table();
    const format::BlocksInfo &blocks = file.blocks();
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
    block_problems(file, problems);
    // A damaged table or index fails already, and where it ends is not
    // known.
    if (identity.gap_nonzero > 0 && !table.problem && !blocks.problem) {
        const std::uint64_t from = *sfx.image_size;
        const std::string text = "bytes " + std::to_string(from) + " to " +
                                 std::to_string(from + identity.gap - 1) +
                                 ", between the stub and the archive, are not zero padding" +
                                 (table.sound() ? " or the entry table" : "") +
                                 (blocks.sound() ? " or the block index" : "") + ": " +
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

// Where verify's report goes: the text line by line, or the document,
// which streams its problems and ends with what follows from them.  It
// counts the problems of the file's own (FileProblem) as they are said.
class Report {
  public:
    Report(const std::filesystem::path &file, bool json, bool stored_stream)
        : file_(file), shown_(printable(file.string())), stored_stream_(stored_stream)
    {
        if (json)
            json_.emplace(std::cout);
    }

    bool json() const { return json_.has_value(); }

    // The counts that head the report; `archive`: whether there is one
    // behind the stub.
    void head(OpenedFile &file, const format::ScanSummary &scan, bool archive)
    {
        if (json_) {
            write_head(*json_, "verify", file_);
            json_->name("directory", archive && records_readable(file) ? std::optional<std::string_view>(scan.directory)
                                                                        : std::nullopt);
            json_->member("count", scan.entry_count).member("total_bytes", scan.content_bytes);
            write_offsets(*json_, file);
            write_compression(*json_, file);
            json_->key("problems").begin_array();
        } else if (!archive) {
            std::cout << shown_ << ": no archive behind the stub\n";
        } else if (!records_readable(file)) {
            std::cout << shown_ << ": a compressed archive whose block index cannot be read\n";
        } else {
            std::cout << shown_ << ": directory " << printable(scan.directory) << ", "
                      << plural_text(scan.entry_count, "entry", "entries") << ", "
                      << plural_text(scan.content_bytes, "byte", "bytes") << '\n';
        }
    }

    // A problem of the checks, which count their own.
    void say(const format::Problem &problem)
    {
        if (json_)
            write_problem(*json_, tool::json_problem(problem));
        else
            std::cout << (problem.warning() ? "warning: " : "problem: ")
                      << printable(format::describe(problem, stored_stream_))
                      << '\n';
    }

    // A problem of the file's own, counted.
    void say(const FileProblem &problem)
    {
        if (json_)
            write_problem(*json_, json_problem(problem));
        else
            std::cout << (problem.warning ? "warning: " : "problem: ") << printable(problem.line) << '\n';
        if (problem.warning)
            ++warnings_;
        else
            ++failures_;
    }

    // A line of the text only.
    void line(const std::string &text)
    {
        if (!json_)
            std::cout << text << '\n';
    }

    std::uint64_t failures() const { return failures_; }
    std::uint64_t warnings() const { return warnings_; }
    JsonWriter *document() { return json_ ? &*json_ : nullptr; }
    const std::string &shown() const { return shown_; }

  private:
    const std::filesystem::path &file_;
    std::string shown_;
    bool stored_stream_;
    std::optional<JsonWriter> json_;
    std::uint64_t failures_ = 0;
    std::uint64_t warnings_ = 0;
};

// The mode the run gives the file of entry `last`, from the sound table's
// rows; none without.
std::uint16_t mode_of_entry(OpenedFile &file, std::uint64_t last)
{
    std::uint16_t mode = QELPAK_MODE_ABSENT;
    if (!file.table().sound())
        return mode;
    format::EntryTableRows rows(file.reader(), file.table());
    std::optional<format::TableRow> row;
    for (std::uint64_t k = 0; k < last && (row = rows.next()); ++k)
        ;
    if (row)
        mode = row->mode;
    return mode;
}

// What becomes of the setup program: an entry of the archive, which an OK
// vouches for, and nothing about what it does.  Only the Linux stubs run it.
struct SetupOutcome {
    SetupHandling handling = SetupHandling::runs;
    bool missing = false;  // the archive holds no entry of its number
    bool fails = false;    // the run cannot start it, or the stub refuses the file
};

SetupOutcome judge_setup(OpenedFile &file, const std::optional<SetupProgram> &setup,
                         const format::ScanSummary &scan, Report &report)
{
    SetupOutcome outcome;
    outcome.handling = setup_handling(file.sfx().kind);
    if (!setup)
        return outcome;
    outcome.missing = !setup->name && outcome.handling != SetupHandling::ignores;
    if (outcome.handling == SetupHandling::runs)
        report.line("setup: " + runs_line(*setup, file.sfx().kind));
    if (outcome.handling == SetupHandling::ignores) {
        const std::string text = "the file names a setup program (" +
                                 (setup->name ? printable(*setup->name) : "entry " + std::to_string(setup->entry)) +
                                 "), which the DOS stub ignores: it extracts the files and runs nothing";
        report.say({"setup_ignored", "setup", setup->entry, std::nullopt, text, text, true});
    }
    if (outcome.missing) {
        const std::string text = "the setup program is entry " + std::to_string(setup->entry) +
                                 ", but the archive holds " + plural_text(scan.entry_count, "entry", "entries");
        report.say({"setup_missing", "setup", setup->entry, std::nullopt, text, text});
    }
    if (outcome.handling == SetupHandling::refuses) {
        outcome.fails = true;
        const std::string text =
            "the file names a setup program, which the Windows stub does not run: it extracts "
            "nothing and exits 1, unless run with --noexec, which extracts the files without it";
        report.say({"setup_refused", "setup", setup->entry, std::nullopt, text, text});
    }
    // The Linux stubs start the program as the extracted file: without an
    // execute bit from the entry table it cannot be (status 126).
    const format::EntryTableInfo &table = file.table();
    if (setup->name && outcome.handling == SetupHandling::runs && (table.sound() || !table.present)) {
        const std::uint16_t mode = mode_of_entry(file, setup->last);
        if (mode == QELPAK_MODE_ABSENT || !(mode & 0111)) {
            outcome.fails = true;
            const std::string text =
                "the setup program " + printable(*setup->name) +
                (setup->last != setup->entry ? " is replaced by entry " + std::to_string(setup->last) + ", which"
                                             : std::string()) +
                (table.present ? " is stored without an execute bit (" + format::mode_text(mode) + ")"
                               : " has no execute bit: without an entry table it gets the mode of a new file") +
                ", so the run cannot start it";
            report.say({"setup_not_executable", "setup", setup->entry, std::nullopt, text, text});
        }
    }
    return outcome;
}

// Where the simulated run, today's walk, stops at a name that the walk of
// the file's stub (an earlier one, `walk`) meets otherwise: a name below a
// subfolder, which it cannot create (a problem), or one it takes, which
// today's refuses (the verdict).  The entry table a stub reads is judged
// with the table (its record extension's version tells it).
std::optional<std::string> earlier_walk_verdict(OpenedFile &file, const format::StubWalk &walk, int failure,
                                                const std::string &failed_name, const format::ScanSummary &scan,
                                                unsigned rules, Report &report)
{
    const format::StubIdentity &identity = file.identity();
    if (!identity.genuine() || !walk.known())
        return std::nullopt;
    if (!walk.subfolders && failure == FAILURE_CREATING_FILE && format::lies_below_a_subfolder(failed_name)) {
        const std::string text = printable(failed_name) + ": " + stub_of(identity) +
                                 " makes no subfolders, so it cannot create this file";
        report.say({"no_subfolders", "stub", std::nullopt, std::nullopt, text, text});
        return std::nullopt;
    }
    if (walk.refuses_dots_and_spaces || failure != FAILURE_UNSAFE_PATH ||
        !format::earlier_walk_takes(failed_name == scan.directory ? nullptr : scan.directory.c_str(),
                                    failed_name, rules))
        return std::nullopt;
    // Refused here for what DOS makes of it; that stub takes it, and what
    // it writes then is not modelled.
    if (file.sfx().kind == format::StubKind::dos_mz)
        return "FAILS: " + stub_of(identity) + " does not refuse '" + printable(failed_name) +
               "', which DOS reads as another name: running it may write elsewhere than it "
               "says, even outside " + printable(scan.directory);
    return "FAILS: '" + printable(failed_name) + "' is refused as DOS reads it, but " + stub_of(identity) +
           " extracts it: make the file again";
}

// What a stub whose walk predates links, big sizes and times makes of a
// table that has their columns: it refuses one that requires the link or
// size column before it makes anything (the verdict), and passes over the
// times, so that every file gets the time of its writing (a warning).
std::optional<std::string> tree_columns_verdict(OpenedFile &file, const format::StubWalk &walk, Report &report)
{
    const format::StubIdentity &identity = file.identity();
    const format::EntryTableInfo &table = file.table();
    // DOS keeps no links and no file past 4 GiB: its stub reads neither
    // column, whatever its walk.
    const bool dos = file.sfx().kind == format::StubKind::dos_mz;
    if (!identity.genuine() || !walk.known() || (walk.trees && !dos) || !table.sound())
        return std::nullopt;
    const std::uint32_t beyond = table.required & (QELPAK_COLUMN_SIZE | QELPAK_COLUMN_LINK);
    if (beyond) {
        const std::string what = beyond == QELPAK_COLUMN_SIZE ? "the size column (a content past 4 GiB)"
                                 : beyond == QELPAK_COLUMN_LINK
                                     ? "the link column (links or hard links)"
                                     : "the size and link columns (a content past 4 GiB, links)";
        const std::string text = "the entry table requires " + what + ", which " + stub_of(identity) +
                                 " does not read: it stops with \"Error damaged entry table\" before it "
                                 "writes anything";
        report.say({"columns_beyond_the_stub", "entry_table", std::nullopt, table.offset, text, text});
        return "FAILS: " + stub_of(identity) + " cannot read its entry table: make the file again";
    }
    if (!walk.trees && (table.columns & QELPAK_COLUMN_TIME)) {
        const std::string text = "the entry table holds modification times, which " + stub_of(identity) +
                                 " passes over: every file and directory it makes gets the time of its "
                                 "making";
        report.say({"times_not_kept", "entry_table", std::nullopt, table.offset, text, text, true});
    }
    return std::nullopt;
}

// What the walk met, and what follows from it for the verdict.
struct RunOutcome {
    int failure = FAILURE_NONE;
    std::string failed_name;  // what the failure's message is about
    std::optional<std::string> verdict;  // in place of the usual one
};

// The walk of the file's stub: today's, or an earlier one, modelled where
// it differs; and the verdicts that come before the usual ones.
RunOutcome judge_run(OpenedFile &file, const Judgement &judgement, const std::optional<SetupProgram> &setup,
                     const SetupOutcome &setup_outcome, const format::ScanSummary &scan, unsigned rules,
                     Report &report)
{
    const format::StubIdentity &identity = file.identity();
    const format::StubWalk walk = format::stub_walk(identity.walk);
    RunOutcome run;
    run.failure = simulate_run(file, rules, &judgement, walk, &run.failed_name);
    run.verdict = earlier_walk_verdict(file, walk, run.failure, run.failed_name, scan, rules, report);
    if (!run.verdict)
        run.verdict = tree_columns_verdict(file, walk, report);
    if (identity.genuine() && !walk.known())
        run.verdict = "FAILS: made by qelpak " + printable(identity.made_by) +
                      ", whose extraction differs: make the file again";
    if (!run.verdict && setup_outcome.fails && run.failure == FAILURE_NONE && judgement.failures == 0) {
        if (setup_outcome.handling == SetupHandling::refuses)
            run.verdict = "FAILS: the Windows stub extracts nothing from a file that names a setup program; "
                          "running it with --noexec extracts the files";
        else
            run.verdict = "FAILS: running it extracts every file, then stops with \"" +
                          failure_line(FAILURE_RUNNING_SETUP, *setup->name) + "\" (exit status 126)";
    }
    return run;
}

// The end of the document: the counts, the run, the verdict and the notes.
void end_document(JsonWriter &json, std::uint64_t errors, std::uint64_t warnings,
                  const std::optional<SetupProgram> &setup, const SetupOutcome &setup_outcome, int failure,
                  const std::string &failed_name, bool fails, const std::string &said, const std::vector<std::string> &notes)
{
    json.end_array();
    json.member("errors", errors).member("warnings", warnings);
    write_setup(json, setup);
    // A setup program that cannot start ends the run after the walk;
    // the Windows stub's refusal comes before it, in no walk's words.
    std::optional<std::string> stops_with;
    if (failure != FAILURE_NONE)
        stops_with = failure_line(failure, failed_name);
    else if (setup_outcome.fails && setup_outcome.handling == SetupHandling::runs)
        stops_with = failure_line(FAILURE_RUNNING_SETUP, *setup->name);
    json.key("run")
        .begin_object(JsonWriter::Layout::one_line)
        .member("succeeds", failure == FAILURE_NONE && !setup_outcome.fails)
        .member("stops_with", stops_with)
        .end_object();
    json.member("ok", !fails).member("verdict", said);
    json.key("notes").begin_array();
    for (const std::string &note : notes)
        json.text(note);
    json.end_array().end_object();
}

// What verify checks of hard links beyond the scan and the walk: that the
// entry a hard link names is a regular one, that its content is that
// entry's name, and that no entry between them writes that name again
// (the link would share that entry's file).  It keeps a key and a kind
// an entry, and the entry that last wrote each key.
class HardLinks : public format::ScanSink {
  public:
    explicit HardLinks(unsigned name_rules) : rules_(name_rules) {}
    void directory(const std::string &name, std::uint64_t, bool faulty) override
    {
        directory_ = name;
        faulty_ = faulty;
    }
    void entry(const format::Entry &entry) override
    {
        const std::uint64_t key = sim::CreatedFiles::key(rules_, entry.name);
        keys_.resize(entry.index + 1);
        regular_.resize(entry.index + 1);
        keys_[entry.index] = key;
        regular_[entry.index] = entry.link == format::LinkKind::none;
        if (entry.link == format::LinkKind::hard && !entry.faulty_name && !faulty_)
            check(entry);
        if (!entry.faulty_name && !faulty_)
            writer_[key] = entry.index;
    }
    std::vector<format::Problem> take() { return std::move(problems_); }

  private:
    void check(const format::Entry &entry)
    {
        const std::size_t to = entry.link_to;
        if (to == 0 || to >= entry.index)
            return;  // the scan's
        std::string why;
        const std::uint64_t key = sim::CreatedFiles::key(rules_, entry.target);
        const auto writer = writer_.find(key);
        // The run judges the name as it judges an entry's.
        if (Is_Unsafe_Entry_Name(directory_.c_str(), entry.target.c_str(), rules_) ||
            entry.target.size() != std::strlen(entry.target.c_str()))
            why = "a hard link to '" + printable(entry.target) + "', a name outside the directory";
        else if (!regular_[to])
            why = "a hard link to entry " + std::to_string(to) + ", which is a link itself, not a regular entry";
        else if (key != keys_[to])
            why = "a hard link to entry " + std::to_string(to) + " that names another file, '" +
                  printable(entry.target) + "'";
        else if (writer != writer_.end() && writer->second != to)
            why = "a hard link to entry " + std::to_string(to) + ", whose name entry " +
                  std::to_string(writer->second) + " writes again before it: the run would link to that file";
        if (!why.empty())
            problems_.push_back({format::Problem::Kind::bad_hard_link, entry.index, entry.name, entry.name_offset,
                                 why});
    }

    unsigned rules_;
    std::string directory_;
    bool faulty_ = false;
    std::vector<std::uint64_t> keys_;
    std::vector<bool> regular_;
    std::unordered_map<std::uint64_t, std::size_t> writer_;
    std::vector<format::Problem> problems_;
};

// The first pass, for the counts that head the report: the entries' keys,
// which the checks and the simulated run keep their paths by, and the
// setup program, found on the way.
struct Counted {
    Inspection inspection;
    std::vector<std::uint64_t> keys;
    std::optional<SetupProgram> setup;
    std::vector<format::Problem> hard_links;
};

Counted count(OpenedFile &file)
{
    const unsigned rules = name_rules(file.sfx().kind);
    EntryKeys keys(rules);
    SetupLookup setup(file.sfx(), rules);
    HardLinks hard_links(rules);
    Sinks all{&keys, &setup};
    if (file.table().sound() && (file.table().columns & QELPAK_COLUMN_LINK))
        all.add(hard_links);
    Inspection inspection = inspect(file, all);
    return {std::move(inspection), keys.take(), setup.setup(), hard_links.take()};
}

}  // namespace

int run_verify(const InspectOptions &options)
{
    OpenedFile file(options.file);
    Counted counted = count(file);
    const format::ScanSummary &scan = counted.inspection.scan;
    const unsigned rules = counted.inspection.rules();
    const format::SfxFile &sfx = file.sfx();
    const std::vector<FileProblem> front = front_problems(file);
    // Every block, whatever the records read of it: damage in any fails.
    file.read_every_block();
    Report report(options.file, options.json, file.compressed());
    report.head(file, scan, sfx.data_offset < sfx.file_size);
    for (const FileProblem &problem : front)
        report.say(problem);
    // Every problem as it is found, in file order; the table's checks read
    // every content, and the simulated run takes their checksums instead of
    // reading the contents again.  Of what the checks keep, only those
    // (4 bytes and a flag an entry) outlive them.
    const Judgement judgement = judge_archive(file, std::move(counted.keys), rules,
                                              [&](const format::Problem &problem) { report.say(problem); });
    for (const format::Problem &problem : counted.hard_links)
        report.say(FileProblem{"bad_hard_link", "entry", problem.index, problem.offset, problem.message,
                               format::describe(problem, file.compressed())});
    const std::optional<SetupProgram> &setup = counted.setup;
    const SetupOutcome setup_outcome = judge_setup(file, setup, scan, report);
    const RunOutcome run = judge_run(file, judgement, setup, setup_outcome, scan, rules, report);
    const std::uint64_t failures = judgement.failures;
    const bool fails = run.failure != FAILURE_NONE || failures > 0 || report.failures() > 0;

    // The verdict is for a fresh directory; say so when this one differs.
    std::vector<std::string> notes;
    std::error_code ec;
    if (!fails && !scan.directory.empty() && std::filesystem::exists(sim::host_path(scan.directory), ec))
        notes.push_back(printable(scan.directory) +
                        " exists in the current directory: run it elsewhere, since here it would "
                        "stop with \"Error creating directory\"");
    const std::string said = !fails      ? ok_verdict(scan, file.table())
                             : run.verdict ? *run.verdict
                                           : fails_verdict(file.identity().genuine(), setup_outcome.missing,
                                                           failures, judgement.code_page_names, run.failure,
                                                           run.failed_name);
    const std::size_t before = notes.size();
    if (!fails && setup && setup_outcome.handling == SetupHandling::runs)
        notes.emplace_back("the OK is for the archive, not for what its setup program does");
    const format::EntryTableInfo &table = file.table();
    const bool trees = format::stub_walk(file.identity().walk).trees;
    if (trees && table.check_first())
        notes.emplace_back("the run checks every content against its checksum before it makes anything, "
                           "so a damaged one stops it with nothing made");
    if (!fails && trees && table.sound() && (table.columns & QELPAK_COLUMN_SIZE))
        notes.emplace_back("the run checks the free space before it makes anything; verify does not "
                           "know the disk it will run on");

    if (JsonWriter *json = report.document()) {
        end_document(*json, failures + report.failures(), judgement.warnings + report.warnings(), setup,
                     setup_outcome, run.failure, run.failed_name, fails, said, notes);
    } else {
        for (std::size_t k = 0; k < before; ++k)
            std::cout << "note: " << notes[k] << '\n';
        std::cout << report.shown() << ": " << said << '\n';
        for (std::size_t k = before; k < notes.size(); ++k)
            std::cout << "note: " << notes[k] << '\n';
    }
    return fails ? 1 : 0;
}

}  // namespace qelpak::tool
