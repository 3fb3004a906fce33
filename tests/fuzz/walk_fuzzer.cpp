// Runs hostile archives through the extraction walk, and checks that every
// reader of the archive tells the same story, for each system a stub runs
// on (Linux, Windows, DOS: their name rules and their disks):
//   - the walk on an in-memory disk that behaves as that system's disk
//     does (memory_disk.hpp) writes nothing outside the directory it
//     announces and opens no device;
//   - its messages are exactly the banner, the directory, a line for each
//     new directory and each entry, the table's empty directories and
//     "Done" when it returns no failure, and end with the failure's message
//     otherwise ("Done" once the directory was made);
//   - what it leaves is what it said: on success exactly the directory,
//     the directories on the entries' paths, the table's empty
//     directories and, for each path, the stored bytes of the last entry
//     written there, with that entry's mode; after a failure the files
//     written so far, the last one a prefix of its content;
//   - the simulated run that verify makes (the walk against the simulated
//     disk, reading the archive as verify reads it) prints the same
//     messages and returns the same failure, also with the checksums that
//     verify's checks read handed to it;
//   - verify's checks (judge_archive, for that system's stub) pass exactly
//     when the run succeeds, but for mode words the walk masks, which
//     only verify fails;
//   - the stub's --check (Run_Check) passes exactly when the run succeeds
//     (Linux and Windows: the DOS stub has none).
// A disagreement stops the run with a line that names the system and what
// each reader said.
//
// For a compressed archive (an input with a block index, below) besides:
//   - the Linux and Windows runs decode it, and what they say and leave
//     is what the same archive stored says and leaves (its table without
//     the offset column, then the stored stream its blocks decode to, cut
//     at the first block that fails): the same messages, failure and disk,
//     but where the run stops at an entry whose recorded offset is not
//     where its record lies, which the stored archive cannot tell: there
//     its messages up to that failure and its files are the stored run's;
//   - a run whose blocks cannot be opened (the index, its codec, the lead
//     byte) fails before it makes anything;
//   - DOS decodes nothing: its run reads the file as stored, as the DOS
//     stub does, and behind the lead byte it fails before it makes
//     anything; verify's checks fail it.
//
// An input that starts with the entry table's magic is an entry table
// followed by the archive, which begins where the table's length field
// says (at most at the input's end).  One that starts with the block
// index's magic is a compressed archive: the index (the blocks slot points
// at it), then where its length field says an entry table, then where the
// table's says the archive (its lead byte, the blocks).  A table whose
// closing checksum is stored as zero gets its right checksum before it is
// read, so that mutations of its rows (a mode, a count) reach the walk
// instead of ending as a damaged table; the same for the index's closing
// checksum and each block's checksum in it (table_input.hpp), so that
// mutations of the index's rows and of the blocks reach the decoder and
// the walk.  Every other checksum stays as the input has it.
//
// Nothing is written to disk: the archive is read from memory, and the
// tool's readers, which take a path, read a memory file.
#include "extractor/extractor.h"
#include "extractor/inspect.h"
#include "format/block_source.h"
#include "format/checksum.h"
#include "format/names.h"
#include "format/table_file.hpp"
#include "tool/sim/sim_world.hpp"
#include "tool/inspection.hpp"
#include "tool/opened_file.hpp"
#include "tool/reports.hpp"

#include "memory_disk.hpp"
#include "memory_file.hpp"
#include "table_input.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qelpak::fuzz::MemoryDisk;
using qelpak::fuzz::System;
namespace format = qelpak::format;

