#include "inspection.hpp"

#include "failure.hpp"
#include "text.hpp"

#include "../extractor/extractor.h"
#include "../format/dos_names.hpp"
#include "../format/names.h"
#include "../platform/sim/sim_world.hpp"

#include <fstream>

namespace qelpak::tool {

unsigned name_rules(bool dos) { return dos ? QELPAK_RULES_FOLD_CASE | QELPAK_RULES_DOS_DEVICES : 0; }

Inspection inspect(const std::filesystem::path &file, format::ScanSink &sink)
{
    return inspect(file, format::locate_archive(file), sink);
}

Inspection inspect(const std::filesystem::path &file, const format::SfxFile &sfx,
                   format::ScanSink &sink)
{
    Inspection result;
    result.sfx = sfx;
    // Names are read a byte at a time out of this buffer.
    static char buffer[1 << 16];
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
    in.open(file, std::ios::binary);
    if (!in)
        throw Failure(system_error_text("cannot open " + quoted(file)));
    result.scan = format::scan_archive(in, result.sfx.data_offset, result.sfx.file_size,
                                       name_rules(result.dos()), sink);
    if (in.bad())
        throw Failure(system_error_text("cannot read " + quoted(file)));
    return result;
}

Inspection inspect(const std::filesystem::path &file)
{
    format::ScanSink counting_only;
    return inspect(file, counting_only);
}

Inspection inspect(const std::filesystem::path &file, const format::SfxFile &sfx)
{
    format::ScanSink counting_only;
    return inspect(file, sfx, counting_only);
}

Failure damaged(const std::filesystem::path &file)
{
    return Failure(quoted(file) + " is damaged; 'qelpak verify' tells what extraction would meet");
}

// The files the entries make, and the directory they go into.
struct ArchiveChecks::Paths {
    std::string directory;
    sim::CreatedFiles files;
};

ArchiveChecks::ArchiveChecks(bool dos, ProblemReport report) : dos_(dos), report_(std::move(report)) {}

ArchiveChecks::~ArchiveChecks() = default;

void ArchiveChecks::report(format::Problem problem)
{
    if (!problem.warning())
        ++failures_;
    else
        ++warnings_;
    if (problem.kind == format::Problem::Kind::not_dos_name)
        ++not_dos_names_;
    report_(problem);
}

void ArchiveChecks::problem(const format::Problem &problem) { report(problem); }

namespace {

std::optional<format::Problem> dos_name_warning(const std::string &name, std::size_t index,
                                                std::uint64_t offset)
{
    if (auto why = format::dos_path_problem(name))
        return format::Problem{format::Problem::Kind::not_dos_name, index, name, offset,
                               "not a DOS name: " + *why};
    return std::nullopt;
}

}  // namespace

void ArchiveChecks::directory(const std::string &name, std::uint64_t offset, bool faulty)
{
    // A directory at fault has every entry fail with it: the scan's problem
    // says enough.
    if (faulty)
        return;
    paths_.reset(new Paths{name, sim::CreatedFiles(dos_)});
    if (dos_)
        if (auto warning = dos_name_warning(name, 0, offset))
            report(std::move(*warning));
}

void ArchiveChecks::entry(const format::Entry &entry)
{
    // A name the scan faulted is never created: its problem is the one.
    if (!paths_ || entry.faulty_name)
        return;
    using Kind = sim::CreatedFiles::Outcome::Kind;
    const auto outcome = paths_->files.create(entry.name, entry.index);
    const std::string parent = "'" + entry.name.substr(0, outcome.parent_length) + "'";
    const std::string other = "entry " + std::to_string(outcome.other);
    const auto problem = [&](format::Problem::Kind kind, std::string message) {
        report({kind, entry.index, entry.name, entry.name_offset, std::move(message)});
    };
    switch (outcome.kind) {
    case Kind::created:
        break;
    case Kind::no_directory:
        problem(format::Problem::Kind::missing_directory,
                "the directory " + parent + " does not exist: the run makes '" +
                    paths_->directory + "' and files in it, no directory inside it");
        break;
    case Kind::file_in_the_way:
        problem(format::Problem::Kind::missing_directory,
                parent + " is no directory but the file of " + other +
                    (outcome.cut ? " once DOS cuts the names to 8.3 ('" +
                                       sim::dos_path(entry.name.substr(0, outcome.parent_length)) +
                                       "')"
                                 : std::string()));
        break;
    case Kind::replaced:
        problem(format::Problem::Kind::duplicate_path,
                outcome.cut ? "the same path as " + other + " once DOS cuts the names to 8.3 ('" +
                                  sim::dos_path(entry.name) + "'), which it replaces"
                            : "the same path as " + other + ", which it replaces");
        break;
    }
    if (dos_)
        if (auto warning = dos_name_warning(entry.name, entry.index, entry.name_offset))
            report(std::move(*warning));
}

int simulate_run(const std::filesystem::path &file, const format::SfxFile &sfx, bool dos)
{
    sim::SimWorld world(name_rules(dos));
    FILE *out = sim::discarding_stream();
    if (!out)
        throw Failure(system_error_text("cannot simulate the extraction"));
    const int failure = Run_Extraction(world.world(), file.c_str(), sfx.data_offset, sfx.table_offset, out);
    std::fclose(out);
    return failure;
}

std::string failure_line(int kind)
{
    std::string line = kind > FAILURE_NONE && kind < FAILURE_KINDS ? Failure_Message[kind] : "";
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    const auto at = line.find("%s");
    if (at != std::string::npos) {
        std::string name = str;
        for (char &c : name)
            c = Shown_Character(c);
        line.replace(at, 2, name);
    }
    return line;
}

}  // namespace qelpak::tool
