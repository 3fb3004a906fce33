// qelpak list: the entries of a self-extracting file, never running it.
#include "commands.hpp"
#include "failure.hpp"
#include "inspection.hpp"
#include "json.hpp"
#include "reports.hpp"
#include "stub.hpp"
#include "text.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

namespace qelpak::tool {

namespace {

// The list document, written as the scan reads: the entries as they come,
// the problems (which the document lists after them) kept up to a limit
// and counted beyond it.
class JsonListing : public format::ScanSink {
  public:
    static constexpr std::size_t kept_problems = 100;

    explicit JsonListing(OpenedFile &file) : file_(file), table_(file.table()), json_(std::cout)
    {
        if (table_.sound())
            rows_.emplace(file.reader(), table_);
    }

    void directory(const std::string &name, std::uint64_t, bool) override { head(name); }

    void entry(const format::Entry &entry) override
    {
        const auto row = rows_ ? rows_->next() : std::nullopt;
        json_.begin_object(JsonWriter::Layout::one_line).member("index", entry.index);
        json_.name("name", entry.name).member("type", type_name(entry.link));
        // A link's text where the archive holds it whole.
        const bool link = entry.link != format::LinkKind::none && entry.target.size() == entry.size;
        json_.name("target", link ? std::optional<std::string_view>(entry.target) : std::nullopt);
        json_.member("link_to", entry.link == format::LinkKind::hard ? std::optional<std::uint64_t>(entry.link_to)
                                                                      : std::nullopt);
        json_.member("size", entry.size)
            .member("offset", entry.content_offset)
            .member("mode", mode(row))
            .member("checksum", checksum(row));
        json_.key("mtime");
        if (entry.time)
            json_.signed_number(entry.time->seconds);
        else
            json_.null();
        json_.member("mtime_ns", entry.time ? std::optional<std::uint64_t>(entry.time->nanoseconds) : std::nullopt)
            .end_object();
    }

    void problem(const format::Problem &problem) override
    {
        print_problem_to_stderr(file_.path(), problem, file_.stored_stream());
        ++problem_count_;
        if (problems_.size() < kept_problems)
            problems_.push_back(problem);
    }

    // `intact`: what the scan and the table's checks found together.
    void finish(const format::ScanSummary &scan, const std::optional<SetupProgram> &setup, bool intact)
    {
        if (!headed_)
            head(scan.directory);  // a directory record cut short
        json_.end_array();
        json_.key("empty_directories").begin_array();
        format::each_table_directory(file_.stream(), file_.shown(), table_,
                                     [&](const std::string &name, std::uint64_t offset) {
            json_.begin_object(JsonWriter::Layout::one_line);
            json_.name("name", name).member("offset", offset).end_object();
        });
        json_.end_array();
        json_.key("directory_times").begin_array();
        format::each_section_directory(file_.stream(), file_.shown(), table_,
                                       [&](const std::string &name, const Entry_Time &time, std::uint64_t offset) {
            json_.begin_object(JsonWriter::Layout::one_line);
            json_.name("name", name).key("mtime").signed_number(time.seconds);
            json_.member("mtime_ns", time.nanoseconds).member("offset", offset).end_object();
        });
        json_.end_array();
        json_.member("check_first", table_.check_first());
        json_.member("count", scan.entry_count).member("total_bytes", scan.content_bytes);
        write_setup(json_, setup);
        write_entry_table(json_, table_);
        json_.member("intact", intact);
        json_.key("problems").begin_array();
        for (const format::Problem &problem : problems_)
            write_problem(json_, json_problem(problem));
        json_.end_array();
        json_.member("problems_omitted", problem_count_ - problems_.size());
        json_.end_object();
    }

  private:
    void head(const std::string &directory)
    {
        write_head(json_, "list", file_.path());
        json_.name("directory", directory);
        write_offsets(json_, file_);
        write_compression(json_, file_);
        json_.key("entries").begin_array();
        headed_ = true;
    }