[[noreturn]] void broken(const std::string &what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

// What a run ended with: the failure kind the walk returned, its messages,
// the message that kind stands for as verify quotes it, which must be what
// the run printed, and the name of the entry the walk failed at.
struct Run_Outcome {
    int failure;
    std::string messages;
    std::string failure_message;
    std::string failed_at;
};

std::string printed_failure(int failure, const std::string &name)
{
    return failure == FAILURE_NONE ? "" : qelpak::tool::failure_line(failure, name) + "\n";
}

// Where the input's archive, entry table and block index begin.
struct Layout {
    std::uint32_t data_offset = 0;
    std::uint32_t table_offset = QELPAK_UNPATCHED_OFFSET;
    std::uint32_t blocks_offset = QELPAK_UNPATCHED_OFFSET;
    bool compressed() const { return blocks_offset != QELPAK_UNPATCHED_OFFSET; }
};

Layout layout_of(const std::string &input)
{
    const auto bounded = [&input](std::uint64_t at) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(at, input.size()));
    };
    const auto starts = [&input](std::size_t at, std::size_t header, std::string_view magic) {
        return input.size() >= at + header && input.compare(at, magic.size(), magic) == 0;
    };
    static constexpr char table_magic[] = {QELPAK_TABLE_MAGIC_BYTES};
    static constexpr char index_magic[] = {QELPAK_INDEX_MAGIC_BYTES};
    const std::string_view table(table_magic, sizeof table_magic);
    const auto length = [&input](std::size_t at, std::size_t field) {
        return format::read_little_endian(input, at + field, 4);
    };
    if (starts(0, QELPAK_INDEX_HEADER_SIZE, std::string_view(index_magic, sizeof index_magic))) {
        const std::uint32_t table_at = bounded(length(0, QELPAK_INDEX_LENGTH_AT));
        if (!starts(table_at, QELPAK_TABLE_V1_HEADER_SIZE, table))
            return {table_at, QELPAK_UNPATCHED_OFFSET, 0};
        return {bounded(table_at + length(table_at, QELPAK_TABLE_LENGTH_AT)), table_at, 0};
    }
    if (starts(0, QELPAK_TABLE_V1_HEADER_SIZE, table))
        return {bounded(length(0, QELPAK_TABLE_LENGTH_AT)), 0};
    return {};
}

// The checksums stored as zero made right (see above).
void repair_checksums(std::string &input, const Layout &layout)
{
    if (layout.table_offset != QELPAK_UNPATCHED_OFFSET)
        qelpak::fuzz::close_table(input, layout.table_offset);
    if (layout.compressed())
        qelpak::fuzz::close_index(input, layout.blocks_offset, layout.data_offset);
}

// A compressed archive's stored stream as the block source reads it,
// on one thread: `opened` false where the index, its codec or the lead
// byte refuse it; else the bytes up to the first block that fails.
struct Stored_Stream {
    bool opened = false;
    std::string bytes;
    Block_Fault fault = BLOCK_OK;
};

Stored_Stream decode(const std::string &input, const Layout &layout)
{
    FILE *file = fmemopen(const_cast<char *>(input.data()), input.size(), "rb");
    if (!file)
        std::abort();
    File_Source under{};
    Byte_Source *const source = File_Source_Open(&under, file);
    Block_Source blocks{};
    Byte_Source *const stream = Block_Source_Open(&blocks, source, layout.blocks_offset, layout.data_offset, nullptr, 0);
    Stored_Stream stored;
    if (!stream) {
        Source_Close(source);
        stored.fault = blocks.fault;
        return stored;
    }
    stored.opened = true;
    char chunk[4096];
    for (std::size_t got; (got = Source_Read(stream, chunk, sizeof chunk)) > 0;)
        stored.bytes.append(chunk, got);
    if (Source_Failed(stream))
        broken("reading a stored stream from memory failed");
    stored.fault = blocks.fault;
    Source_Close(stream);
    return stored;
}

