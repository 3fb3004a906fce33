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
#include <cstdio>
#include <optional>
#include <vector>

namespace qelpak::tool {

namespace {

// The archive's bytes in the file, behind data_offset.
std::uint64_t archive_size(const format::SfxFile &sfx)
{
    // A data_offset at or past the end of the file gives 0, where the unsigned subtraction would
    // wrap: 100 in a file of 80 bytes would come out near 2^64.
    return sfx.data_offset < sfx.file_size ? sfx.file_size - sfx.data_offset : 0;
}

// "13.8%": `part` of `whole`, to a tenth of a per cent.
std::string per_cent(std::uint64_t part, std::uint64_t whole)
{
    char text[32];
    // A whole of 0 gives 0.0% instead of a division by zero. The part may exceed the whole, so
    // results above 100% are possible; even the largest quotient of two 64-bit numbers takes 25
    // characters here, which the 32 bytes hold.
    std::snprintf(text, sizeof text, "%.1f%%", whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return text;
}

// What the stub decodes, for the stub's line: nothing said for a stub
// that decodes nothing in front of a stored archive, as before blocks.
std::string decodes_text(const format::SfxFile &sfx)
{
    // A nonzero codec mask is spelled out whether or not the file has blocks; only with an empty
    // mask does has_blocks() decide between the store-only note and nothing.
    if (sfx.codecs)
        return ", decodes " + format::codec_words(sfx.codecs);
    return sfx.has_blocks() ? ", store-only (decodes no blocks)" : "";
}

// The lines of a compressed file: its codec and blocks, and the sizes.
void print_compression(OpenedFile &file)
{
    const format::SfxFile &sfx = file.sfx();
    const format::BlocksInfo &blocks = file.blocks();
    // Codec, counts and sizes are printed from a sound index alone. The other branch dereferences
    // problem, so this is to be called only for a file with a block index, as print_info() does by
    // asking compressed() first.
    if (!blocks.sound()) {
        std::cout << "layout:        compressed, block index at byte " << blocks.offset << ", damaged: "
                  << printable(*blocks.problem) << "\n";
        return;
    }
    std::cout << "layout:        compressed, " << format::codec_name(blocks.codec) << ", "
              << plural_text(blocks.count, "block", "blocks") << " of at most " << blocks.largest
              << " stored bytes, block index at byte " << blocks.offset << " (" << blocks.size() << " bytes)\n";
    // Both percentages take the stored length as the whole: 1000 stored bytes in an archive of 300
    // and a file of 400 give 30.0% and 40.0%. The difference is everything in front of
    // data_offset.
    std::cout << "stored:        " << plural_text(blocks.stored_length, "byte", "bytes") << ", compressed to "
              << archive_size(sfx) << " (" << per_cent(archive_size(sfx), blocks.stored_length)
              << "); the whole file is " << per_cent(sfx.file_size, blocks.stored_length) << " of that\n";
}

// "N bytes between the image and the archive: the entry table (T bytes),
// the block index (I bytes) and R more", with the bytes that are not zero
// outside those.
std::string gap_text(OpenedFile &file, std::uint64_t stub_size)
{
    const format::SfxFile &sfx = file.sfx();
    const format::EntryTableInfo &table = file.table();
    const format::BlocksInfo &blocks = file.blocks();
    // Unsigned, so the caller must already know that stub_size is below data_offset.
    const std::uint64_t gap = sfx.data_offset - stub_size;
    std::vector<std::string> parts;
    // Grows by the length of each part named, so that the rest of the gap can be told as "more".
    std::uint64_t held = 0;
    if (table.sound()) {
        parts.push_back("the entry table (" + plural_text(table.length, "byte", "bytes") + ")");
        held += table.length;
    }
    // The section is reached through the table, so it counts only when the table itself is sound;
    // its length is added beside the table's, not taken as included in it.
    if (table.sound() && table.section.present) {
        parts.push_back("the directory section (" + plural_text(table.section.length, "byte", "bytes") + ")");
        held += table.section.length;
    }
    if (blocks.sound()) {
        parts.push_back("the block index (" + plural_text(blocks.size(), "byte", "bytes") + ")");
        held += blocks.size();
    }
    // The comparison also keeps gap - held from wrapping when the parts claim more than the gap. A
    // gap of 100 with a table of 60 and an index of 30 gives "10 more"; with no part recognised
    // the total stands alone.
    if (!parts.empty() && gap > held)
        parts.push_back(std::to_string(gap - held) + " more");
    std::string text = std::to_string(gap) + " bytes between the image and the archive";
    // Joins the parts as "A", "A and B" or "A, B and C". The test for the first part comes before
    // the one for the last, so a lone part gets the colon and not " and ".
    for (std::size_t k = 0; k < parts.size(); ++k)
        text += (k == 0 ? ": " : k + 1 == parts.size() ? " and " : ", ") + parts[k];
    const format::StubIdentity &identity = file.identity();
    if (identity.gap_nonzero)
        text += ", " + std::to_string(identity.gap_nonzero) + " of them not zero";
    return text;
}

// The info document: what the text form shows, as numbers.
void write_info(OpenedFile &file, const format::ScanSummary &scan, const std::optional<SetupProgram> &setup,
                bool intact)
{
    const format::SfxFile &sfx = file.sfx();
    const format::EntryTableInfo &table = file.table();
    const format::StubIdentity &identity = file.identity();
    // Without a known image size the stub is taken to reach up to data_offset, which leaves no
    // gap. print_info() makes the same choice, and the two must stay alike for both forms to
    // agree.
    const std::uint64_t stub_size = sfx.image_size.value_or(sfx.data_offset);
    JsonWriter json(std::cout);
    // The outer object is open once this returns; the members below go into it, and the last
    // end_object() closes it.
    write_head(json, "info", file.path());
    json.member("file_size", sfx.file_size);
    // target_name() is asked only about kinds other than these two, which both become "unknown";
    // the system member still tells what was found. An empty digest is passed as no value rather
    // than as an empty string.
    json.key("stub")
        .begin_object(JsonWriter::Layout::one_line)
        .member("kind", sfx.kind == format::StubKind::other || sfx.kind == format::StubKind::unknown
                            ? std::string_view("unknown")
                            : target_name(sfx.kind))
        .member("system", sfx.system)
        .member("size", stub_size)
        .member("genuine", identity.genuine())
        .member("digest", identity.digest.empty() ? std::nullopt : std::optional(identity.digest));
    // The stub object is still open here, so this array is its last member; the two calls after
    // the loop close the array and then the object.
    json.key("decodes").begin_array(JsonWriter::Layout::one_line);
    for (std::uint32_t codec = 0; codec < 32; ++codec)
        if (sfx.decodes(codec))
            json.text(format::codec_name(codec));
    json.end_array().end_object();
    // The key is written for each file, with null when the stub has no extension. Version and
    // builder are given as read even for a version this program does not know, where the text form
    // holds the builder back.
    json.key("extension");
    if (sfx.has_extension)
        json.begin_object(JsonWriter::Layout::one_line)
            .member("version", sfx.extension_version)
            .member("made_by", sfx.builder.empty() ? std::nullopt : std::optional(sfx.builder))
            .end_object();
    else
        json.null();
    json.member("data_offset", sfx.data_offset);
    // Compared before subtracting, as this also runs for files without a gap. An image size of 500
    // with a data_offset of 400 gives size 0, and the offset below becomes 400, the smaller of the
    // two.
    const std::uint64_t gap = sfx.data_offset > stub_size ? sfx.data_offset - stub_size : 0;
    json.key("gap")
        .begin_object(JsonWriter::Layout::one_line)
        .member("offset", std::min<std::uint64_t>(stub_size, sfx.data_offset))
        .member("size", gap)
        .member("nonzero_bytes", identity.gap_nonzero)
        .end_object();
    json.key("archive")
        .begin_object(JsonWriter::Layout::one_line)
        .member("offset", sfx.data_offset)
        .member("size", archive_size(sfx))
        .end_object();
    // Called for stored files as well, while print_info() leaves its compression lines out for
    // them.
    write_compression(json, file);
    json.name("directory", scan.directory);
    json.member("count", scan.entry_count).member("total_bytes", scan.content_bytes);
    json.member("symbolic_links", scan.symbolic_links).member("hard_links", scan.hard_links);
    json.member("largest_size", scan.largest_size);
    json.member("check_first", table.check_first());
    // The table and the setup program are handed over even when absent, so the two writers decide
    // how an absent one looks.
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
    // The path goes through printable(), as do the system, builder and directory texts below; a
    // new line showing text read from the file needs the same.
    std::cout << "file:          " << printable(file.path().string()) << " (" << sfx.file_size
              << " bytes)\n";
    // decodes_text() is either empty or starts with its own comma, so no separator is written
    // before it.
    std::cout << "stub:          " << format::to_string(sfx.kind) << ", " << stub_size
              << " bytes, " << (identity.genuine() ? "made by qelpak" : "not a stub qelpak made")
              << decodes_text(sfx) << "\n";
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
    // Keeps the subtraction in gap_text() from wrapping; equal values mean no gap and no line.
    if (stub_size < sfx.data_offset)
        std::cout << "gap:           " << gap_text(file, stub_size) << "\n";
    std::cout << "archive:       " << archive_size(sfx) << " bytes\n";
    if (file.compressed())
        print_compression(file);
    std::cout << "directory:     " << printable(scan.directory) << "\n";
    std::cout << "entries:       " << scan.entry_count << " (" << scan.content_bytes
              << " content bytes)\n";
    // One kind of link is enough to print both counts, so the other may show as zero.
    if (scan.symbolic_links || scan.hard_links)
        std::cout << "links:         " << plural_text(scan.symbolic_links, "symbolic link", "symbolic links") << ", "
                  << plural_text(scan.hard_links, "hard link", "hard links") << "\n";
    if (scan.largest_size > format::max_content_size)
        std::cout << "largest:       " << plural_text(scan.largest_size, "byte", "bytes")
                  << ", past 4 GiB (the size column holds it)\n";
    // The offset is all that is shown of a damaged table besides its problem; version, counts and
    // columns are printed only when there is none.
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
    if (table.sound() && table.version != QELPAK_TABLE_V1_VERSION)
        std::cout << "required:      " << format::column_names(table.required) << "\n";
    if (table.sound() && table.section.present)
        std::cout << "directories:   section at byte " << table.section.offset << " ("
                  << plural_text(table.section.length, "byte", "bytes") << "), "
                  << plural_text(table.section.count, "directory", "directories") << " timed, "
                  << (table.check_first() ? "every content checked before anything is made"
                                          : "no run flags")
                  << "\n";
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
    // The setup lookup takes part in the scan, so its result is asked for only afterwards. The
    // empty callback drops each problem's details, and checked.intact keeps whether the file
    // passed.
    const RecordsChecked checked = checked_scan(file, {&setup}, [](const format::Problem &) {});
    // Read after the scan, as it was.
    file.identity();
    if (options.json)
        write_info(file, checked.inspection.scan, setup.setup(), checked.intact);
    else
        print_info(file, checked.inspection.scan, setup.setup(), checked.intact);
    // Thrown only after the report is written, so a damaged file is still described in full before
    // the command fails.
    if (!checked.intact)
        throw damaged(options.file);
    return 0;
}

}  // namespace qelpak::tool