    static std::string_view type_name(format::LinkKind link)
    {
        return link == format::LinkKind::symbolic ? "symlink" : link == format::LinkKind::hard ? "hardlink" : "file";
    }

    // The permission bits in octal, "0755"; none where the table gives none.
    static std::optional<std::string> mode(const std::optional<format::TableRow> &row)
    {
        if (!row || row->mode == QELPAK_MODE_ABSENT)
            return std::nullopt;
        char text[16];
        std::snprintf(text, sizeof text, "%04o", row->mode);
        return text;
    }
    // The CRC-32C of the content, "1a2b3c4d".
    static std::optional<std::string> checksum(const std::optional<format::TableRow> &row)
    {
        if (!row)
            return std::nullopt;
        char text[16];
        std::snprintf(text, sizeof text, "%08x", row->checksum);
        return text;
    }

    OpenedFile &file_;
    const format::EntryTableInfo &table_;
    JsonWriter json_;
    std::optional<format::EntryTableRows> rows_;
    bool headed_ = false;
    std::vector<format::Problem> problems_;
    std::uint64_t problem_count_ = 0;
};

// The text listing's entries, sizes right-aligned in a column `width`
// wide; a symbolic link as "NAME -> TARGET", a hard link as "NAME link to
// TARGET", as tar lists them.
class TextListing : public format::ScanSink {
  public:
    // `table` only for the long form, which shows each entry's type and
    // mode, size and modification time.
    TextListing(OpenedFile &file, std::size_t width, const format::EntryTableInfo *table = nullptr)
        : file_(file), width_(width), table_(table)
    {
        if (table && table->sound())
            rows_.emplace(file.reader(), *table);
    }

    void directory(const std::string &name, std::uint64_t, bool) override
    {
        std::cout << printable(name) << '\n';
        headed_ = true;
    }

    void entry(const format::Entry &entry) override
    {
        const std::string size = std::to_string(entry.size);
        if (table_) {
            const auto row = rows_ ? rows_->next() : std::nullopt;
            const std::uint16_t mode = row ? row->mode : QELPAK_MODE_ABSENT;
            switch (entry.link) {
            case format::LinkKind::symbolic:
                std::cout << 'l' << format::mode_text(0777);
                break;
            case format::LinkKind::hard:
                std::cout << 'h' << format::mode_text(mode);
                break;
            case format::LinkKind::none:
                std::cout << '-' << format::mode_text(mode);
                break;
            }
            std::cout << "  ";
        }
        std::cout << std::string(width_ - std::min(width_, size.size()), ' ') << size << "  ";
        if (table_)
            std::cout << time_column(entry.time) << "  ";
        std::cout << printable(entry.name);
        if (entry.link == format::LinkKind::symbolic)
            std::cout << " -> " << printable(entry.target);
        else if (entry.link == format::LinkKind::hard)
            std::cout << " link to " << printable(entry.target);
        std::cout << '\n';
    }

    void problem(const format::Problem &problem) override
    {
        print_problem_to_stderr(file_.path(), problem, file_.stored_stream());
    }

