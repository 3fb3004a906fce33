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
#include <map>
#include <sstream>

namespace qelpak::tool {

namespace {

std::string plural(std::uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void print_problems_to_stderr(const std::filesystem::path &file, const format::Scan &scan)
{
    for (const auto &problem : scan.problems)
        std::cerr << "qelpak: " << quoted(file) << ": " << printable(format::describe(problem))
                  << '\n';
}

void list_json(const std::filesystem::path &file, const Inspection &inspection)
{
    const auto &scan = inspection.scan;
    std::ostringstream out;
    out << "{\n  \"file\": " << json_string(file.string()) << ",\n";
    out << "  \"directory\": " << json_string(scan.directory) << ",\n";
    out << "  \"entries\": [";
    for (std::size_t k = 0; k < scan.entries.size(); ++k) {
        const auto &entry = scan.entries[k];
        out << (k ? ",\n" : "\n") << "    {\"name\": " << json_string(entry.name)
            << ", \"size\": " << entry.size << ", \"offset\": " << entry.content_offset << "}";
    }
    out << (scan.entries.empty() ? "],\n" : "\n  ],\n");
    out << "  \"count\": " << scan.entries.size() << ",\n";
    out << "  \"total_bytes\": " << inspection.content_bytes() << ",\n";
    out << "  \"intact\": " << (scan.intact() ? "true" : "false") << ",\n";
    out << "  \"problems\": [";
    for (std::size_t k = 0; k < scan.problems.size(); ++k) {
        const auto &problem = scan.problems[k];
        out << (k ? ",\n" : "\n") << "    {\"index\": " << problem.index
            << ", \"name\": " << json_string(problem.name) << ", \"offset\": " << problem.offset
            << ", \"message\": " << json_string(problem.message) << "}";
    }
    out << (scan.problems.empty() ? "]\n" : "\n  ]\n") << "}\n";
    std::cout << out.str();
}

}  // namespace

int run_list(const ListOptions &options)
{
    const Inspection inspection = inspect(options.file);
    warn_unless_genuine(options.file, inspection.sfx);
    const auto &scan = inspection.scan;
    // No directory record at all: there is nothing to list.
    const bool empty = inspection.sfx.data_offset >= inspection.sfx.file_size;
    if (empty)
        throw Failure("no archive found: '" + options.file.string() + "' ends at byte " +
                      std::to_string(inspection.sfx.file_size) + ", where its archive would begin");
    if (options.json) {
        list_json(options.file, inspection);
    } else {
        std::size_t width = 1;
        for (const auto &entry : scan.entries)
            width = std::max(width, std::to_string(entry.size).size());
        std::cout << printable(scan.directory) << '\n';
        for (const auto &entry : scan.entries) {
            const std::string size = std::to_string(entry.size);
            std::cout << std::string(width - size.size(), ' ') << size << "  "
                      << printable(entry.name) << '\n';
        }
        std::cout << plural(scan.entries.size(), "file", "files") << ", "
                  << plural(inspection.content_bytes(), "byte", "bytes") << '\n';
    }
    if (!scan.intact()) {
        print_problems_to_stderr(options.file, scan);
        throw Failure(quoted(options.file) + " is damaged; 'qelpak verify' tells what extraction "
                                             "would meet");
    }
    return 0;
}

int run_info(const InspectOptions &options)
{
    const Inspection inspection = inspect(options.file);
    const auto &sfx = inspection.sfx;
    const auto &scan = inspection.scan;
    const std::uint64_t stub_size = sfx.image_size.value_or(sfx.data_offset);
    const format::StubIdentity identity = identify_stub(options.file, sfx);
    std::cout << "file:          " << options.file.string() << " (" << sfx.file_size
              << " bytes)\n";
    std::cout << "stub:          " << format::to_string(sfx.kind) << ", " << stub_size
              << " bytes, " << (identity.genuine() ? "made by qelpak" : "not a stub qelpak made")
              << "\n";
    std::cout << "data_offset:   " << sfx.data_offset << "\n";
    if (stub_size < sfx.data_offset)
        std::cout << "gap:           " << sfx.data_offset - stub_size
                  << " bytes between the image and the archive"
                  << (identity.gap_nonzero ? ", " + std::to_string(identity.gap_nonzero) +
                                                 " of them not zero"
                                           : std::string())
                  << "\n";
    std::cout << "archive:       " << scan.archive_size << " bytes\n";
    std::cout << "directory:     " << printable(scan.directory) << "\n";
    std::cout << "entries:       " << scan.entries.size() << " (" << inspection.content_bytes()
              << " content bytes)\n";
    std::cout << "intact:        " << (scan.intact() ? "yes" : "no (see 'qelpak verify')") << "\n";
    if (!scan.intact())
        throw Failure(quoted(options.file) + " is damaged; 'qelpak verify' tells what extraction "
                                             "would meet");
    return 0;
}

namespace {

// The walk itself, against the simulated disk: its exit status and what
// it would print.
std::pair<int, std::string> simulate(const std::filesystem::path &file, std::uint32_t data_offset,
                                     bool fold_case)
{
    sim::SimDisk disk(fold_case);
    sim::SimWorld world(disk, fold_case ? QELPAK_RULES_FOLD_CASE | QELPAK_RULES_DOS_DEVICES : 0);
    char *text = nullptr;
    std::size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (!out)
        throw Failure(system_error_text("cannot simulate the extraction"));
    const int status = Run_Extraction(world.world(), file.c_str(), data_offset, out) != FAILURE_NONE;
    std::fclose(out);
    std::string messages(text, size);
    std::free(text);
    return {status, messages};
}

// What verify says of the part in front of the archive: a stub that is not
// ours, and padding that is not zero bytes.
std::vector<std::string> front_problems(const format::StubIdentity &identity,
                                        const format::SfxFile &sfx)
{
    std::vector<std::string> problems;
    if (!identity.genuine())
        problems.emplace_back(format::not_genuine_text);
    if (identity.gap_nonzero > 0) {
        const std::uint64_t from = *sfx.image_size;
        problems.push_back("bytes " + std::to_string(from) + " to " +
                           std::to_string(from + identity.gap - 1) +
                           ", between the stub and the archive, are not zero padding: " +
                           plural(identity.gap_nonzero, "byte is", "bytes are") +
                           " not zero, the first at byte " +
                           std::to_string(identity.first_nonzero));
    }
    return problems;
}

std::string last_failure_line(const std::string &messages)
{
    std::istringstream lines(messages);
    std::string line, failure;
    while (std::getline(lines, line))
        if (line.rfind("Error", 0) == 0 || line.rfind("Unexpected", 0) == 0)
            failure = line;
    return failure;
}

}  // namespace

int run_verify(const InspectOptions &options)
{
    const Inspection inspection = inspect(options.file);
    const auto &scan = inspection.scan;
    // A DOS stub runs where names ignore case and only 8.3 names are kept.
    const bool dos = inspection.sfx.kind == format::StubKind::dos_mz;
    std::vector<format::Problem> problems = scan.problems;
    for (auto &problem : path_problems(scan, dos))
        problems.push_back(std::move(problem));
    if (dos)
        for (auto &problem : dos_name_problems(scan))
            problems.push_back(std::move(problem));
    std::stable_sort(problems.begin(), problems.end(),
                     [](const auto &a, const auto &b) { return a.offset < b.offset; });

    const auto [status, messages] = simulate(options.file, inspection.sfx.data_offset, dos);
    const format::StubIdentity identity = identify_stub(options.file, inspection.sfx);
    const std::vector<std::string> front = front_problems(identity, inspection.sfx);
    const std::string shown = options.file.string();
    if (inspection.sfx.data_offset >= inspection.sfx.file_size)
        std::cout << shown << ": no archive behind the stub\n";
    else
        std::cout << shown << ": directory " << printable(scan.directory) << ", "
                  << plural(scan.entries.size(), "entry", "entries") << ", "
                  << plural(inspection.content_bytes(), "byte", "bytes") << '\n';
    for (const std::string &problem : front)
        std::cout << "problem: " << problem << '\n';
    std::size_t warnings = 0;
    for (const auto &problem : problems) {
        const bool warning = problem.warning();
        warnings += warning;
        std::cout << (warning ? "warning: " : "problem: ") << printable(format::describe(problem))
                  << '\n';
    }
    const bool fails = status != 0 || problems.size() > warnings || !front.empty();
    // The verdict is for a fresh directory; say so when this one differs.
    std::error_code ec;
    if (!fails && !scan.directory.empty() &&
        std::filesystem::exists(sim::host_path(scan.directory), ec))
        std::cout << "note: " << printable(scan.directory)
                  << " exists in the current directory: run it elsewhere, since here it would "
                     "stop with \"Error creating directory\"\n";
    if (!fails) {
        std::cout << shown << ": OK: running it in an empty directory extracts "
                  << plural(scan.entries.size(), "file", "files") << " into "
                  << printable(scan.directory) << '\n';
        return 0;
    }
    if (!identity.genuine()) {
        std::cout << shown << ": FAILS: what running it does cannot be checked\n";
        return 1;
    }
    if (status == 0 && problems.size() == warnings) {
        std::cout << shown << ": FAILS: it holds bytes in front of its archive that qelpak "
                              "does not write\n";
        return 1;
    }
    const std::string failure = last_failure_line(messages);
    std::cout << shown << ": FAILS: running it would stop";
    if (!failure.empty())
        std::cout << " with \"" << printable(failure) << "\"";
    std::cout << '\n';
    return 1;
}

}  // namespace qelpak::tool
