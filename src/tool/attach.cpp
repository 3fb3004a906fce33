// qelpak attach: the stub in front of an archive that another tool wrote.
#include "../format/archive.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "input_file.hpp"
#include "inspection.hpp"
#include "text.hpp"
#include "output_file.hpp"
#include "stub.hpp"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qelpak::tool {

namespace {

// The checks of the archive, and the entry table's rows on the way: one
// for each name the run reads, with its content's checksum, read from the
// archive where the scan found it, and no mode (another tool's archive
// keeps none).
class TableRows : public format::ScanSink {
  public:
    TableRows(format::ScanSink &checks, const InputFile &archive, bool wanted)
        : checks_(checks), archive_(archive), wanted_(wanted)
    {
    }
    // The entries below a subfolder, for a stub whose walk makes none.
    std::optional<std::string> first_below_subfolder;

    void directory(const std::string &name, std::uint64_t offset, bool faulty) override
    {
        checks_.directory(name, offset, faulty);
    }
    void entry(const format::Entry &entry) override
    {
        checks_.entry(entry);
        if (!first_below_subfolder && !entry.faulty_name && format::lies_below_a_subfolder(entry.name))
            first_below_subfolder = entry.name;
        if (wanted_) {
            rows.push_back({checksum(entry.content_offset, entry.size), QELPAK_MODE_ABSENT,
                            format::record_checksum(entry.name, entry.size_field())});
            rows.back().size = entry.size;
        }
    }
    void problem(const format::Problem &problem) override
    {
        checks_.problem(problem);
        // The run reads that entry's name, and looks for it in the table,
        // before it finds its size field cut short: with a row of its own
        // it fails there as it would without a table.
        if (wanted_ && problem.kind == format::Problem::Kind::truncated_size)
            rows.push_back({0, QELPAK_MODE_ABSENT});
    }

    std::vector<format::TableEntry> rows;

  private:
    // Of the content's bytes that are there: one cut short is refused
    // anyway, unless forced, and then fails where the run reaches it.
    std::uint32_t checksum(std::uint64_t offset, std::uint64_t size)
    {
        std::uint32_t crc = 0;
        block_.resize(1 << 20);
        while (size > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, block_.size()));
            const ssize_t n = ::pread(archive_.fd(), block_.data(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw Failure(system_error_text("cannot read " + archive_.shown()));
            if (n == 0)
                break;
            crc = format::checksum_of(std::span<const char>(block_.data(), static_cast<std::size_t>(n)), crc);
            offset += static_cast<std::uint64_t>(n);
            size -= static_cast<std::uint64_t>(n);
        }
        return crc;
    }

    format::ScanSink &checks_;
    const InputFile &archive_;
    bool wanted_;
    std::vector<char> block_;
};

// The archive as the stub's run would meet it, and its table's rows.
struct CheckedArchive {
    format::ScanSummary scan;
    std::vector<format::TableEntry> rows;
};

// The checks verify makes of the archive, for the stub's system; a DOS
// stub also counts a name DOS would cut short.  What they keep of the
// paths goes once the scan is done: only the rows are needed after.
// Throws unless the archive would extract cleanly, or `force`.
CheckedArchive check_archive(const InputFile &archive, const Stub &stub, bool force)
{
    const std::string &archive_name = archive.shown();
    DescriptorStream in(archive.fd(), archive_name);
    const unsigned rules = name_rules(stub.target);
    // A stub that makes no subfolders stops at the first entry below one.
    const bool flat_stub = !format::stub_walk(stub.walk).subfolders && stub.walk != 0;
    EntryKeys keys(rules);
    format::scan_archive(in, 0, archive.size(), rules, keys);
    in.clear();
    ArchiveChecks checks(rules, keys.take(), [&](const format::Problem &problem) {
        const bool fault = !problem.warning() || problem.kind == format::Problem::Kind::not_dos_name;
        std::cerr << "qelpak: " << archive_name << ": " << (fault ? "" : "warning: ")
                  << printable(format::describe(problem)) << '\n';
    });
    TableRows table(checks, archive, has_extension(stub));
    CheckedArchive checked{format::scan_archive(in, 0, archive.size(), rules, table), {}};
    const bool flat_fails = flat_stub && table.first_below_subfolder;
    if (flat_fails)
        std::cerr << "qelpak: " << archive_name << ": " << printable(*table.first_below_subfolder)
                  << ": the stub makes no subfolders, so it cannot create this file\n";
    if ((checks.failures() > 0 || checks.not_dos_names() > 0 || flat_fails) && !force)
        throw Failure(archive_name + " would not extract cleanly; use --force to attach it anyway");
    checked.rows = std::move(table.rows);
    return checked;
}

}  // namespace

int run_attach(const AttachOptions &options)
{
    check_output_target(options.output, options.force);
    Stub stub = load_stub(options.target, options.stub);
    // One descriptor for the check and the copy: what is checked is what
    // is copied.
    const InputFile archive(options.archive);
    const std::string &archive_name = archive.shown();
    const std::uint64_t size = archive.size();
    const bool with_table = has_extension(stub);
    const format::TableFormat table_format = format::TableFormat::for_attach(extension_version(stub));
    const auto [scan, rows] = check_archive(archive, stub, options.force);

    std::optional<std::uint64_t> align_at;
    if (scan.first_entry)
        align_at = alignment_target(stub.target, scan.first_entry->content_offset,
                                    scan.first_entry->size);
    std::string encoded_table;
    if (with_table) {
        encoded_table = format::encode_entry_table(table_format, scan.directory, rows, {});
        if (table_format.version == QELPAK_TABLE_V1_VERSION)
            warn_of_uncovered_names(stub_shown(options.stub), options.output);
    } else
        std::cerr << "qelpak: warning: " << stub_shown(options.stub)
                  << " was made before entry tables (it has no record extension): "
                  << quoted(options.output) << " will be without the checks of its contents\n";
    const std::uint64_t table_at = stub.image.size();
    std::vector<char> image = stub_for_archive(std::move(stub), align_at, encoded_table.size());
    std::copy(encoded_table.begin(), encoded_table.end(),
              image.begin() + static_cast<std::ptrdiff_t>(table_at));
    OutputFile out(options.output, true, options.force);
    out.write(image);
    if (::lseek(archive.fd(), 0, SEEK_SET) != 0)
        throw Failure(system_error_text("cannot read " + archive_name));
    out.copy_from(archive.fd(), archive_name, size);
    out.commit();
    return 0;
}

}  // namespace qelpak::tool