// The entry table at `layout.table_offset` of `input` without its offset
// column, its closing checksum made right: the table of the same archive
// stored.  Taken only of a table the walk read as sound.
std::string without_offsets(const std::string &input, const Layout &layout)
{
    const std::string table = input.substr(layout.table_offset, layout.data_offset - layout.table_offset);
    const auto field = [&table](std::size_t at) {
        return static_cast<std::uint32_t>(format::read_little_endian(table, at, 4));
    };
    if (table.size() < QELPAK_TABLE_HEADER_SIZE || field(QELPAK_TABLE_VERSION_AT) != QELPAK_TABLE_VERSION)
        return table;
    const std::uint32_t present = field(QELPAK_TABLE_PRESENT_AT);
    const std::uint32_t count = field(QELPAK_TABLE_ENTRIES_AT);
    const std::uint32_t row_length = field(QELPAK_TABLE_ROW_LENGTH_AT);
    if (!(present & QELPAK_COLUMN_OFFSET))
        return table;
    const std::size_t column = (present & QELPAK_COLUMN_CONTENT ? 4 : 0) + (present & QELPAK_COLUMN_MODE ? 2 : 0) +
                               (present & QELPAK_COLUMN_RECORD ? 4 : 0);
    if (row_length < column + 8 ||
        QELPAK_TABLE_HEADER_SIZE + std::uint64_t{count} * row_length + QELPAK_TABLE_CHECKSUM_SIZE > table.size())
        broken("a table the walk read has no room for its offset column");
    std::string stripped = table.substr(0, QELPAK_TABLE_HEADER_SIZE);
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::string row = table.substr(QELPAK_TABLE_HEADER_SIZE + std::size_t{k} * row_length, row_length);
        stripped += row.substr(0, column) + row.substr(column + 8);
    }
    stripped += table.substr(QELPAK_TABLE_HEADER_SIZE + std::size_t{count} * row_length);
    qelpak::fuzz::put_dword(stripped, QELPAK_TABLE_LENGTH_AT, static_cast<dword>(stripped.size()));
    qelpak::fuzz::put_dword(stripped, QELPAK_TABLE_ROW_LENGTH_AT, row_length - 8);
    qelpak::fuzz::put_dword(stripped, QELPAK_TABLE_PRESENT_AT, present & ~QELPAK_COLUMN_OFFSET);
    qelpak::fuzz::put_dword(stripped, QELPAK_TABLE_REQUIRED_AT, field(QELPAK_TABLE_REQUIRED_AT) & ~QELPAK_COLUMN_OFFSET);
    const std::size_t end = stripped.size() - QELPAK_TABLE_CHECKSUM_SIZE;
    qelpak::fuzz::put_dword(stripped, end, Checksum_Update(0, stripped.data(), end));
    return stripped;
}

FILE *message_stream(char **text, std::size_t *size)
{
    FILE *out = open_memstream(text, size);
    if (!out)
        std::abort();
    return out;
}

Run_Outcome run_walk(World *world, const char *path, const Layout &layout)
{
    char *text = nullptr;
    std::size_t size = 0;
    Walk walk{};
    walk.world = world;
    walk.path = path;
    walk.out = message_stream(&text, &size);
    const int failure = Run_Extraction(&walk, layout.data_offset, layout.table_offset, layout.blocks_offset);
    std::fclose(walk.out);
    std::string messages(text, size);
    std::free(text);
    const std::string name = failure == FAILURE_NONE ? "" : walk.error.name;
    return {failure, messages, printed_failure(failure, name), name};
}

// The contents' checksums as verify's checks read them.
using Checksums = std::vector<std::optional<std::uint32_t>>;

format::StubKind kind_of(System system)
{
    switch (system) {
    case System::windows:
        return format::StubKind::windows_pe;
    case System::dos:
        return format::StubKind::dos_mz;
    default:
        return format::StubKind::linux_elf;
    }
}

// The input as verify locates it: the record's fields from the layout, the
// extension that of the stubs built now.
format::SfxFile sfx_of(std::string_view input, const Layout &layout)
{
    format::SfxFile sfx;
    sfx.file_size = input.size();
    sfx.data_offset = layout.data_offset;
    sfx.has_extension = true;
    sfx.extension_version = QELPAK_EXTENSION_VERSION;
    sfx.table_offset = layout.table_offset;
    sfx.blocks_offset = layout.blocks_offset;
    return sfx;
}

