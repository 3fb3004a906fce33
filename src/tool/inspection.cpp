#include "inspection.hpp"

#include "failure.hpp"
#include "text.hpp"

#include "../extractor/extractor.h"
#include "../format/dos_names.hpp"
#include "../format/names.h"
#include "../format/checksum.h"
#include "sim/sim_world.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <type_traits>

namespace qelpak::tool {

unsigned name_rules(format::StubKind kind)
{
    const format::System *system = format::system_of(kind);
    return system ? system->name_rules : 0;
}

unsigned Inspection::rules() const { return name_rules(sfx.kind); }

namespace {

// Rows are few bytes: their stream reads no more than the table holds.
std::size_t row_block(const format::EntryTableInfo &table)
{
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(table.length, 1, 1 << 16));
}

}  // namespace


Inspection inspect(OpenedFile &file, format::ScanSink &sink)
{
    Inspection result;
    result.sfx = file.sfx();
    // A compressed file whose index does not hold together has no records
    // to read: that is its one problem.
    if (file.compressed() && !file.blocks().sound()) {
        format::Problem problem{format::Problem::Kind::damaged_block_index, 0, "", file.blocks().offset,
                                *file.blocks().problem};
        problem.record = "block index";
        ++result.scan.problem_count;
        sink.problem(problem);
        return result;
    }
    std::uint64_t lead_problems = 0;
    // A stored file whose table requires the lead byte has its records
    // behind it; without one there, a reader of records alone would not
    // stop where the format means it to.
    if (file.behind_lead()) {
        std::istream &in = file.stream();
        in.clear();
        in.seekg(static_cast<std::streamoff>(result.sfx.data_offset));
        const int lead = in.get();
        if (in.bad())
            throw Failure(system_error_text("cannot read " + quoted(file.path())));
        if (lead != QELPAK_BLOCKS_LEAD && lead != std::char_traits<char>::eof()) {
            format::Problem problem{format::Problem::Kind::no_lead_byte, 0, "", result.sfx.data_offset,
                                    "the entry table requires columns (" +
                                        format::column_names(file.table().required & QELPAK_LEAD_COLUMNS) +
                                        ") that readers of the records alone get wrong, and the byte at "
                                        "data_offset is not the zero byte that stops them"};
            problem.record = "archive";
            ++lead_problems;
            sink.problem(problem);
        }
    }
    // Names are read a byte at a time out of the stream's block.  A sound
    // table's rows go along: they hold the sizes past 4 GiB and the links.
    const OpenedFile::Records records = file.records();
    std::optional<format::EntryTableRows> rows;
    if (file.table().sound())
        rows.emplace(file.reader(row_block(file.table())), file.table());
    records.in.clear();
    result.scan = format::scan_archive(records.in, records.start, records.end, result.rules(), sink,
                                       rows ? &*rows : nullptr);
    result.scan.problem_count += lead_problems;
    if (records.in.bad() || file.block_fault() == BLOCK_READ_FAILED)
        throw Failure(system_error_text("cannot read " + quoted(file.path())));
    // A block that failed ended the stored stream where it begins: the
    // records cut short there are the scan's problems, and why is this one.
    if (file.block_fault() != BLOCK_OK) {
        const OpenedFile::BlockFault fault = file.block_fault_met();
        format::Problem problem{format::Problem::Kind::damaged_block, 0, "", fault.at,
                                Block_Fault_Text(fault.fault)};
        problem.record = "block " + std::to_string(fault.block + 1) + " of " + std::to_string(file.blocks().count);
        ++result.scan.problem_count;
        sink.problem(problem);
    }
    return result;
}

Inspection inspect(OpenedFile &file)
{
    format::ScanSink counting_only;
    return inspect(file, counting_only);
}

std::vector<std::uint64_t> entry_keys(OpenedFile &file, unsigned name_rules)
{
    EntryKeys keys(name_rules);
    inspect(file, keys);
    return keys.take();
}

bool records_readable(OpenedFile &file) { return !file.compressed() || file.blocks().sound(); }

Failure damaged(const std::filesystem::path &file)
{
    return Failure(quoted(file) + " is damaged; 'qelpak verify' tells what extraction would meet");
}

void EntryKeys::entry(const format::Entry &entry)
{
    if (!faulty_ && !entry.faulty_name)
        keys_.push_back(sim::CreatedFiles::key(rules_, entry.name));
}

