// Runs arbitrary files through what `qelpak list`, `info` and `verify`
// read them with: finding the archive in the file (the marker and
// data_offset, the stub's header), the scan of its records, and the three
// commands themselves.  Besides crashes, hangs and sanitizer reports it
// checks that what they say is true of the bytes:
//   - data_offset is the value behind the first marker, which is the only
//     one in the stub's image where its header tells the image's extent;
//   - the entries lie in order inside the file, only the last one cut
//     short, and only with a problem that says so;
//   - an intact archive is exactly its records: encoding the directory and
//     the entries again gives back the archive's bytes;
//   - the counts of a scan are those of its entries and problems;
//   - list --json, info --json and verify --json are each one JSON
//     document of schema 2; list's names the same directory, entries and
//     (up to its limit) problems, every name's hex form is its stored bytes
//     and its text those bytes where they are UTF-8; info's says what the
//     scan found; verify's has the verdict and the problems of the text
//     report; the text listing has a line for each entry, and the long
//     listing of a file with an entry table one more for each of its
//     empty directories;
//   - verify passes exactly what its checks pass (those attach uses, and
//     those of the entry table where the file has one), and nothing that
//     list calls damaged, behind a stub qelpak made and nothing but zero
//     bytes or the entry table;
//   - where verify passes, list and info call the archive intact and the
//     simulated run of the walk succeeds; list and info agree on whether
//     it is intact.
//
// Most inputs are the whole file.  One whose first byte is 1 to 6 stands
// for a file behind a stub this qelpak carries (byte - 1: Linux, Linux
// with an entry table, Windows, Windows with a table, DOS, DOS with a
// table): the rest is the entry table, as long as its length field says,
// then the archive, or the archive alone.  7, 8 and 9 stand for a
// compressed file behind the Linux stub that decodes zstd, the Windows one
// that decodes deflate and the Linux one that decodes LZMA2: the rest is the entry table, then the block index, as
// long as its length field says, then the archive (its lead byte and
// blocks).  The file is assembled as create lays it out, so that inputs
// stay small while the stub is genuine and verify's OK is reachable; the
// table's and the index's checksums, where stored as zero, are filled in
// (table_input.hpp).
//
// A compressed file's records are its stored stream: every check above
// of the entries and the intact archive reads them there, and a block
// that fails is one more problem, the last.
#include "extractor/extractor.h"
#include "format/sfx_file.hpp"
#include "format/table_file.hpp"
#include "tool/commands.hpp"
#include "tool/failure.hpp"
#include "tool/inspection.hpp"
#include "tool/json.hpp"
#include "tool/stub.hpp"
#include "tool/text.hpp"

#include "memory_file.hpp"
#include "table_input.hpp"
#include "sandbox.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace qelpak;