// Whether verify's checks pass the input in `file` for a stub of `system`,
// mode words aside; the checksums they read go to `checksums`.
bool checks_pass(const std::string &file, format::SfxFile sfx, const format::EntryTableInfo &table,
                 System system, Checksums *checksums)
{
    sfx.kind = kind_of(system);
    // The walk run here decodes what this build decodes: the stub it
    // stands for too (which codec each system's stub carries is the
    // choice of stub, which the end-to-end tests run).
    sfx.codecs = system == System::dos ? 0 : QELPAK_DECODED_CODECS;
    if (table.problem)
        return false;
    qelpak::tool::OpenedFile opened(file);
    opened.locate_as(sfx);
    const unsigned rules = qelpak::tool::name_rules(sfx.kind);
    const auto judgement = qelpak::tool::judge_archive(opened, qelpak::tool::entry_keys(opened, rules), rules,
                                                       [](const format::Problem &) {});
    *checksums = judgement.checksums;
    // Rows the stub reads past and DOS names of a code page's bytes fail
    // verify beyond what the walk itself meets.
    return judgement.failures == judgement.row_problems + judgement.code_page_names;
}

// The simulated walk, with the archive read from `file` as verify reads
// it: with `known`, the checksums verify hands it; without, every content
// of one byte or more skipped that is not checked.
Run_Outcome simulate(const std::string &file, const Layout &layout, unsigned rules, const Checksums *known)
{
    qelpak::sim::SimWorld world(rules);
    if (!known)
        world.skip_from = 1;
    world.known_checksums = known;
    return run_walk(world.world(), file.c_str(), layout);
}

// The stub's --check, its archive read from memory; true when it passes.
bool check_passes(std::string_view input, const Layout &layout, System system)
{
    MemoryDisk disk(system, input);
    static FILE *const nowhere = qelpak::sim::discarding_stream();
    if (!nowhere)
        std::abort();
    const Stub_Inspection inspection{layout.data_offset, layout.table_offset, layout.blocks_offset, 0, nullptr, nowhere};
    Walk walk{};
    walk.world = disk.world();
    walk.path = "input";
    walk.reports.program = "stub";
    return Run_Check(&walk, &inspection) == 0;
}

std::string stored_content(std::string_view input, const format::Entry &entry)
{
    const std::uint64_t start = std::min<std::uint64_t>(entry.content_offset, input.size());
    const std::uint64_t end = std::min<std::uint64_t>(entry.content_offset + entry.size, input.size());
    return std::string(input.substr(start, end - start));
}

const std::string banner_end = "developers\n";

// `name` as the run prints it: each character a terminal could act on,
// and each byte that is no UTF-8, as one '?' (names.h, Shown_Sequence).
std::string shown(const std::string &name)
{
    std::string text;
    for (std::size_t at = 0; at < name.size();) {
        const int n = Shown_Sequence(name.c_str() + at, 4);
        text += n > 0 ? name.substr(at, static_cast<std::size_t>(n)) : "?";
        at += static_cast<std::size_t>(n > 0 ? n : -n);
    }
    return text;
}

// The key of `name` on `disk`'s system, as the disk resolves it.
std::string key_of(System system, const std::string &name)
{
    bool refused = false;
    const auto components = qelpak::fuzz::resolve(system, name, &refused);
    std::string key;
    if (components)
        for (std::size_t k = 0; k < components->size(); ++k)
            key += (k ? "/" : "") + (*components)[k];
    return key;
}

// The "Creating directory" lines a clean run prints for `name`: one for
// each directory on its path below the record's that no earlier name made
// (with `whole`, the name itself too), as this name spells it.
void expect_directories(System system, const std::string &name, bool whole, std::set<std::string> &made,
                        std::string &expected)
{
    std::size_t at = name.find_first_of("/\\");
    while (at != std::string::npos) {
        at = name.find_first_of("/\\", at + 1);
        if (at == std::string::npos && !whole)
            break;
        const std::string prefix = name.substr(0, at == std::string::npos ? name.size() : at);
        if (made.insert(key_of(system, prefix)).second)
            expected += "Creating directory: " + shown(prefix) + "\n";
    }
}