// The files and directories the entries make, and the directory they go
// into.
struct ArchiveChecks::Paths {
    std::string directory;
    sim::CreatedFiles files;
};

ArchiveChecks::ArchiveChecks(unsigned name_rules, const std::vector<std::uint64_t> &keys, ProblemReport report)
    : rules_(name_rules),
      dos_((name_rules & QELPAK_RULES_FOLD_CASE) && !(name_rules & QELPAK_RULES_WINDOWS)),
      report_(std::move(report)), paths_(new Paths{"", sim::CreatedFiles(name_rules, keys)})
{
}

void ArchiveChecks::read_modes(OpenedFile &file)
{
    modes_.emplace(file.reader(row_block(file.table())), file.table());
}

ArchiveChecks::~ArchiveChecks() = default;

void ArchiveChecks::report(format::Problem problem)
{
    if (!problem.warning())
        ++failures_;
    else
        ++warnings_;
    if (problem.kind == format::Problem::Kind::not_dos_name)
        ++not_dos_names_;
    if (problem.kind == format::Problem::Kind::dos_code_page_byte)
        ++code_page_names_;
    report_(problem);
}

void ArchiveChecks::problem(const format::Problem &problem) { report(problem); }

namespace {

// A name that is not an 8.3 name is a warning: DOS makes the file it
// says, spelt shorter.  One with a byte above 127 is a failure: DOS reads
// such a byte by its code page, and no two agree on what it makes of it
// (DOSBox refuses most of them, MS-DOS's code page 437 folds 0x82 'é' and
// 0x90 'É' into one name), so the run cannot be foreseen.
std::optional<format::Problem> dos_name_warning(const std::string &name, std::size_t index,
                                                std::uint64_t offset)
{
    // The run stops at the first directory or file on the way that does
    // not fit; the directory record's name always does.  A path too long
    // fails the run whatever its bytes are, so it is named first.
    if (auto why = format::dos_path_length_problem(name))
        return format::Problem{format::Problem::Kind::dos_path_too_long, index, name, offset, *why};
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return format::Problem{format::Problem::Kind::dos_code_page_byte, index, name, offset,
                               "a byte above 127, which each DOS reads by its own code page (DOSBox "
                               "refuses most, MS-DOS folds some into others' case): what the run makes "
                               "of it cannot be checked"};
    if (auto why = format::dos_path_problem(name))
        return format::Problem{format::Problem::Kind::not_dos_name, index, name, offset,
                               "not a DOS name: " + *why};
    return std::nullopt;
}

// The problem of `name` when a directory on its path is a file an earlier
// entry made (outcome.kind file_in_the_way).
std::string file_in_the_way(const std::string &name, const sim::CreatedFiles::Outcome &outcome)
{
    const std::string parent = name.substr(0, outcome.parent_length);
    return "'" + parent + "' is no directory but the file of entry " + std::to_string(outcome.other) +
           (outcome.cut ? " once DOS cuts the names to 8.3 ('" + sim::dos_path(parent) + "')"
                        : std::string());
}

// "the same path as entry 2", with what DOS made of the names.
std::string same_path(const std::string &name, const sim::CreatedFiles::Outcome &outcome)
{
    const std::string other = "the same path as entry " + std::to_string(outcome.other);
    return outcome.cut ? other + " once DOS cuts the names to 8.3 ('" + sim::dos_path(name) + "')" : other;
}

}  // namespace

void ArchiveChecks::directory(const std::string &name, std::uint64_t offset, bool faulty)
{
    // A directory at fault has every entry fail with it: the scan's problem
    // says enough.
    if (faulty) {
        paths_.reset();
        return;
    }
    paths_->directory = name;
    directory_read_ = true;
    if (dos_)
        if (auto warning = dos_name_warning(name, 0, offset))
            report(std::move(*warning));
}

