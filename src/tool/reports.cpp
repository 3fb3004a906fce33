/*
 * Runs a scan with the entry table checked alongside, picks out the setup program as the records
 * go by, and words the results as stderr lines or JSON. A scan feeds SetupLookup as a sink, and
 * the SetupProgram it gathers goes to runs_line() for text or write_setup() for JSON, so both
 * belong after the scan. The JSON writers share one JsonWriter: write_head() opens the document's
 * object, the others add members to it, and the caller closes it. Where a table or index is
 * damaged, the document still comes out, with the problem beside the values.
 */
#include "reports.hpp"

#include "sim/sim_world.hpp"
#include "text.hpp"

#include <algorithm>
#include <iostream>

namespace qelpak::tool {

RecordsChecked checked_scan(OpenedFile &file, Sinks sinks, const ProblemReport &report)
{
    const format::EntryTableInfo &table = file.table();
    std::optional<TableChecks> checks;
    // Without a sound table and readable records there is nothing to compare with: `checks` stays
    // empty and the records go to the caller's sinks alone.
    if (table.sound() && records_readable(file)) {
        checks.emplace(file, report, TableChecks::Reach::records);
        sinks.add(*checks);
    }
    // The checks have to be among the sinks before this call, and finish() needs the scan it
    // returns, so the order is fixed.
    RecordsChecked checked{inspect(file, sinks)};
    if (checks)
        checks->finish(checked.inspection.scan);
    // A damaged table spoils the result even though no checks ran. failures() is read after
    // finish(), so that whatever finish() finds counts too.
    checked.intact = checked.inspection.scan.intact() && !table.problem && (!checks || checks->failures() == 0);
    return checked;
}

void print_problem_to_stderr(const std::filesystem::path &file, const format::Problem &problem,
                             bool stored_stream)
{
    std::cerr << "qelpak: " << quoted(file) << ": " << printable(format::describe(problem, stored_stream))
              << '\n';
}

SetupHandling setup_handling(format::StubKind kind)
{
    const format::System *system = format::system_of(kind);
    return system ? system->setup : SetupHandling::runs;
}

SetupLookup::SetupLookup(const format::SfxFile &sfx, unsigned name_rules) : rules_(name_rules)
{
    // The slot holds the entry's number itself: 3 is the third entry. Either excluded value leaves
    // `setup_` empty, and entry() then returns at once for every record.
    if (sfx.setup_slot != QELPAK_UNPATCHED_OFFSET && sfx.setup_slot != 0)
        setup_ = SetupProgram{sfx.setup_slot, std::nullopt, 0};
}

void SetupLookup::entry(const format::Entry &entry)
{
    if (!setup_)
        return;
    // `key_` is set only here, so an entry of the same path that comes before the named one is not
    // counted.
    if (entry.index == setup_->entry) {
        setup_->name = entry.name;
        key_ = sim::CreatedFiles::key(rules_, entry.name);
    }
    // This holds for the named entry too, so `last` starts as its own number. With entry 2
    // `APP\SETUP.EXE` and entry 5 `APP\setup.exe`, rules that fold case give one key and `last`
    // ends as 5; exact rules leave it at 2.
    if (key_ && sim::CreatedFiles::key(rules_, entry.name) == *key_)
        setup_->last = entry.index;
}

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

namespace {

// The columns of `columns` by name ("content_checksum", "mode",
// "record_checksum", "column_3"); null where the table's version is not
// one this qelpak reads.
void write_columns(JsonWriter &json, const format::EntryTableInfo &table, std::uint32_t columns)
{
    // A row length of 0 marks the unknown version, so "columns" and "required" become null
    // together.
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

}  // namespace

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
    // Soundness comes first: a damaged table gives false here, not null.
    json.member("covers_names", table.sound() && table.covers_records());
    // The directory section behind a sound table with the time column.
    json.key("section");
    // The inner end_object() closes the section alone; the table's object stays open for
    // "problem", which follows on both paths.
    if (table.sound() && table.section.present)
        json.begin_object(JsonWriter::Layout::one_line)
            .member("offset", table.section.offset)
            .member("size", table.section.length)
            .member("flags", table.section.flags)
            .member("directory_count", table.section.count)
            .end_object();
    else
        json.null();
    json.member("problem", table.problem).end_object();
}

std::optional<std::string> undecodable_text(OpenedFile &file)
{
    const format::BlocksInfo &blocks = file.blocks();
    // The codec counts only when the index is sound, so a damaged index yields no claim about the
    // stub.
    if (!blocks.sound() || file.sfx().decodes(blocks.codec))
        return std::nullopt;
    return "the stub in this file decodes no " + format::codec_name(blocks.codec) +
           " blocks: running it fails before it writes anything";
}

void warn_unless_decoded(OpenedFile &file)
{
    if (const auto why = undecodable_text(file))
        std::cerr << "qelpak: warning: " << *why << '\n';
}

void write_compression(JsonWriter &json, OpenedFile &file)
{
    json.key("compression");
    if (!file.compressed()) {
        json.null();
        return;
    }
    const format::BlocksInfo &blocks = file.blocks();
    // Values read from a damaged index come out as null instead of as numbers someone might use.
    const auto known = [&](std::uint64_t value) {
        return blocks.sound() ? std::optional<std::uint64_t>(value) : std::nullopt;
    };
    const format::SfxFile &sfx = file.sfx();
    // The compressed size comes from the file's own layout, so it is given even when the index is
    // damaged: data at 4096 in a file of 10000 bytes makes 5904. Data starting at or past the end
    // gives 0, as the subtraction would otherwise go below zero.
    json.begin_object(JsonWriter::Layout::one_line)
        .member("codec", blocks.sound() ? std::optional(format::codec_name(blocks.codec)) : std::nullopt)
        .member("stored_size", known(blocks.stored_length))
        .member("compressed_size", sfx.data_offset < sfx.file_size ? sfx.file_size - sfx.data_offset : 0)
        .member("blocks", known(blocks.count))
        .member("largest_block", known(blocks.largest));
    json.key("index")
        .begin_object(JsonWriter::Layout::one_line)
        .member("offset", blocks.offset)
        .member("size", known(blocks.size()))
        .end_object();
    json.member("problem", blocks.problem).end_object();
}

void write_offsets(JsonWriter &json, OpenedFile &file)
{
    json.member("offsets", file.stored_stream() ? "stored_stream" : "file");
}

void write_head(JsonWriter &json, std::string_view command, const std::filesystem::path &file)
{
    // The object is left open for the members that follow.
    json.begin_object().member("schema", json_schema).member("command", command);
    json.name("file", file.native());
}

}  // namespace qelpak::tool
