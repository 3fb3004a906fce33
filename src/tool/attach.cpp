// qelpak attach: the stub in front of an archive that another tool wrote.
#include "../format/archive.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "inspection.hpp"
#include "text.hpp"
#include "output_file.hpp"
#include "stub.hpp"

#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qelpak::tool {

int run_attach(const AttachOptions &options)
{
    check_output_target(options.output, options.force);
    Stub stub = load_stub(options.target, options.stub);
    const std::string archive_name = quoted(options.archive);

    const int fd = ::open(options.archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure(system_error_text("cannot open " + archive_name));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw Failure(archive_name + " is not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);

    std::ifstream in(options.archive, std::ios::binary);
    if (!in)
        throw Failure(system_error_text("cannot open " + archive_name));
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
    OutputFile out(options.output, true);
    out.write(image);
    out.copy_from(fd, archive_name, size);
    out.commit();
    return 0;
}

}  // namespace qelpak::tool
