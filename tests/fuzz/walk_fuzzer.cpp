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
// An input that starts with the entry table's magic is an entry table
// followed by the archive, which begins where the table's length field
// says (at most at the input's end).  A table whose closing checksum is
// stored as zero gets its right checksum before it is read, so that
// mutations of its rows (a mode, a count) reach the walk instead of ending
// as a damaged table; every other checksum stays as the input has it.
//
// Nothing is written to disk: the archive is read from memory, and the
// tool's readers, which take a path, read a memory file.
#include "extractor/extractor.h"
#include "extractor/inspect.h"
#include "format/checksum.h"
#include "format/names.h"
#include "format/table_file.hpp"
#include "tool/sim/sim_world.hpp"
#include "tool/inspection.hpp"
#include "tool/opened_file.hpp"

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

// Where the input's archive and entry table begin.
struct Layout {
    std::uint32_t data_offset = 0;
    std::uint32_t table_offset = QELPAK_UNPATCHED_OFFSET;
};

Layout layout_of(std::string_view input)
{
    static constexpr char magic[] = {QELPAK_TABLE_MAGIC_BYTES};
    if (input.size() < QELPAK_TABLE_V1_HEADER_SIZE || !input.starts_with(std::string_view(magic, sizeof magic)))
        return {};
    const auto length = static_cast<std::uint32_t>(format::read_little_endian(input, QELPAK_TABLE_LENGTH_AT, 4));
    return {static_cast<std::uint32_t>(std::min<std::uint64_t>(length, input.size())), 0};
}

// A table's closing checksum stored as zero, made right (see above).
void repair_table_checksum(std::string &input, const Layout &layout)
{
    if (layout.table_offset == 0)
        qelpak::fuzz::close_table(input, 0);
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
    const int failure = Run_Extraction(&walk, layout.data_offset, layout.table_offset, QELPAK_UNPATCHED_OFFSET);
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
    return sfx;
}

// Whether verify's checks pass the input in `file` for a stub of `system`,
// mode words aside; the checksums they read go to `checksums`.
bool checks_pass(const std::string &file, format::SfxFile sfx, const format::EntryTableInfo &table,
                 System system, Checksums *checksums)
{
    sfx.kind = kind_of(system);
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
    const Stub_Inspection inspection{layout.data_offset, layout.table_offset, QELPAK_UNPATCHED_OFFSET, 0, nullptr, nowhere};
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
        for (const auto &entry : scan.entries) {
            expect_directories(system, entry.name, false, made, expected);
            expected += "Extracting: " + shown(entry.name) + "\n";
        }
        for (const std::string &name : empty)
            expect_directories(system, name, true, made, expected);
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
void check_disk(System system, std::string_view input, const MemoryDisk &disk, bool clean,
                const std::string &failed_at,
                const format::Scan &scan, const std::vector<unsigned> &modes,
                const std::vector<std::string> &empty)
{
    const std::string where = std::string("on ") + qelpak::fuzz::system_name(system) + ": ";
    struct Expected {
        std::string bytes;
        bool whole;
        std::size_t entry;
    };
    std::map<std::string, Expected> files;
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
        files[key] = {stored_content(input, scan.entries[k]), !last || clean, k};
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
        if (expected.whole ? node.bytes != expected.bytes : !expected.bytes.starts_with(node.bytes))
            broken(where + "the bytes of " + key + " are not the stored ones");
        const unsigned mode = expected.entry < modes.size() ? modes[expected.entry] : QELPAK_MODE_ABSENT;
        if (expected.whole && node.mode != mode)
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string bytes(reinterpret_cast<const char *>(data), size);
    const Layout layout = layout_of(bytes);
    repair_table_checksum(bytes, layout);
    const std::string_view input = bytes;
    std::istringstream in{bytes};
    const auto scan = format::scan_archive(in, layout.data_offset, size);

    qelpak::fuzz::MemoryFile &memory = qelpak::fuzz::input_file();
    memory.hold(input);
    const std::string &file = memory.path();
    // The table is read once, as verify reads it, for every judgement.
    const format::SfxFile sfx = sfx_of(input, layout);
    std::ifstream stream(file, std::ios::binary);
    const std::string shown = "'" + file + "'";
    const auto table = format::read_entry_table(stream, shown, sfx);
    std::vector<std::string> empty;
    if (table.sound())
        format::each_table_directory(stream, shown, table,
                                     [&](const std::string &name, std::uint64_t) { empty.push_back(name); });
    const std::vector<unsigned> modes = stored_modes(file, table);

    for (const System system : {System::linux_host, System::windows, System::dos}) {
        const unsigned rules = qelpak::fuzz::rules_of(system);
        const std::string where = std::string("on ") + qelpak::fuzz::system_name(system) + ": ";
        MemoryDisk disk(system, input);
        const Run_Outcome run = run_walk(disk.world(), "input", layout);
        if (!disk.escape.empty())
            broken(where + disk.escape);
        check_messages(system, run, scan, !disk.record.empty(), empty);
        check_disk(system, input, disk, run.failure == FAILURE_NONE, run.failed_at, scan, modes, empty);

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
