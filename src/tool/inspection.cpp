#include "inspection.hpp"

#include "failure.hpp"

#include "../format/dos_names.hpp"

#include "../platform/sim/sim_world.hpp"

#include <cerrno>
#include <map>
#include <set>
#include <fstream>

namespace qelpak::tool {

std::uint64_t Inspection::content_bytes() const
{
    std::uint64_t total = 0;
    for (const auto &entry : scan.entries)
        total += entry.size;
    return total;
}

// Every path problem of every entry, not just the first that the walk
// stops at: each entry is checked in turn against what exists and what the
// directory record and the entries before it made.
std::vector<format::Problem> path_problems(const format::Scan &scan, bool fold_case)
{
    std::vector<format::Problem> problems;
    std::set<std::size_t> has_name_problem;  // entry indexes the scan already faulted
    for (const auto &problem : scan.problems)
        has_name_problem.insert(problem.index);
    // Without the directory, every entry in it would fail as well: one
    // problem is enough.
    if (has_name_problem.count(0))
        return problems;
    sim::SimDisk disk(fold_case);
    if (auto failure = disk.make_directory(scan.directory)) {
        problems.push_back({format::Problem::Kind::missing_directory, 0, scan.directory,
                            scan.archive_offset, *failure});
        return problems;
    }
    std::map<std::string, std::size_t> first_index;
    for (std::size_t k = 0; k < scan.entries.size(); ++k) {
        const auto &entry = scan.entries[k];
        const std::size_t index = k + 1;
        if (has_name_problem.count(index))
            continue;
        if (auto failure = disk.create_file(entry.name))
            problems.push_back({format::Problem::Kind::missing_directory, index, entry.name,
                                entry.name_offset, *failure});
        const std::string path = sim::host_path(entry.name);
        const auto [it, fresh] =
            first_index.emplace(fold_case ? format::dos_upper_case(path) : path, index);
        if (!fresh)
            problems.push_back({format::Problem::Kind::duplicate_path, index, entry.name,
                                entry.name_offset,
                                "the same path as entry " + std::to_string(it->second) +
                                    ", which it replaces"});
    }
    return problems;
}

std::vector<format::Problem> dos_name_problems(const format::Scan &scan)
{
    std::vector<format::Problem> problems;
    auto check = [&](std::size_t index, const std::string &name, std::uint64_t offset) {
        if (auto why = format::dos_path_problem(name))
            problems.push_back({format::Problem::Kind::not_dos_name, index, name, offset,
                                "not a DOS name: " + *why});
    };
    check(0, scan.directory, scan.archive_offset);
    for (std::size_t k = 0; k < scan.entries.size(); ++k)
        check(k + 1, scan.entries[k].name, scan.entries[k].name_offset);
    return problems;
}

Inspection inspect(const std::filesystem::path &file)
{
    Inspection result;
    result.sfx = format::locate_archive(file);
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw Failure(system_error_text("cannot open '" + file.string() + "'"));
    const unsigned rules = result.sfx.kind == format::StubKind::dos_mz
                               ? QELPAK_RULES_FOLD_CASE | QELPAK_RULES_DOS_DEVICES
                               : 0;
    result.scan = format::scan_archive(in, result.sfx.data_offset, result.sfx.file_size, rules);
    if (in.bad())
        throw Failure(system_error_text("cannot read '" + file.string() + "'"));
    return result;
}

}  // namespace qelpak::tool
