// qelpak info: where the parts of a self-extracting file lie, never
// running it.
#include "commands.hpp"
#include "failure.hpp"
#include "inspection.hpp"
#include "json.hpp"
#include "reports.hpp"
#include "stub.hpp"
#include "text.hpp"

#include <algorithm>
#include <iostream>
#include <optional>

namespace qelpak::tool {

namespace {

// The info document: what the text form shows, as numbers.
void write_info(OpenedFile &file, const format::ScanSummary &scan, const std::optional<SetupProgram> &setup,
                bool intact)
{
    const format::SfxFile &sfx = file.sfx();
    const format::EntryTableInfo &table = file.table();
    const format::StubIdentity &identity = file.identity();
    const std::uint64_t stub_size = sfx.image_size.value_or(sfx.data_offset);
    JsonWriter json(std::cout);
    write_head(json, "info", file.path());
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

// The text form.
void print_info(OpenedFile &file, const format::ScanSummary &scan, const std::optional<SetupProgram> &setup,
                bool intact)
{
    const format::SfxFile &sfx = file.sfx();
    const format::EntryTableInfo &table = file.table();
    const format::StubIdentity &identity = file.identity();
    const std::uint64_t stub_size = sfx.image_size.value_or(sfx.data_offset);
    std::cout << "file:          " << printable(file.path().string()) << " (" << sfx.file_size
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
}

}  // namespace

int run_info(const InspectOptions &options)
{
    OpenedFile file(options.file);
    // The table against the archive, as list checks it: the problems are
    // verify's to tell, info says whether there are any.
    SetupLookup setup(file.sfx(), 0);
    const RecordsChecked checked = checked_scan(file, {&setup}, [](const format::Problem &) {});
    // Read after the scan, as it was.
    file.identity();
    if (options.json)
        write_info(file, checked.inspection.scan, setup.setup(), checked.intact);
    else
        print_info(file, checked.inspection.scan, setup.setup(), checked.intact);
    if (!checked.intact)
        throw damaged(options.file);
    return 0;
}

}  // namespace qelpak::tool