// The messages of a run: exit 0 exactly when they are the plain success
// report, 1 exactly when they end with a failure message.
void check_messages(System system, const Run_Outcome &run, const format::Scan &scan, bool directory_made,
                    const std::vector<std::string> &empty)
{
    const std::string &messages = run.messages;
    const std::size_t start = messages.find(banner_end);
    if (start == std::string::npos)
        broken("no banner");
    const std::string text = messages.substr(start + banner_end.size());
    if (run.failure == FAILURE_NONE) {
        std::string expected = "Creating directory: " + shown(scan.directory) + "\n";
        std::set<std::string> made;
        // The table's empty directories come before the first symbolic
        // link, or after the last entry.
        bool empty_made = false;
        const auto make_empty = [&] {
            if (!empty_made)
                for (const std::string &name : empty)
                    expect_directories(system, name, true, made, expected);
            empty_made = true;
        };
        for (const auto &entry : scan.entries) {
            if (entry.link == format::LinkKind::symbolic)
                make_empty();
            expect_directories(system, entry.name, false, made, expected);
            expected += "Extracting: " + shown(entry.name) + "\n";
        }
        make_empty();
        expected += "Done\n";
        if (text != expected)
            broken(std::string("on ") + qelpak::fuzz::system_name(system) +
                   ": no failure, but the run did not report plain success");
        return;
    }
    if (run.failure < 0 || run.failure >= FAILURE_KINDS)
        broken("failure kind " + std::to_string(run.failure));
    const bool done = text.ends_with("\nDone\n");
    if (done != directory_made)
        broken(done ? "\"Done\" without the directory" : "no \"Done\" after the directory was made");
    const std::string body = done ? text.substr(0, text.size() - 5) : text;
    if (!body.ends_with(run.failure_message))
        broken("the run does not end with the message of the failure it returned");
}

// The mode the walk must give each entry's file: the table's, masked as
// the walk masks it; none without a sound table.
std::vector<unsigned> stored_modes(const std::string &file, const format::EntryTableInfo &table)
{
    std::vector<unsigned> modes;
    if (!table.sound())
        return modes;
    format::EntryTableRows rows(std::make_unique<std::ifstream>(file, std::ios::binary), table);
    while (const auto row = rows.next())
        modes.push_back(row->mode == QELPAK_MODE_ABSENT ? QELPAK_MODE_ABSENT : row->mode & QELPAK_MODE_BITS);
    return modes;
}

