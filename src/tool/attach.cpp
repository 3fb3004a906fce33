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
    const unsigned rules = stub.target == Target::dos_mz
                               ? QELPAK_RULES_FOLD_CASE | QELPAK_RULES_DOS_DEVICES
                               : 0;
    const format::Scan scan = format::scan_archive(in, 0, size, rules);
    std::vector<format::Problem> problems = scan.problems;
    // DOS would keep a long name under another one.
    if (stub.target == Target::dos_mz)
        for (auto &problem : dos_name_problems(scan))
            problems.push_back(std::move(problem));
    if (!problems.empty()) {
        for (const auto &problem : problems)
            std::cerr << "qelpak: " << archive_name << ": " << printable(format::describe(problem))
                      << '\n';
        if (!options.force)
            throw Failure(archive_name +
                          " would not extract cleanly; use --force to attach it anyway");
    }

    std::optional<std::uint64_t> align_at;
    if (!scan.entries.empty())
        align_at = alignment_target(stub.target, scan.entries.front().content_offset,
                                    scan.entries.front().size);
    const std::vector<char> image = stub_for_archive(std::move(stub), align_at);
    OutputFile out(options.output, true);
    out.write(image);
    out.copy_from(fd, archive_name, size);
    out.commit();
    return 0;
}

}  // namespace qelpak::tool