void ArchiveChecks::entry(const format::Entry &entry)
{
    // A row for each entry, as the run reads them.
    unsigned mode = QELPAK_MODE_ABSENT;
    if (modes_)
        if (const auto row = modes_->next())
            mode = row->mode;
    // A name the scan faulted is never created: its problem is the one.
    if (!directory_read_ || !paths_ || entry.faulty_name)
        return;
    using Kind = sim::CreatedFiles::Outcome::Kind;
    const bool read_only = QELPAK_MODE_READ_ONLY(mode, rules_);
    const auto outcome = paths_->files.create(entry.name, entry.index, false, read_only);
    const std::string other = "entry " + std::to_string(outcome.other);
    const auto problem = [&](format::Problem::Kind kind, std::string message) {
        report({kind, entry.index, entry.name, entry.name_offset, std::move(message)});
    };
    switch (outcome.kind) {
    case Kind::created:
        break;
    case Kind::file_in_the_way:
        problem(format::Problem::Kind::missing_directory, file_in_the_way(entry.name, outcome));
        break;
    case Kind::directory_in_the_way:
        problem(format::Problem::Kind::missing_directory,
                "the run makes '" + entry.name + "' a directory for " + other +
                    ", so it cannot create a file of that name");
        break;
    case Kind::replaced:
        problem(format::Problem::Kind::duplicate_path, same_path(entry.name, outcome) + ", which it replaces");
        break;
    case Kind::read_only:
        problem(format::Problem::Kind::read_only_file,
                same_path(entry.name, outcome) + ", which the run made read-only, so it cannot replace it");
        break;
    }
    if (dos_)
        if (auto warning = dos_name_warning(entry.name, entry.index, entry.name_offset))
            report(std::move(*warning));
}

void ArchiveChecks::empty_directory(const std::string &name, std::uint64_t offset, std::size_t number)
{
    if (!directory_read_ || !paths_)
        return;
    const std::string record = "empty directory " + std::to_string(number);
    const auto problem = [&](format::Problem::Kind kind, std::string message) {
        format::Problem p{kind, 0, name, offset, std::move(message)};
        p.record = record;
        report(std::move(p));
    };
    if (auto why = format::entry_name_problem(paths_->directory, name, 0, rules_)) {
        problem(format::Problem::Kind::unsafe_name, *why);
        return;
    }
    // After the last entry: no entry ever meets what it makes.
    const auto outcome = paths_->files.create(name, sim::CreatedFiles::after_every_entry, true);
    if (outcome.kind == sim::CreatedFiles::Outcome::Kind::file_in_the_way)
        problem(format::Problem::Kind::missing_directory, file_in_the_way(name, outcome));
    if (dos_)
        if (auto warning = dos_name_warning(name, 0, offset)) {
            warning->record = record;
            report(std::move(*warning));
        }
}

TableChecks::TableChecks(OpenedFile &file, ProblemReport report, Reach reach)
    : table_(file.table()), file_size_(file.records().end), stored_stream_(file.stored_stream()),
      report_(std::move(report)), reach_(reach),
      rows_(file.reader(row_block(table_)), table_),
      // No content is larger than the file.
      block_(reach == Reach::contents ? std::clamp<std::uint64_t>(file_size_, 1, 1 << 16) : 0)
{
    // A block smaller than what is read at once: the bytes between
    // contents come through it, and a large content's go straight into
    // block_, copied once.
    if (reach == Reach::contents)
        content_ = file.records_reader(std::max<std::size_t>(block_.size() / 4, 1));
}

TableChecks::~TableChecks() = default;

void TableChecks::report(format::Problem problem)
{
    ++failures_;
    report_(problem);
}

std::optional<std::uint32_t> TableChecks::content_checksum(const format::Entry &entry)
{
    // Contents come in file order, a name and a size field apart: the
    // bytes between are read past rather than sought over.
    std::istream &content = *content_;
    if (entry.content_offset >= position_ && entry.content_offset - position_ < block_.size()) {
        content.ignore(static_cast<std::streamsize>(entry.content_offset - position_));
    } else {
        content.clear();
        content.seekg(static_cast<std::streamoff>(entry.content_offset));
    }
    position_ = entry.content_offset;
    std::uint32_t checksum = 0;
    for (std::uint64_t left = entry.size; left > 0;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_.size()));
        content.read(block_.data(), static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(content.gcount());
        checksum = Checksum_Update(checksum, block_.data(), got);
        position_ += got;
        if (got != want) {
            const auto *stored = dynamic_cast<const format::StoredStream *>(&content);
            if (content.bad() || (stored && stored->fault() == BLOCK_READ_FAILED))
                throw Failure(system_error_text("cannot read the contents"));
            // A damaged block ends the stored stream: no content from it
            // on is there to check, and the block's problem says why.
            if (stored && stored->fault() != BLOCK_OK)
                return std::nullopt;
            break;
        }
        left -= want;
    }
    return checksum;
}