// What the disk holds is what the run wrote and said (see the top).
void check_disk(System system, std::string_view input, const MemoryDisk &disk, bool clean, bool checked,
                const std::string &failed_at,
                const format::Scan &scan, const std::vector<unsigned> &modes,
                const std::vector<std::string> &empty)
{
    const std::string where = std::string("on ") + qelpak::fuzz::system_name(system) + ": ";
    struct Expected {
        std::string bytes;
        bool whole;
        std::size_t entry;
        // A link's node holds its target's bytes (a hard link, Windows's
        // copy of a link) or, for a symbolic link, its target's text.
        format::LinkKind link = format::LinkKind::none;
    };
    std::map<std::string, Expected> files;
    // The file the run stopped in, not kept (its content failed its
    // check): its name holds what it held before, or nothing.  Only a
    // table's checksum drops a file; without one it stays as written.
    if (disk.dropped && !checked)
        broken(where + "a file not kept, where no entry table checks its content: " + disk.files.back().name);
    std::set<std::string> directories{disk.record};
    const auto add_directories = [&](const std::string &key, bool whole) {
        for (std::size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1))
            directories.insert(key.substr(0, at));
        if (whole)
            directories.insert(key);
    };
    for (std::size_t k = 0; k < disk.files.size(); ++k) {
        const std::string &key = disk.files[k].key;
        if (key.empty())
            continue;
        const bool last = k + 1 == disk.files.size();
        // The scan keeps no entry whose size field is cut short, for which
        // the walk has created its file already.
        if (k >= scan.entries.size()) {
            if (!last || clean)
                broken(where + "a file for no entry: " + disk.files[k].name);
            files[key] = {"", false, k};
            continue;
        }
        if (key != key_of(system, scan.entries[k].name))
            broken(where + "entry " + std::to_string(k + 1) + " written under another name: " +
                   disk.files[k].name);
        if (last && disk.dropped) {
            if (clean)
                broken(where + "a clean run did not keep " + disk.files[k].name);
            continue;
        }
        files[key] = {stored_content(input, scan.entries[k]), !last || clean, k, scan.entries[k].link};
    }
    if (clean && disk.files.size() != scan.entries.size())
        broken(where + "a clean run wrote another number of files than the archive holds");
    // The directories on the path of every entry the run reached (the
    // scan keeps none for an entry whose size field is cut short, for which
    // the walk made them and maybe asked a file), and once it reached the
    // end, the table's empty directories.
    for (std::size_t k = 0; k <= disk.files.size() && k < scan.entries.size(); ++k)
        add_directories(key_of(system, scan.entries[k].name), false);
    for (const auto &request : disk.files)
        add_directories(key_of(system, request.name), false);
    // The name the run failed at: every directory on its path as far as it
    // resolves (a later component may climb, which fails the run there).
    for (std::size_t at = failed_at.find_first_of("/\\"); !failed_at.empty();
         at = failed_at.find_first_of("/\\", at + 1)) {
        const std::string key = key_of(system, failed_at.substr(0, at));
        if (!key.empty())
            add_directories(key, true);
        if (at == std::string::npos)
            break;
    }
    if (disk.files.size() >= scan.entries.size())
        for (const std::string &name : empty)
            add_directories(key_of(system, name), true);

    for (const auto &[key, node] : disk.nodes) {
        if (node.directory) {
            if (!directories.count(key))
                broken(where + "a directory the run did not account for: " + key);
            continue;
        }
        const auto it = files.find(key);
        if (it == files.end())
            broken(where + "a file the run did not account for: " + key);
        const Expected &expected = it->second;
        if (node.link != (expected.link == format::LinkKind::symbolic && system == System::linux_host))
            broken(where + key + (node.link ? " is a link, but its entry none" : " is no link, but its entry one"));
        if (expected.link == format::LinkKind::hard ||
            (expected.link == format::LinkKind::symbolic && system != System::linux_host))
            continue;  // the bytes of the file it names
        if (expected.whole ? node.bytes != expected.bytes : !expected.bytes.starts_with(node.bytes))
            broken(where + "the bytes of " + key + " are not the stored ones");
        const unsigned mode = expected.entry < modes.size() ? modes[expected.entry] : QELPAK_MODE_ABSENT;
        if (expected.whole && !node.link && node.mode != mode)
            broken(where + "the mode of " + key + " is not the stored one");
    }
    if (clean)
        for (const std::string &key : directories)
            if (!disk.nodes.count(key) || !disk.nodes.at(key).directory)
                broken(where + "a clean run left out the directory " + key);
}

std::string outcome(const Run_Outcome &run)
{
    std::string line = run.failure_message;
    if (!line.empty())
        line.pop_back();
    return run.failure == FAILURE_NONE ? "succeeds" : "fails (" + line + ")";
}

