// Runs hostile archives through the extraction walk and checks what it
// must never do:
//   - write anywhere but below its working directory: every directory and
//     file the disk layer makes lies below it, and nothing appears beside it;
//   - exit 0 with a failure message, or 1 without one: a 0 run prints
//     exactly the banner, the directory, one line per entry after a line
//     for each directory on its path that is new, the same for the entry
//     table's empty directories, and "Done";
//     a 1 run ends with a failure message (and "Done" once the directory
//     was made);
//   - leave a file whose bytes are not the stored ones: every extracted
//     file holds its entry's content, the one being written at a failure a
//     prefix of it, and nothing else is there.
// An input that starts with the entry table's magic is an entry table
// followed by the archive, which begins where the table's length field
// says (at most at the input's end): the walk then checks the table and
// every content by it.
// It also runs three readers that must agree: the walk on the real disk
// (inside a private sandbox), the same walk against the simulated disk that
// `qelpak verify` uses (reading the archive from a file, every content
// skipped as it skips large ones), and the format module's scan with the
// checks that verify makes (those of the entry table among them, but for
// mode words, which the walk masks).  The simulation and the checks must
// also agree under DOS's rules.  Sanitizers catch the rest.
#include "extractor/extractor.h"
#include "format/names.h"
#include "format/table_file.hpp"
#include "platform/posix/posix_world.h"
#include "platform/sim/sim_world.hpp"
#include "tool/inspection.hpp"

#include "sandbox.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void broken(const std::string &what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

// What a run ended with: the failure kind the walk returned, its messages,
// and the message that kind stands for as verify quotes it, which must be
// what the run printed.
struct Walk_Result {
    int failure;
    std::string messages;
    std::string failure_message;
};

std::string printed_failure(int failure)
{
    return failure == FAILURE_NONE ? "" : qelpak::tool::failure_line(failure) + "\n";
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
    const auto length = static_cast<std::uint32_t>(
        qelpak::format::read_little_endian(input, QELPAK_TABLE_LENGTH_AT, 4));
    return {static_cast<std::uint32_t>(std::min<std::uint64_t>(length, input.size())), 0};
}

// Runs the walk against `world` on the archive in `path`.
Walk_Result run_walk(World *world, const char *path, const Layout &layout)
{
    char *text = nullptr;
    std::size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (!out)
        std::abort();
    const int failure = Run_Extraction(world, path, layout.data_offset, layout.table_offset, out);
    std::fclose(out);
    std::string messages(text, size);
    std::free(text);
    return {failure, messages, printed_failure(failure)};
}

// The contents' checksums as verify's checks read them.
using Checksums = std::vector<std::optional<std::uint32_t>>;

// The input as verify locates it: the record's fields from the layout.
qelpak::format::SfxFile sfx_of(std::string_view input, const Layout &layout)
{
    qelpak::format::SfxFile sfx;
    sfx.file_size = input.size();
    sfx.data_offset = layout.data_offset;
    sfx.has_extension = true;
    sfx.table_offset = layout.table_offset;
    return sfx;
}

// Whether verify's checks pass the input in `file`, located as `sfx` with
// the entry table `table`, judged for a stub of `kind`, mode words aside;
// the checksums they read go to `checksums`.
bool checks_pass(const fs::path &file, qelpak::format::SfxFile sfx,
                 const qelpak::format::EntryTableInfo &table, qelpak::format::StubKind kind,
                 Checksums *checksums = nullptr)
{
    sfx.kind = kind;
    if (table.problem)
        return false;
    const auto judgement =
        qelpak::tool::judge_archive(file, sfx, table, qelpak::tool::name_rules(kind), [](const qelpak::format::Problem &) {});
    if (checksums)
        *checksums = judgement.checksums;
    return judgement.failures == judgement.row_problems;
}

// The simulated walk, with the archive read from a file as verify reads
// it and every content skipped that is not checked (or whose checksum is
// among `known`, as verify passes them).
Walk_Result simulate(const fs::path &file, const Layout &layout, unsigned rules,
                     const Checksums *known = nullptr)
{
    qelpak::sim::SimWorld world(rules);
    world.skip_from = 1;
    world.known_checksums = known;
    return run_walk(world.world(), file.c_str(), layout);
}