void TableChecks::directory(const std::string &name, std::uint64_t offset, bool faulty)
{
    // A directory record at fault is the scan's problem already.
    if (faulty || table_.version == QELPAK_TABLE_V1_VERSION)
        return;
    const std::uint32_t checksum = format::directory_checksum(name);
    if (checksum == table_.directory_checksum)
        return;
    char text[160];
    std::snprintf(text, sizeof text,
                  "not the directory record the entry table recorded: its checksum is %08x, the "
                  "table's %08x",
                  checksum, table_.directory_checksum);
    report({format::Problem::Kind::table_mismatch, 0, name, offset, text});
}

void TableChecks::entry(const format::Entry &entry)
{
    const auto problem = [&](std::string message) {
        report({format::Problem::Kind::table_mismatch, entry.index, entry.name, entry.name_offset,
                std::move(message)});
    };
    if (checksums_.size() < entry.index)
        checksums_.resize(entry.index);
    const auto row = rows_.next();
    if (!row) {
        problem("not in the entry table, which counts " +
                plural_text(table_.entry_count, "entry", "entries"));
        return;
    }
    // The run reads the size and checks both against the row before it
    // makes anything.  A name the scan faulted stops the run before that.
    if (table_.covers_records() && !entry.faulty_name) {
        const std::uint32_t record = format::record_checksum(entry.name, entry.size_field());
        if (record != row->record) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "its name or size is not the one the entry table recorded: the record "
                          "checksum is %08x, the table's %08x",
                          record, row->record);
            problem(text);
            return;
        }
    }
    // A compressed file's row says where the record begins in the stored
    // stream, which the run checks as it reads the name.
    if (row->offset && stored_stream_ && !entry.faulty_name && *row->offset != entry.name_offset) {
        problem("its record begins at byte " + std::to_string(entry.name_offset) +
                " of the stored stream, where the entry table's row says byte " + std::to_string(*row->offset));
        return;
    }
    if (reach_ == Reach::records)
        return;
    if (auto why = format::row_problem(*row)) {
        ++row_problems_;
        problem(*why);
    }
    // A content cut short is the scan's problem already.
    if (entry.size > file_size_ - std::min(file_size_, entry.content_offset))
        return;
    const std::optional<std::uint32_t> read = content_checksum(entry);
    if (!read)
        return;
    const std::uint32_t checksum = *read;
    checksums_[entry.index - 1] = checksum;
    if (checksum != row->checksum) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "content damaged: its checksum is %08x, the entry table's %08x", checksum,
                      row->checksum);
        problem(text);
    }
}

void TableChecks::finish(const format::ScanSummary &scan)
{
    if (scan.entry_count >= table_.entry_count)
        return;
    format::Problem p{format::Problem::Kind::table_mismatch, 0, "", table_.offset,
                      "it counts " + plural_text(table_.entry_count, "entry", "entries") +
                          ", the archive holds " + std::to_string(scan.entry_count) +
                          ": the archive is cut short"};
    p.record = "entry table";
    report(std::move(p));
}

format::GapTable gap_table(const format::EntryTableInfo &table, const format::BlocksInfo &blocks)
{
    format::GapTable gap;
    if (table.sound()) {
        gap.from = table.offset;
        gap.to = table.end_of_section();
    }
    if (blocks.sound()) {
        gap.index_from = blocks.offset;
        gap.index_to = blocks.end();
    }
    return gap;
}

Judgement judge_archive(OpenedFile &file, std::vector<std::uint64_t> keys, unsigned name_rules,
                        const ProblemReport &report)
{
    Judgement judgement;
    judgement.keys = std::move(keys);
    ArchiveChecks checks(name_rules, judgement.keys, report);
    const format::EntryTableInfo &table = file.table();
    if (table.sound() && records_readable(file)) {
        checks.read_modes(file);
        TableChecks contents(file, report);
        Sinks both{&checks, &contents};
        const Inspection inspection = inspect(file, both);
        contents.finish(inspection.scan);
        std::size_t number = 0;
        format::each_table_directory(file.stream(), file.shown(), table,
                                     [&](const std::string &name, std::uint64_t offset) {
                                         checks.empty_directory(name, offset, ++number);
                                     });
        judgement.failures += contents.failures();
        judgement.row_problems = contents.row_problems();
        judgement.checksums = contents.take_checksums();
    } else {
        inspect(file, checks);
    }
    judgement.failures += checks.failures();
    judgement.code_page_names = checks.code_page_names();
    judgement.warnings = checks.warnings();
    return judgement;
}