    void finish(const format::ScanSummary &scan)
    {
        if (!headed_)
            std::cout << printable(scan.directory) << '\n';  // a directory record cut short
        // The long form lists the table's empty directories after the
        // entries, where the run makes them, with the times the section
        // gives them.
        std::uint64_t directories = 0;
        if (table_) {
            std::map<std::string, Entry_Time> times;
            format::each_section_directory(file_.stream(), file_.shown(), *table_,
                                           [&](const std::string &name, const Entry_Time &time, std::uint64_t) {
                times.emplace(name, time);
            });
            format::each_table_directory(file_.stream(), file_.shown(), *table_,
                                         [&](const std::string &name, std::uint64_t) {
                const auto time = times.find(name);
                std::cout << 'd' << format::mode_text(QELPAK_MODE_ABSENT) << "  " << std::string(width_, ' ')
                          << "  "
                          << time_column(time == times.end() ? std::nullopt : std::optional(time->second))
                          << "  " << printable(name) << '\n';
                ++directories;
            });
        }
        const std::uint64_t links = scan.symbolic_links + scan.hard_links;
        std::cout << plural_text(scan.entry_count - links, "file", "files");
        if (scan.symbolic_links)
            std::cout << ", " << plural_text(scan.symbolic_links, "symbolic link", "symbolic links");
        if (scan.hard_links)
            std::cout << ", " << plural_text(scan.hard_links, "hard link", "hard links");
        std::cout << ", " << plural_text(scan.content_bytes, "byte", "bytes");
        if (directories)
            std::cout << ", " << plural_text(directories, "empty directory", "empty directories");
        std::cout << '\n';
    }

  private:
    // "2026-12-25 10:00" in UTC, or "-" where the file keeps no time,
    // padded to the same width.
    static std::string time_column(const std::optional<Entry_Time> &time)
    {
        constexpr std::size_t width = 16;
        std::string text = time ? format::time_text(*time).value_or("?") : "-";
        if (text.size() < width)
            text.append(width - text.size(), ' ');
        return text;
    }

    OpenedFile &file_;
    std::size_t width_;
    const format::EntryTableInfo *table_;
    std::optional<format::EntryTableRows> rows_;
    bool headed_ = false;
};

// Each problem on stderr, nothing else.
class ProblemsToStderr : public format::ScanSink {
  public:
    explicit ProblemsToStderr(OpenedFile &file) : file_(file) {}
    void problem(const format::Problem &problem) override
    {
        print_problem_to_stderr(file_.path(), problem, file_.stored_stream());
    }

  private:
    OpenedFile &file_;
};

}  // namespace

int run_list(const ListOptions &options)
{
    OpenedFile file(options.file);
    const format::SfxFile &sfx = file.sfx();
    warn_unless_genuine(file.identity());
    warn_unless_decoded(file);
    // No directory record at all: there is nothing to list.
    if (sfx.data_offset >= sfx.file_size)
        throw Failure("no archive found: " + quoted(options.file) + " ends at byte " +
                      std::to_string(sfx.file_size) + ", where its archive would begin");
    // A damaged table is said first; its rows are not shown.
    const format::EntryTableInfo &table = file.table();
    if (table.problem)
        std::cerr << "qelpak: " << quoted(options.file) << ": entry table at byte " << table.offset
                  << ": damaged: " << printable(*table.problem) << '\n';
    SetupLookup setup(sfx, 0);
    bool intact = false;
    // A compressed file whose index does not hold together has nothing
    // to list: its one problem is said, as the document's too.
    if (!records_readable(file) && !options.json) {
        ProblemsToStderr problems(file);
        inspect(file, problems);
        throw damaged(options.file);
    }
    if (options.json) {
        JsonListing listing(file);
        const RecordsChecked listed =
            checked_scan(file, {&listing, &setup}, [&](const format::Problem &p) { listing.problem(p); });
        intact = listed.intact;
        listing.finish(listed.inspection.scan, setup.setup(), intact);
    } else {
        // A first pass for the width of the size column, which finds the
        // setup program too.
        const std::uint64_t largest = inspect(file, setup).scan.largest_size;
        TextListing listing(file, std::to_string(largest).size(), options.long_format ? &table : nullptr);
        const RecordsChecked listed =
            checked_scan(file, {&listing}, [&](const format::Problem &p) { listing.problem(p); });
        intact = listed.intact;
        listing.finish(listed.inspection.scan);
        if (setup.setup())
            std::cout << runs_line(*setup.setup(), sfx.kind) << '\n';
    }
    if (!intact)
        throw damaged(options.file);
    return 0;
}

}  // namespace qelpak::tool