// What the disk layer was asked to make, in order, and whether it did.
struct Made {
    std::string name;
    bool done;
};
struct Made_Record {
    std::vector<Made> directories;
    std::vector<Made> files;
};

// The disk world, with every directory and file it makes recorded and
// checked to lie below the working directory.
struct Checked_World {
    World base;
    Posix_World disk;
    Made_Record *made;
};

// True when the host path of `name` stays below the current directory.
bool stays_inside(const std::string &name)
{
    std::string host = name;
    for (char &c : host)
        if (c == '\\')
            c = '/';
    const fs::path normal = fs::path(host).lexically_normal();
    return normal.is_relative() && (normal.empty() || *normal.begin() != "..");
}

Checked_World &checked(World *self) { return *reinterpret_cast<Checked_World *>(self); }

int checked_make_directory(World *self, const char *name)
{
    const int result = Posix_Make_Directory(&checked(self).disk.base, name);
    checked(self).made->directories.push_back({name, result == 0});
    if (result == 0 && !stays_inside(name))
        broken("made a directory outside the working directory: " + std::string(name));
    return result;
}

FILE *checked_create_file(World *self, const char *name)
{
    FILE *file = Posix_Create_File(&checked(self).disk.base, name);
    checked(self).made->files.push_back({name, file != nullptr});
    if (file && !stays_inside(name))
        broken("created a file outside the working directory: " + std::string(name));
    return file;
}

// The modes as the stub gives them: a file stored without write bits is
// read-only, and a later entry of its name is refused, as the simulated
// disk refuses it.
int checked_close_file(World *self, FILE *fp, const char *name, unsigned mode)
{
    return Posix_Close_File(&checked(self).disk.base, fp, name, mode);
}