namespace {

[[noreturn]] void broken(const std::string &what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

// The reader works on files: the input is held in a memory file, and the
// current directory, which verify looks at, is an empty one of its own.
void enter_sandbox()
{
    static const bool entered = [] {
        if (chdir(fuzz::sandbox().c_str()) != 0)
            std::abort();
        return true;
    }();
    (void)entered;
}

// Takes what a command writes and keeps none of it.
class Discard : public std::streambuf {
  protected:
    std::streamsize xsputn(const char *, std::streamsize count) override { return count; }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// Runs `command` with stdout caught (nothing kept where `out` is null) and
// stderr, which nothing here checks, dropped; returns its exit status, 1
// for a reported failure, as main would.
template <typename Command> int run_command(Command command, std::string *out)
{
    static Discard discard;
    std::ostringstream caught;
    std::streambuf *const saved_out =
        std::cout.rdbuf(out ? static_cast<std::streambuf *>(caught.rdbuf()) : &discard);
    std::streambuf *const saved_err = std::cerr.rdbuf(&discard);
    int status;
    try {
        status = command();
    } catch (const tool::Failure &) {
        status = 1;
    } catch (const format::FormatError &) {
        status = 1;
    }
    std::cout.rdbuf(saved_out);
    std::cerr.rdbuf(saved_err);
    if (out)
        *out = std::move(caught).str();
    return status;
}

// The bytes a name's _hex member spells.
std::string from_hex(const nlohmann::json &hex)
{
    if (!hex.is_string())
        broken("a name's hex form is not a string");
    const std::string digits = hex.get<std::string>();
    if (digits.size() % 2 != 0)
        broken("a name's hex form has an odd number of digits");
    std::string bytes;
    for (std::size_t at = 0; at < digits.size(); at += 2) {
        const auto digit = [&](char c) {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            broken("a name's hex form holds " + std::string(1, c));
        };
        bytes.push_back(static_cast<char>(digit(digits[at]) * 16 + digit(digits[at + 1])));
    }
    return bytes;
}

// The name `key` of `object` (and its `key`_hex) stands for `bytes`.
void check_name(const nlohmann::json &object, const std::string &key, const std::string &bytes)
{
    if (from_hex(object[key + "_hex"]) != bytes)
        broken("the hex form of " + key + " is not its bytes");
    if (!object[key].is_string() || (tool::is_utf8(bytes) && object[key] != bytes))
        broken("the text of " + key + " is not its bytes");
}

nlohmann::json parse_document(const std::string &json, const char *command)
{
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        broken(std::string(command) + " --json is not one JSON document");
    if (doc["schema"] != 2 || doc["command"] != command)
        broken(std::string(command) + " --json does not say its schema and command");
    return doc;
}

// The records of the archive as every reader reads them: the file from
// data_offset, or a compressed file's stored stream from 0, which may end
// early, at a block that fails.  `extra` counts the problem the readers add
// to the scan's: the index that does not hold together, or the block that
// failed.
struct Archive_Records {
    std::string bytes;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t extra = 0;
};

Archive_Records records_of(tool::OpenedFile &opened, const std::string &file)
{
    const format::SfxFile &sfx = opened.sfx();
    if (!opened.compressed())
        return {file, sfx.data_offset, file.size(), 0};
    if (!opened.blocks().sound())
        return {"", 0, 0, 1};
    const auto in = opened.records_reader();
    Archive_Records records{std::string(std::istreambuf_iterator<char>(*in), {}), 0, opened.blocks().stored_length, 0};
    records.extra = records.bytes.size() < records.end;
    return records;
}

void check_layout(const std::string &file, const format::SfxFile &sfx, const format::Scan &scan,
                  const Archive_Records &records)
{
    const auto markers = format::find_markers(file);
    if (markers.empty() || markers.front() != sfx.marker_offset)
        broken("the marker is not where it was found");
    if (format::read_data_offset(file, sfx.marker_offset + QELPAK_MARKER_SIZE) != sfx.data_offset)
        broken("data_offset is not the value behind the marker");
    if (sfx.image_size) {
        const std::size_t image_end = std::min<std::size_t>(*sfx.image_size, file.size());
        if (format::find_markers(std::string_view(file).substr(0, image_end)).size() != 1 ||
            sfx.marker_offset + QELPAK_MARKER_SIZE + QELPAK_SIZE_FIELD > image_end)
            broken("the marker is not the one marker of the stub's image");
    }
    if (scan.archive_offset != records.start)
        broken("the scan starts elsewhere than the records");

    bool cut_short = false;
    for (const auto &problem : scan.problems)
        cut_short = cut_short || problem.kind == format::Problem::Kind::truncated_content;
    std::uint64_t previous = records.start;
    for (std::size_t k = 0; k < scan.entries.size(); ++k) {
        const auto &entry = scan.entries[k];
        if (entry.name_offset <= previous || entry.content_offset <= entry.name_offset)
            broken("entries out of order");
        // The last entry may end in a damaged block, which is the problem.
        const bool inside = entry.content_offset + entry.size <= records.bytes.size();
        if (!inside && (k + 1 != scan.entries.size() || !(cut_short || records.extra)))
            broken("an entry reaches past the end without a problem saying so");
        previous = entry.content_offset + entry.size - 1;
    }

    if (!scan.intact() || records.extra)
        return;
    std::string encoded = format::encode_name(scan.directory);
    for (const auto &entry : scan.entries) {
        const auto size = format::encode_size(entry.size);
        encoded += format::encode_name(entry.name) + std::string(size.begin(), size.end()) +
                   records.bytes.substr(entry.content_offset, entry.size);
    }
    if (records.start > records.bytes.size() || encoded != records.bytes.substr(records.start))
        broken("an intact archive is not exactly its records");
}

// The counts the commands print come from a scan that keeps nothing; they
// must be those of the entries and problems a collecting scan keeps.
void check_counts(const format::ScanSummary &counted, const format::Scan &scan, std::size_t extra)
{
    std::uint64_t bytes = 0;
    std::uint64_t largest = 0;
    for (const auto &entry : scan.entries) {
        bytes += entry.size;
        largest = std::max(largest, entry.size);
    }
    if (counted.entry_count != scan.entries.size() || counted.problem_count != scan.problems.size() + extra ||
        counted.content_bytes != bytes || counted.largest_size != largest ||
        counted.directory != scan.directory || counted.intact() != (scan.problems.empty() && !extra) ||
        counted.first_entry.has_value() != !scan.entries.empty())
        broken("the counts of a scan are not those of its records");
}

void check_listing(const std::string &json, const format::Scan &scan,
                   const format::EntryTableInfo &table, std::size_t extra)
{
    const auto doc = parse_document(json, "list");
    check_name(doc, "directory", scan.directory);
    // A sound table may further find the records other than it has them.
    const bool records_intact = scan.intact() && !extra && !table.problem;
    if (doc["count"] != scan.entries.size() || (doc["intact"] == true && !records_intact) ||
        (!table.sound() && doc["intact"] != records_intact))
        broken("list --json disagrees with the scan");
    if (doc["entry_table"].is_null() == table.present ||
        doc["empty_directories"].size() != (table.sound() ? table.directory_count : 0))
        broken("list --json disagrees with the entry table");
    if (doc["entries"].size() != scan.entries.size())
        broken("list --json lists another number of entries");
    for (std::size_t k = 0; k < scan.entries.size(); ++k) {
        check_name(doc["entries"][k], "name", scan.entries[k].name);
        if (doc["entries"][k]["size"] != scan.entries[k].size ||
            doc["entries"][k]["index"] != scan.entries[k].index)
            broken("list --json names another entry");
    }
    // A sound table's checks add theirs, in file order among the scan's.
    const std::size_t kept = doc["problems"].size();
    const std::size_t listed = kept + doc["problems_omitted"].get<std::size_t>();
    if (table.sound() ? listed < scan.problems.size() + extra
                      : kept > scan.problems.size() + extra || listed != scan.problems.size() + extra)
        broken("list --json does not account for every problem");
    if (table.sound())
        return;
    for (std::size_t k = 0; k < std::min(kept, scan.problems.size()); ++k) {
        const auto &problem = doc["problems"][k];
        if (problem["offset"] != scan.problems[k].offset || problem["kind"] != tool::kind_name(scan.problems[k].kind) ||
            (tool::is_utf8(scan.problems[k].message) && problem["message"] != scan.problems[k].message))
            broken("list --json lists another problem");
        if (!problem["name"].is_null())
            check_name(problem, "name", scan.problems[k].name);
    }
}

void check_info(const std::string &json, const tool::Inspection &inspection, const Archive_Records &records,
                bool compressed)
{
    const auto doc = parse_document(json, "info");
    // A compressed archive's bytes in the file are its blocks; its
    // records, the stored stream, are as long as the index says.
    const format::SfxFile &sfx = inspection.sfx;
    const std::uint64_t in_file = sfx.data_offset < sfx.file_size ? sfx.file_size - sfx.data_offset : 0;
    if (doc["data_offset"] != sfx.data_offset || doc["file_size"] != sfx.file_size ||
        doc["count"] != inspection.scan.entry_count || doc["total_bytes"] != inspection.scan.content_bytes ||
        doc["archive"]["size"] != (compressed ? in_file : inspection.scan.archive_size))
        broken("info --json disagrees with the scan");
    const auto &compression = doc["compression"];
    if (compression.is_null() == compressed ||
        (compressed && (compression["compressed_size"] != in_file ||
                        (compression["problem"].is_null() ? compression["stored_size"] != records.end
                                                          : !compression["stored_size"].is_null()))))
        broken("info --json says otherwise of the compression than the index");
    check_name(doc, "directory", inspection.scan.directory);
    // The kind as --target spells it, for the systems qelpak makes files for.
    const format::StubKind kind = inspection.sfx.kind;
    const bool ours = kind != format::StubKind::other && kind != format::StubKind::unknown;
    if (doc["stub"]["kind"] != std::string(ours ? tool::target_name(kind) : "unknown") ||
        doc["stub"]["system"] != inspection.sfx.system)
        broken("info --json names another system than the header");
}

// The document says what the text report says: the verdict, and a problem
// for each "problem:" and "warning:" line.
void check_verdict(const std::string &json, const std::string &text, int status)
{
    const auto doc = parse_document(json, "verify");
    if (doc["ok"] != (status == 0))
        broken("verify --json gives another verdict");
    std::size_t lines = 0, warnings = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines += line.starts_with("problem: ") || line.starts_with("warning: ");
        warnings += line.starts_with("warning: ");
    }
    if (doc["problems"].size() != lines || doc["warnings"] != warnings ||
        doc["errors"] != lines - warnings)
        broken("verify --json lists other problems than its text");
    if (text.find(": " + doc["verdict"].get<std::string>() + "\n") == std::string::npos &&
        tool::is_utf8(text))
        broken("verify --json gives another verdict text");
}

// The file an input stands for (see above): the input itself, or the
// stub it chooses with its entry table (and index) and archive behind it.
std::string assemble(const std::uint8_t *data, std::size_t size)
{
    const std::string raw(reinterpret_cast<const char *>(data), size);
    // The store-only stubs, then those that decode: by the input's first
    // byte, with the codec they decode.
    struct Choice {
        tool::Target target;
        std::uint32_t codec;
    };
    static constexpr Choice chosen[] = {{tool::Target::linux_elf, 0},
                                        {tool::Target::windows_pe, 0},
                                        {tool::Target::dos_mz, 0},
                                        {tool::Target::linux_elf, QELPAK_CODEC_ZSTD},
                                        {tool::Target::windows_pe, QELPAK_CODEC_DEFLATE},
                                        {tool::Target::linux_elf, QELPAK_CODEC_LZMA2}};
    if (size == 0 || data[0] < 1 || data[0] > 9)
        return raw;
    const std::size_t choice = data[0] <= 6 ? (data[0] - 1) / 2 : data[0] - 4;
    if (!tool::carries_stub(chosen[choice].target, chosen[choice].codec))
        return raw;
    static const auto stubs = [] {
        std::vector<tool::Stub> loaded;
        for (const Choice &c : chosen)
            loaded.push_back(tool::carries_stub(c.target, c.codec) ? tool::load_stub(c.target, std::nullopt, c.codec)
                                                                   : tool::Stub{});
        return loaded;
    }();
    const tool::Stub &stub = stubs[choice];
    const bool compressed = choice >= 3;
    const std::string rest = raw.substr(1);
    const std::size_t table_size =
        compressed || (data[0] - 1) % 2 ? std::min(fuzz::table_length(rest, 0), rest.size()) : 0;
    const std::size_t index_size =
        compressed ? std::min(fuzz::index_length(rest, table_size), rest.size() - table_size) : 0;
    const std::vector<char> image = tool::stub_for_archive(stub, std::nullopt, table_size + index_size);
    std::string file(image.begin(), image.end());
    const std::size_t table_at = stub.image.size();
    if (compressed)
        format::patch_extension_slot(file, format::data_offset_field(image), QELPAK_EXTENSION_BLOCKS_AT,
                                     static_cast<std::uint32_t>(table_at + table_size));
    file.replace(table_at, table_size + index_size, rest, 0, table_size + index_size);
    file += rest.substr(table_size + index_size);
    fuzz::close_table(file, table_at);
    if (compressed)
        fuzz::close_index(file, table_at + table_size, table_at + table_size + index_size);
    return file;
}

// How many inputs verify passed, printed at exit: the share of inputs that
// reach the paths behind an OK.
struct Counter {
    std::uint64_t inputs = 0, passed = 0;
    ~Counter() { std::fprintf(stderr, "reader fuzzer: verify passed %llu of %llu inputs\n",
                              static_cast<unsigned long long>(passed), static_cast<unsigned long long>(inputs)); }
};
Counter counter;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    enter_sandbox();
    const std::string file = assemble(data, size);
    ++counter.inputs;
    fuzz::input_file().hold(file);
    const fs::path path = fuzz::input_file().path();

    tool::Inspection inspection;
    std::optional<tool::OpenedFile> opened;
    try {
        opened.emplace(path);
        inspection = tool::inspect(*opened);
    } catch (const format::FormatError &) {
        // Not one of ours: every command says so and fails.
        const tool::InspectOptions options{path};
        if (run_command([&] { return tool::run_info(options); }, nullptr) != 1 ||
            run_command([&] { return tool::run_verify(options); }, nullptr) != 1)
            broken("a file that is not ours passed");
        return 0;
    }
    const unsigned rules = inspection.rules();
    const Archive_Records records = records_of(*opened, file);
    // A compressed file's records are scanned as the readers scan them,
    // through the stored stream, which tells the scan where a damaged
    // block ended it; one whose index does not hold together has none: the
    // index is its one problem.
    const bool unreadable = opened->compressed() && !opened->blocks().sound();
    std::istringstream plain(records.bytes);
    const std::unique_ptr<std::istream> stored = opened->compressed() && !unreadable ? opened->records_reader() : nullptr;
    const format::Scan scan = unreadable ? format::Scan{}
                                         : format::scan_archive(stored ? *stored : plain, records.start, records.end, rules);
    check_layout(file, inspection.sfx, scan, records);
    check_counts(inspection.scan, scan, records.extra);

    const format::EntryTableInfo table = opened->table();
    std::string json, listing, long_listing, info_json, verdict, verdict_json;
    const int listed = run_command([&] { return tool::run_list({path, true}); }, &json);
    run_command([&] { return tool::run_list({path, false}); }, &listing);
    // What the long listing adds to the listing, modes and empty
    // directories, comes from the entry table: without one it is the
    // listing with a column that says "none" on every line.
    if (table.present)
        run_command([&] { return tool::run_list({path, false, true}); }, &long_listing);
    run_command([&] { return tool::run_info({path}); }, nullptr);
    run_command([&] { return tool::run_info({path, true}); }, &info_json);
    const int verified = run_command([&] { return tool::run_verify({path}); }, &verdict);
    if (run_command([&] { return tool::run_verify({path, true}); }, &verdict_json) != verified)
        broken("verify --json exits otherwise than verify");
    check_info(info_json, inspection, records, opened->compressed());
    check_verdict(verdict_json, verdict, verified);
    const bool archive = inspection.sfx.data_offset < file.size();
    if (archive) {
        check_listing(json, scan, table, records.extra);
        const auto count_lines = [](const std::string &text) {
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        };
        // A file that names a setup program ends with the line that says so.
        const std::size_t setup = inspection.sfx.setup_slot != QELPAK_UNPATCHED_OFFSET &&
                                  inspection.sfx.setup_slot != 0;
        if (unreadable) {
            // Without records to read there is nothing to list: list fails.
            if (listed == 0 || !listing.empty() || !long_listing.empty())
                broken("list lists a compressed file whose block index does not hold together");
        } else {
            if (count_lines(listing) != scan.entries.size() + 2 + setup)
                broken("the listing is not the directory, a line for each entry and the total");
            if (table.present && count_lines(long_listing) != scan.entries.size() + 2 + setup +
                                                                  (table.sound() ? table.directory_count : 0))
                broken("the long listing is not the listing with a line for each empty directory");
        }
    }

    // The checks are judged only where the part in front of the archive
    // lets them decide: behind a stub qelpak did not make (every input
    // shorter than a stub), verify fails whatever they find.
    const format::StubIdentity identity = opened->identity();
    const bool judged = !table.problem && archive && identity.genuine() && identity.gap_nonzero == 0;
    std::optional<tool::Judgement> judgement;
    if (judged)
        judgement = tool::judge_archive(*opened, tool::entry_keys(*opened, rules), rules,
                                        [](const format::Problem &) {});
    if ((verified == 0) != (judgement && judgement->failures == 0))
        broken("verify's verdict is not that of its checks");
    if (verified == 0 && listed != 0)
        broken("verify passes what list calls damaged");
    if (archive) {
        const bool list_intact = nlohmann::json::parse(json)["intact"] == true;
        const auto info = nlohmann::json::parse(info_json);
        if (!info.contains("intact") || (info["intact"] == true) != list_intact)
            broken("list and info disagree on whether the archive is intact");
        if (verified == 0 && !list_intact)
            broken("verify passes what list and info call damaged");
    }
    if (verified == 0) {
        ++counter.passed;
        if (tool::simulate_run(*opened, rules, &*judgement,
                               format::stub_walk(identity.walk)) != FAILURE_NONE)
            broken("verify passes a file whose simulated run fails");
    }
    return 0;
}
