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
    OutputFile out(options.output, true, options.force);
    out.write(image);
    if (::lseek(archive.fd(), 0, SEEK_SET) != 0)
        throw Failure(system_error_text("cannot read " + archive_name));
    out.copy_from(archive.fd(), archive_name, size);
    out.commit();
    return 0;
}

}  // namespace qelpak::tool