using qelpak::fuzz::sandbox;

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string stored_content(std::string_view input, const qelpak::format::Entry &entry)
{
    const std::uint64_t end = std::min<std::uint64_t>(entry.content_offset + entry.size, input.size());
    return std::string(input.substr(entry.content_offset, end - entry.content_offset));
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

// The "Creating directory" lines a clean run prints for `name`: one for
// each directory on its path below the record's that no earlier name made
// (with `whole`, the name itself too), as this name spells it.
void expect_directories(const std::string &name, bool whole, std::set<std::string> &made,
                        std::string &expected)
{
    std::size_t at = name.find_first_of("/\\");
    while (at != std::string::npos) {
        at = name.find_first_of("/\\", at + 1);
        if (at == std::string::npos && !whole)
            break;
        const std::string prefix = name.substr(0, at == std::string::npos ? name.size() : at);
        if (made.insert(qelpak::sim::host_path(prefix)).second)
            expected += "Creating directory: " + shown(prefix) + "\n";
    }
}

// The empty directories of the input's table, when it has one that holds.
std::vector<std::string> empty_directories(const fs::path &file,
                                           const qelpak::format::EntryTableInfo &table)
{
    std::vector<std::string> names;
    qelpak::format::each_table_directory(file, table,
                                         [&](const std::string &name, std::uint64_t) { names.push_back(name); });
    return names;
}

// The messages of a run: exit 0 exactly when they are the plain success
// report, 1 exactly when they end with a failure message.
void check_messages(const Walk_Result &run, const qelpak::format::Scan &scan, bool directory_made,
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
            expect_directories(entry.name, false, made, expected);
            expected += "Extracting: " + shown(entry.name) + "\n";
        }
        for (const std::string &name : empty)
            expect_directories(name, true, made, expected);
        expected += "Done\n";
        if (text != expected)
            broken("no failure, but the run did not report plain success");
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

// The working directory holds the directory record's directory, the files
// made, each with its stored bytes (a prefix for the one a failure cut
// short), and nothing else; the sandbox holds nothing but the working
// directory and the input.
void check_disk(std::string_view input, const Made_Record &made, bool clean_run, const fs::path &run,
                const qelpak::format::Scan &scan)
{
    std::map<std::string, std::pair<std::string, bool>> expected;  // host path -> content, whole
    const std::vector<Made> &files = made.files;
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (!files[k].done)
            continue;
        const bool last = k + 1 == files.size();
        const std::string content =
            k < scan.entries.size() ? stored_content(input, scan.entries[k]) : "";
        expected[qelpak::sim::host_path(files[k].name)] = {content, !last || clean_run};
    }
    std::set<std::string> directories;
    for (const auto &made : made.directories)
        if (made.done)
            directories.insert(qelpak::sim::host_path(made.name));

    for (const auto &item : fs::recursive_directory_iterator(run)) {
        const std::string path = item.path().lexically_relative(run).generic_string();
        if (item.is_directory()) {
            if (!directories.count(path))
                broken("a directory the walk did not make: " + path);
            continue;
        }
        const auto it = expected.find(path);
        if (it == expected.end())
            broken("a file the walk did not make: " + path);
        // A stored mode may deny reading it to anybody but root.
        fs::permissions(item.path(), fs::perms::owner_read, fs::perm_options::add);
        const std::string content = read_file(item.path());
        const auto &[stored, whole] = it->second;
        if (whole ? content != stored : !stored.starts_with(content))
            broken("the bytes of " + path + " are not the stored ones");
    }
    for (const auto &item : fs::directory_iterator(sandbox()))
        if (item.path().filename() != "run" && item.path().filename() != "input")
            broken("written beside the working directory: " + item.path().string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const Layout layout = layout_of(input);
    std::istringstream in{std::string(input)};
    const auto scan = qelpak::format::scan_archive(in, layout.data_offset, size);

    // The archive, beside the working directory: both walks read it there.
    const fs::path file = sandbox() / "input";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(size));
        if (!out.flush())
            std::abort();
    }
    using Kind = qelpak::format::StubKind;
    // The table is read once, as verify reads it, for every judgement.
    const qelpak::format::SfxFile sfx = sfx_of(input, layout);
    const auto table = qelpak::format::read_entry_table(file, sfx);
    Checksums checksums;
    const bool clean = checks_pass(file, sfx, table, Kind::linux_elf, &checksums);
    const bool clean_on_dos = checks_pass(file, sfx, table, Kind::dos_mz);
    const bool clean_on_windows = checks_pass(file, sfx, table, Kind::windows_pe);
    const std::vector<std::string> empty = empty_directories(file, table);

    // A fresh, empty current directory for both walks.
    const fs::path run = sandbox() / "run";
    fs::remove_all(run);
    fs::create_directory(run);
    if (chdir(run.c_str()) != 0)
        std::abort();

    Made_Record made;
    Checked_World disk{
        {Posix_Open_File, checked_make_directory, checked_create_file, nullptr, 0, checked_close_file},
        {}, &made};
    Posix_World_Init(&disk.disk, Posix_Open_File);
    const Walk_Result real = run_walk(&disk.base, file.c_str(), layout);
    Posix_World_End(&disk.disk);
    const bool directory_made = !made.directories.empty() && made.directories.front().done;
    check_messages(real, scan, directory_made, empty);
    check_disk(input, made, real.failure == FAILURE_NONE, run, scan);
    fs::remove_all(run);
    fs::create_directory(run);

    const Walk_Result simulation = simulate(file, layout, 0);
    const Walk_Result on_dos = simulate(file, layout, QELPAK_RULES_DOS_HOST);
    const Walk_Result on_windows = simulate(file, layout, QELPAK_RULES_WINDOWS_HOST);
    const Walk_Result with_known = simulate(file, layout, 0, &checksums);
    fs::remove(file);

    if (chdir(sandbox().c_str()) != 0)
        std::abort();
    if (real.failure != simulation.failure || real.messages != simulation.messages ||
        (real.failure == FAILURE_NONE) != clean) {
        std::fprintf(stderr, "disagreement: disk %d, simulation %d, checks %s\n", real.failure,
                     simulation.failure, clean ? "clean" : "faulty");
        std::abort();
    }
    if (with_known.failure != simulation.failure || with_known.messages != simulation.messages)
        broken("the simulation with verify's checksums runs otherwise than reading the contents");
    if ((on_dos.failure == FAILURE_NONE) != clean_on_dos)
        broken("under DOS's rules the simulation and the checks disagree");
    if ((on_windows.failure == FAILURE_NONE) != clean_on_windows)
        broken("under Windows's rules the simulation and the checks disagree");
    return 0;
}
