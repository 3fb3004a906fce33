// qelpak attach: the stub in front of an archive that another tool wrote.
#include "../format/archive.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "input_file.hpp"
#include "inspection.hpp"
#include "text.hpp"
#include "output_file.hpp"
#include "stub.hpp"

#include <iostream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qelpak::tool {

int run_attach(const AttachOptions &options)
{
    check_output_target(options.output, options.force);
    Stub stub = load_stub(options.target, options.stub);
    // One descriptor for the check and the copy: what is checked is what
    // is copied.
    const InputFile archive(options.archive);
    const std::string &archive_name = archive.shown();
    const std::uint64_t size = archive.size();

    DescriptorBuffer buffer(archive.fd(), archive_name);
    std::istream in(&buffer);
    // The checks verify makes of the archive, for the stub's system; a DOS
    // stub also counts a name DOS would cut short.
    const bool dos = stub.target == Target::dos_mz;
    ArchiveChecks checks(dos, [&](const format::Problem &problem) {
        const bool fault = !problem.warning() || problem.kind == format::Problem::Kind::not_dos_name;
        std::cerr << "qelpak: " << archive_name << ": " << (fault ? "" : "warning: ")
                  << printable(format::describe(problem)) << '\n';
    });
    const format::ScanSummary scan = format::scan_archive(in, 0, size, name_rules(dos), checks);
    if ((checks.failures() > 0 || checks.not_dos_names() > 0) && !options.force)
        throw Failure(archive_name + " would not extract cleanly; use --force to attach it anyway");

    std::optional<std::uint64_t> align_at;
    if (scan.first_entry)
        align_at = alignment_target(stub.target, scan.first_entry->content_offset,
                                    scan.first_entry->size);
    const std::vector<char> image = stub_for_archive(std::move(stub), align_at);
    OutputFile out(options.output, true, options.force);
    out.write(image);
    if (::lseek(archive.fd(), 0, SEEK_SET) != 0)
        throw Failure(system_error_text("cannot read " + archive_name));
    out.copy_from(archive.fd(), archive_name, size);
    out.commit();
    return 0;
}

}  // namespace qelpak::tool