// A compressed archive's run, `run` on `disk`, against the same archive
// stored: `stored` laid out as `layout` (see the top).
void check_as_stored(System system, const Run_Outcome &run, const MemoryDisk &disk, const std::string &stored,
                     const Layout &layout)
{
    const std::string where = std::string("on ") + qelpak::fuzz::system_name(system) + ": ";
    MemoryDisk plain(system, stored);
    const Run_Outcome stored_run = run_walk(plain.world(), "input", layout);
    const auto same_node = [](const MemoryDisk::Node &a, const MemoryDisk::Node &b) {
        return a.directory == b.directory && a.bytes == b.bytes && a.mode == b.mode;
    };
    if (run.failure == stored_run.failure && run.messages == stored_run.messages) {
        const bool same = disk.nodes.size() == plain.nodes.size() &&
                          std::equal(disk.nodes.begin(), disk.nodes.end(), plain.nodes.begin(),
                                     [&](const auto &a, const auto &b) {
                                         return a.first == b.first && same_node(a.second, b.second);
                                     });
        if (!same)
            broken(where + "the compressed archive leaves another disk than the same archive stored");
        return;
    }
    // Only the offset column tells more than the stored archive: the run
    // stops at the entry whose record lies elsewhere, once it has named
    // it and before it makes anything for it; up to that entry the two
    // runs say the same.
    std::string said = run.messages;
    if (said.ends_with("\nDone\n"))
        said.resize(said.size() - 5);
    const bool ends_so = said.ends_with(run.failure_message);
    if (ends_so)
        said.resize(said.size() - run.failure_message.size());
    if (const std::string named = "Extracting: " + shown(run.failed_at) + "\n"; said.ends_with(named))
        said.resize(said.size() - named.size());
    if (run.failure != FAILURE_DAMAGED_ENTRY || !ends_so || !stored_run.messages.starts_with(said)) {
        std::fprintf(stderr, "compressed, the run said:\n%s\nstored, it said:\n%s\n", run.messages.c_str(),
                     stored_run.messages.c_str());
        broken(where + "the compressed archive " + outcome(run) + ", the same archive stored " +
               outcome(stored_run) + (run.failure == stored_run.failure ? " with other messages" : ""));
    }
    for (const auto &[key, node] : disk.nodes) {
        const auto it = plain.nodes.find(key);
        if (it == plain.nodes.end() || !same_node(node, it->second))
            broken(where + "the compressed archive, stopped at an offset, leaves " + key +
                   " otherwise than the same archive stored");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string bytes(reinterpret_cast<const char *>(data), size);
    const Layout layout = layout_of(bytes);
    repair_checksums(bytes, layout);
    const std::string_view input = bytes;
    // The records the walk reads: the file's from data_offset, or a
    // compressed archive's stored stream from 0.
    const Stored_Stream stream = layout.compressed() ? decode(bytes, layout) : Stored_Stream{};
    const std::string &records = layout.compressed() ? stream.bytes : bytes;
    std::istringstream in{records};
    const auto scan = format::scan_archive(in, layout.compressed() ? 0 : layout.data_offset, records.size());
    // The same archive stored (see the top), made once a run of the
    // compressed one gets past its table.
    Layout stored_layout;
    std::optional<std::string> stored;
    const auto stored_archive = [&]() -> const std::string & {
        if (!stored) {
            const std::string table =
                layout.table_offset == QELPAK_UNPATCHED_OFFSET ? "" : without_offsets(bytes, layout);
            stored = table + stream.bytes;
            stored_layout = {static_cast<std::uint32_t>(table.size()),
                             table.empty() ? QELPAK_UNPATCHED_OFFSET : 0u};
        }
        return *stored;
    };
    // What the DOS stub reads: the file as stored, the blocks slot unknown.
    Layout dos_layout = layout;
    dos_layout.blocks_offset = QELPAK_UNPATCHED_OFFSET;
    const bool dos_at_lead = layout.compressed() && layout.data_offset < size &&
                             static_cast<byte>(bytes[layout.data_offset]) == QELPAK_BLOCKS_LEAD;

    qelpak::fuzz::MemoryFile &memory = qelpak::fuzz::input_file();
    memory.hold(input);
    const std::string &file = memory.path();
    // The table is read once, as verify reads it, for every judgement.
    const format::SfxFile sfx = sfx_of(input, layout);
    std::ifstream table_stream(file, std::ios::binary);
    const std::string shown = "'" + file + "'";
    const auto table = format::read_entry_table(table_stream, shown, sfx);
    std::vector<std::string> empty;
    if (table.sound())
        format::each_table_directory(table_stream, shown, table,
                                     [&](const std::string &name, std::uint64_t) { empty.push_back(name); });
    const std::vector<unsigned> modes = stored_modes(file, table);

    for (const System system : {System::linux_host, System::windows, System::dos}) {
        const unsigned rules = qelpak::fuzz::rules_of(system);
        const std::string where = std::string("on ") + qelpak::fuzz::system_name(system) + ": ";
        const bool stored_only = system == System::dos && layout.compressed();
        const Layout &run_layout = stored_only ? dos_layout : layout;
        MemoryDisk disk(system, input);
        const Run_Outcome run = run_walk(disk.world(), "input", run_layout);
        if (!disk.escape.empty())
            broken(where + disk.escape);
        if (const std::string escape = disk.link_escape(); !escape.empty())
            broken(where + escape);
        if (stored_only) {
            // The DOS stub reads the archive as stored: the lead byte is an
            // empty directory record.
            std::istringstream plain{bytes};
            const auto plain_scan = format::scan_archive(plain, layout.data_offset, size);
            check_messages(system, run, plain_scan, !disk.record.empty(), empty);
            check_disk(system, input, disk, run.failure == FAILURE_NONE, table.sound(), run.failed_at, plain_scan, modes,
                       empty);
            if (dos_at_lead && (run.failure == FAILURE_NONE || !disk.nodes.empty()))
                broken(where + "a stub that decodes nothing made something of a compressed archive");
            format::SfxFile dos_sfx = sfx;
            dos_sfx.kind = kind_of(system);
            qelpak::tool::OpenedFile opened(file);
            opened.locate_as(dos_sfx);
            if (opened.blocks().sound() && !qelpak::tool::undecodable_text(opened))
                broken(where + "verify does not say that a stub that decodes nothing cannot read a compressed archive");
            continue;
        }
        check_messages(system, run, scan, !disk.record.empty(), empty);
        check_disk(system, records, disk, run.failure == FAILURE_NONE, table.sound(), run.failed_at, scan, modes, empty);
        if (layout.compressed()) {
            if (!stream.opened && (run.failure == FAILURE_NONE || !disk.nodes.empty()))
                broken(where + "a run made something of blocks that do not open");
            if (stream.opened && run.failure != FAILURE_DAMAGED_TABLE)
                check_as_stored(system, run, disk, stored_archive(), stored_layout);
        }

        Checksums checksums;
        const bool clean = checks_pass(file, sfx, table, system, &checksums);
        const Run_Outcome simulation = simulate(file, layout, rules, nullptr);
        const bool succeeds = run.failure == FAILURE_NONE;
        // The DOS stub has no --check.
        const bool checked = system == System::dos ? succeeds : check_passes(input, layout, system);
        // Where Windows or DOS refuse a name that the simulation takes, both
        // fail, each at its own step: only the outcome must agree there.
        const bool same_steps = system == System::linux_host || succeeds ||
                                simulation.failure == FAILURE_NONE;
        if ((same_steps && (run.failure != simulation.failure || run.messages != simulation.messages)) ||
            succeeds != (simulation.failure == FAILURE_NONE) || succeeds != clean || succeeds != checked) {
            std::fprintf(stderr, "the run on its disk said:\n%s\nthe simulation said:\n%s\n",
                         run.messages.c_str(), simulation.messages.c_str());
            broken("disagreement " + where + "the run on its disk " + outcome(run) +
                   ", the simulation " + outcome(simulation) +
                   (run.failure == simulation.failure && run.messages != simulation.messages
                        ? " with other messages"
                        : "") +
                   ", verify's checks " + (clean ? "pass" : "fail") + ", --check " +
                   (system == System::dos ? "(none on DOS)" : checked ? "passes" : "fails"));
        }
        // The checksums only spare reads, the same for every system's rules.
        if (system != System::linux_host)
            continue;
        const Run_Outcome with_known = simulate(file, layout, rules, &checksums);
        if (with_known.failure != simulation.failure || with_known.messages != simulation.messages)
            broken(where + "the simulation with verify's checksums runs otherwise than reading the contents");
    }
    return 0;
}