namespace {

// The simulated world's archive: the opened file, through a stream of its
// own over a duplicate of its descriptor, as the world's own opening
// would leave it (and with the size it notes).
struct OpenedSimWorld {
    sim::SimWorld sim;
    int fd;
    explicit OpenedSimWorld(unsigned name_rules, int file) : sim(name_rules), fd(file) {}
};

static_assert(std::is_standard_layout_v<OpenedSimWorld>, "a World* must convert back");

Byte_Source *open_opened_archive(World *self, const char *)
{
    OpenedSimWorld &world = *reinterpret_cast<OpenedSimWorld *>(self);
    FILE *archive = duplicate_stream(world.fd);
    struct stat st {};
    world.sim.archive_size =
        archive && fstat(fileno(archive), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    return File_Source_Open(&world.sim.source, archive);
}

}  // namespace

int simulate_run(OpenedFile &file, unsigned name_rules, const Judgement *judged,
                 const format::StubWalk &walk, std::string *failed_name)
{
    // A stub that reads version 1 tables only refuses any other at its
    // start: this walk, which reads them, would not stop there.
    if (file.table().beyond_the_stub) {
        if (failed_name)
            failed_name->clear();
        return FAILURE_DAMAGED_TABLE;
    }
    // A stub that decodes no blocks never looks at the blocks slot: it
    // refuses a table with the record offset column, which it does not
    // know, and otherwise reads the file as stored, the empty directory
    // record at data_offset first.  One that decodes other codecs refuses
    // the index as the table's damage, before anything is made.
    const format::SfxFile &sfx = file.sfx();
    const format::EntryTableInfo &table = file.table();
    dword blocks_offset = sfx.blocks_offset;
    if (!sfx.codecs) {
        blocks_offset = QELPAK_UNPATCHED_OFFSET;
        if (table.sound() && (table.columns & QELPAK_COLUMN_OFFSET)) {
            if (failed_name)
                failed_name->clear();
            return FAILURE_DAMAGED_TABLE;
        }
    } else if (file.blocks().sound() && !sfx.decodes(file.blocks().codec)) {
        if (failed_name)
            failed_name->clear();
        return FAILURE_DAMAGED_TABLE;
    }
    // A walk before the columns of links and big sizes refuses a table
    // that requires them.
    // So does the DOS stub, which keeps neither links nor files past 4 GiB.
    if ((!walk.trees || sfx.kind == format::StubKind::dos_mz) && table.sound() &&
        (table.required & (QELPAK_COLUMN_SIZE | QELPAK_COLUMN_LINK))) {
        if (failed_name)
            failed_name->clear();
        return FAILURE_DAMAGED_TABLE;
    }
    OpenedSimWorld opened(name_rules, file.fd());
    sim::SimWorld &world = opened.sim;
    world.base.open_archive = open_opened_archive;
    std::vector<std::uint64_t> keys = judged ? judged->keys : entry_keys(file, name_rules);
    if (judged)
        world.known_checksums = &judged->checksums;
    // The directories the section times: the simulated disk must know
    // whether the run made each.
    if (table.sound() && table.section.present)
        format::each_section_directory(file.stream(), file.shown(), table,
                                       [&](const std::string &name, const Entry_Time &, std::uint64_t) {
                                           keys.push_back(sim::CreatedFiles::key(name_rules, name));
                                       });
    world.expect(keys);
    world.subfolders = walk.subfolders;
    // No messages (a null `out`): the walk prints every directory it
    // makes, which for deep paths is far more than the archive holds.
    Walk run{};
    run.world = world.world();
    run.path = file.path().c_str();
    const int failure = Run_Extraction(&run, sfx.data_offset, sfx.table_offset, blocks_offset);
    if (failed_name)
        *failed_name = run.error.name;
    return failure;
}

std::string failure_line(int kind, const std::string &name)
{
    std::string line = kind > FAILURE_NONE && kind < FAILURE_KINDS ? Failure_Message[kind] : "";
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    const auto at = line.find("%s");
    if (at != std::string::npos) {
        line.replace(at, 2, printable(name));
    }
    return line;
}

}  // namespace qelpak::tool
