// Run_Extraction against a world held in memory: the archive is a stream
// over a byte string, directories and files are recorded instead of made,
// and each operation can be made to fail.
#include "extractor/extractor.h"
#include "format/archive.hpp"
#include "streams.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using qelpak::test::bytes;
using qelpak::test::Capture;
using qelpak::test::entry;
using qelpak::test::open_failing_writer;
using qelpak::test::open_reader;
using qelpak::test::size_field;

constexpr auto npos = std::string::npos;

// What a case sets up in the world.
struct World_Setup {
    bool open_fails = false;
    std::size_t fail_read_after = npos;  // offset in the whole file
    bool mkdir_fails = false;
    std::set<std::string> create_fails = {};
    // Files whose writes fail after this many bytes.
    std::map<std::string, std::size_t> write_fails = {};
};

// The world's record of a run.
class Fake_World {
  public:
    Fake_World(std::string file, World_Setup setup)
        : file_(std::move(file)), setup_(std::move(setup))
    {
    }
    Fake_World(const Fake_World &) = delete;
    Fake_World &operator=(const Fake_World &) = delete;
    ~Fake_World()
    {
        for (auto &f : files_)
            std::free(f.data);
    }

    // The World the walk is given: its operations find this object
    // through it.
    World *world() { return &handle_.base; }

    std::vector<std::string> opened;
    std::vector<std::string> directories;
    // The mode each file was closed with.
    std::map<std::string, unsigned> modes;

    // Contents of the files written, by name; valid once they are closed.
    std::map<std::string, std::string> contents() const
    {
        std::map<std::string, std::string> result;
        for (const auto &f : files_)
            result[f.name] = f.sink.empty() ? std::string(f.data ? f.data : "", f.size) : f.sink;
        return result;
    }

  private:
    struct File {
        std::string name;
        char *data = nullptr;
        std::size_t size = 0;
        std::string sink;  // what a failing writer accepted
    };

    struct Handle {
        World base;
        Fake_World *fake;
    };
    static_assert(std::is_standard_layout_v<Handle>);

    static Fake_World &of(World *self) { return *reinterpret_cast<Handle *>(self)->fake; }

    static Byte_Source *open_archive(World *self, const char *path)
    {
        Fake_World *current = &of(self);
        current->opened.push_back(path);
        if (current->setup_.open_fails)
            return nullptr;
        return File_Source_Open(&current->source_, open_reader(current->file_, current->setup_.fail_read_after));
    }

    static int make_directory(World *self, const char *name)
    {
        Fake_World *current = &of(self);
        if (current->setup_.mkdir_fails)
            return -1;
        for (const std::string &made : current->directories)
            if (made == name)
                return 1;  // there already
        current->directories.push_back(name);
        return 0;
    }

    static int close_file(World *self, FILE *fp, const char *name, const File_Attributes *attributes, int)
    {
        of(self).modes[name] = attributes->mode;
        return std::fclose(fp) != 0;
    }

    static FILE *create_file(World *self, const char *name)
    {
        Fake_World *current = &of(self);
        if (current->setup_.create_fails.count(name))
            return nullptr;
        File &f = current->files_.emplace_back();
        f.name = name;
        if (auto it = current->setup_.write_fails.find(name);
            it != current->setup_.write_fails.end())
            return open_failing_writer(it->second, &f.sink);
        return open_memstream(&f.data, &f.size);
    }

    std::string file_;
    World_Setup setup_;
    File_Source source_{};
    std::deque<File> files_;  // a deque keeps each open_memstream target in place
    Handle handle_{{.open_archive = open_archive,
                    .make_directory = make_directory,
                    .create_file = create_file,
                    .copy_data = nullptr,
                    .name_rules = 0,
                    .output_closed = 0,
                    .close_file = close_file,
                    .make_link = nullptr,
                    .make_hard_link = nullptr,
                    .set_directory_time = nullptr,
                    .free_space = nullptr,
                    .update = 0,
                    .enter_target = nullptr,
                    .run_setup = nullptr,
                    .reason = nullptr,
                    .threads = nullptr},
                   this};
};

// Run_Extraction of "setup.sfx" in `world`, its messages to `out`.  A
// given `walk` brings its reports and setup entry, and keeps the result.
int extract(World *world, dword data_offset, dword table_offset, FILE *out, ::Walk *walk = nullptr)
{
    ::Walk own{};
    ::Walk &run = walk ? *walk : own;
    run.world = world;
    run.path = "setup.sfx";
    run.out = out;
    return Run_Extraction(&run, data_offset, table_offset, QELPAK_UNPATCHED_OFFSET);
}

// Stands for the stub's own bytes in front of the archive, zero bytes
// included, so that a walk starting anywhere but data_offset shows.
const std::string image = bytes("\x7f" "ELF\0\0\0image\0bytes\0");

const std::string big(100000, 'b');

struct Walk_Case {
    const char *label;
    std::string archive;  // placed behind the image
    std::string output;   // after the banner
    int failure;          // the kind the walk returns
    std::vector<std::string> directories;
    std::map<std::string, std::string> files;
    World_Setup setup = {};
    long data_offset = -1;  // -1: right behind the image
};

void PrintTo(const Walk_Case &c, std::ostream *os) { *os << c.label; }

class Walk : public testing::TestWithParam<Walk_Case> {};

TEST_P(Walk, Extracts)
{
    const Walk_Case &c = GetParam();
    Fake_World fake(image + c.archive, c.setup);
    const dword data_offset =
        static_cast<dword>(c.data_offset < 0 ? static_cast<long>(image.size()) : c.data_offset);
    Capture out;

    const int failure = extract(fake.world(), data_offset, QELPAK_UNPATCHED_OFFSET, out.file());
    const std::string text = out.text();

    const std::string first_line = "QELPAK file extraction utility\n";
    ASSERT_EQ(text.substr(0, first_line.size()), first_line);
    const std::size_t second_end = text.find('\n', first_line.size());
    ASSERT_NE(second_end, npos);
    EXPECT_EQ(text.substr(first_line.size(), 9), "Copyright");
    EXPECT_EQ(text.substr(second_end + 1), c.output);

    EXPECT_EQ(failure, c.failure);
    // The kind's own message is the last failure printed.
    if (failure != FAILURE_NONE) {
        const std::string message = Failure_Message[failure];
        const std::string fixed = message.substr(0, message.find("%s"));
        EXPECT_NE(text.find(fixed), npos) << "the returned kind's message was not printed";
    }

    EXPECT_EQ(fake.opened, std::vector<std::string>{"setup.sfx"});
    EXPECT_EQ(fake.directories, c.directories);
    EXPECT_EQ(fake.contents(), c.files);
}

using Files = std::map<std::string, std::string>;
using Dirs = std::vector<std::string>;

std::vector<Walk_Case> walk_cases()
{
    const std::string dir = bytes("out\0");
    std::vector<Walk_Case> cases = {
        {"intact", dir + entry("out\\a.txt", "hello") + entry("out\\empty", "") +
                       entry("out\\bin", bytes("\0\1\2\0")) + entry("out/big", big),
         "Creating directory: out\nExtracting: out\\a.txt\nExtracting: out\\empty\n"
         "Extracting: out\\bin\nExtracting: out/big\nDone\n",
         FAILURE_NONE, Dirs{"out"},
         Files{{"out\\a.txt", "hello"},
               {"out\\empty", ""},
               {"out\\bin", bytes("\0\1\2\0")},
               {"out/big", big}}},
        {"directory_record_only", dir, "Creating directory: out\nDone\n", FAILURE_NONE, Dirs{"out"},
         {}},
        {"dots_that_stay_inside", bytes("a..\0") + entry("a..\\a..b", "x") + entry("a../..a", "y"),
         "Creating directory: a..\nExtracting: a..\\a..b\nExtracting: a../..a\nDone\n",
         FAILURE_NONE, Dirs{"a.."}, Files{{"a..\\a..b", "x"}, {"a../..a", "y"}}},

        // Where no archive follows the image.
        {"data_offset_at_the_end", "", "Error reading directory name from archive\n",
         FAILURE_NO_DIRECTORY_NAME, {}, {}},
        {"data_offset_past_the_end", dir, "Error reading directory name from archive\n",
         FAILURE_NO_DIRECTORY_NAME, {}, {}, {}, 100000},
        {"unpatched_stub", dir, "Error reading directory name from archive\n",
         FAILURE_NO_DIRECTORY_NAME, {}, {}, {}, static_cast<long>(QELPAK_UNPATCHED_OFFSET)},

        {"open_fails", dir, "Error opening setup.sfx\n", FAILURE_OPENING, {}, {},
         {.open_fails = true}},
        {"mkdir_fails", dir + entry("out\\a", "x"),
         "Creating directory: out\nError creating directory\n", FAILURE_CREATING_DIRECTORY, {}, {},
         {.mkdir_fails = true}},
        {"directory_name_truncated", "ou", "Unexpected end of file encountered\n",
         FAILURE_END_OF_FILE, {}, {}},
        {"directory_name_too_long", std::string(300, 'd') + '\0',
         "Error name too long in archive\n", FAILURE_NAME_TOO_LONG, {}, {}},
        {"directory_name_read_fails", dir, "Error reading archive\n", FAILURE_READING_ARCHIVE, {},
         {}, {.fail_read_after = image.size() + 2}},

        {"create_fails", dir + entry("out\\a", "x") + entry("out\\b", "y"),
         "Creating directory: out\nExtracting: out\\a\nError creating file: out\\a\nDone\n",
         FAILURE_CREATING_FILE, Dirs{"out"}, {}, {.create_fails = {"out\\a"}}},
        {"size_field_missing", dir + bytes("out\\a\0"),
         "Creating directory: out\nExtracting: out\\a\nError reading file size\nDone\n",
         FAILURE_READING_SIZE, Dirs{"out"}, Files{{"out\\a", ""}}},
        {"size_field_cut_short", dir + bytes("out\\a\0") + size_field(5).substr(0, 2),
         "Creating directory: out\nExtracting: out\\a\nError reading file size\nDone\n",
         FAILURE_READING_SIZE, Dirs{"out"}, Files{{"out\\a", ""}}},
        {"content_cut_short", dir + entry("out\\a", "0123456789").substr(0, 6 + 4 + 4),
         "Creating directory: out\nExtracting: out\\a\nError decoding stored file\nDone\n",
         FAILURE_DECODING, Dirs{"out"}, Files{{"out\\a", "0123"}}},
        {"entry_name_truncated", dir + entry("out\\a", "x") + "out\\b",
         "Creating directory: out\nExtracting: out\\a\nUnexpected end of file encountered\n"
         "Done\n",
         FAILURE_END_OF_FILE, Dirs{"out"}, Files{{"out\\a", "x"}}},
        {"entry_name_too_long", dir + std::string(256, 'e') + entry("", "x"),
         "Creating directory: out\nError name too long in archive\nDone\n", FAILURE_NAME_TOO_LONG,
         Dirs{"out"}, {}},

        // A small content sits in the stdio buffer until the close, a
        // large one fails inside the copy; either way one message.
        {"write_fails_at_close", dir + entry("out\\a", "hello") + entry("out\\b", "y"),
         "Creating directory: out\nExtracting: out\\a\nError writing file: out\\a\nDone\n",
         FAILURE_WRITING, Dirs{"out"}, Files{{"out\\a", ""}}, {.write_fails = {{"out\\a", 0}}}},
        {"write_fails_in_the_copy", dir + entry("out\\big", big) + entry("out\\b", "y"),
         "Creating directory: out\nExtracting: out\\big\nError writing file: out\\big\nDone\n",
         FAILURE_WRITING, Dirs{"out"}, Files{{"out\\big", big.substr(0, 5000)}},
         {.write_fails = {{"out\\big", 5000}}}},

        {"read_fails_at_an_entry_boundary", dir + entry("out\\a", "hello") + entry("out\\b", "y"),
         "Creating directory: out\nExtracting: out\\a\nError reading archive\nDone\n",
         FAILURE_READING_ARCHIVE, Dirs{"out"}, Files{{"out\\a", "hello"}},
         {.fail_read_after = image.size() + dir.size() + entry("out\\a", "hello").size()}},
        {"read_fails_in_an_entry_name", dir + entry("out\\a", "hello"),
         "Creating directory: out\nError reading archive\nDone\n", FAILURE_READING_ARCHIVE,
         Dirs{"out"}, {}, {.fail_read_after = image.size() + dir.size() + 3}},
        {"read_fails_in_the_size_field", dir + entry("out\\a", "hello"),
         "Creating directory: out\nExtracting: out\\a\nError reading archive\nDone\n",
         FAILURE_READING_ARCHIVE, Dirs{"out"}, Files{{"out\\a", ""}},
         {.fail_read_after = image.size() + dir.size() + 8}},
        {"read_fails_in_the_content", dir + entry("out\\a", "hello"),
         "Creating directory: out\nExtracting: out\\a\nError reading archive\nDone\n",
         FAILURE_READING_ARCHIVE, Dirs{"out"}, Files{{"out\\a", "he"}},
         {.fail_read_after = image.size() + dir.size() + 12}},

        // An empty entry name reaches nowhere: the host cannot create it.
        {"empty_entry_name", dir + entry("", "x"),
         "Creating directory: out\nExtracting: \nError creating file: \nDone\n",
         FAILURE_CREATING_FILE, Dirs{"out"}, {}, {.create_fails = {""}}},
        // Control bytes never reach the terminal.
        {"control_bytes_shown_as_question_marks", dir + entry("out\\\x1b[1A\x1b[M", "x"),
         "Creating directory: out\nExtracting: out\\?[1A?[M\nError unsafe path: out\\?[1A?[M\n"
         "Done\n",
         FAILURE_UNSAFE_PATH, Dirs{"out"}, {}},
    };

    // Directory records that are no single new directory, and entries that
    // do not lie inside it, are refused before anything is made for them;
    // the walk stops at the first.
    for (const char *unsafe : {"/abs", "\\abs", "C:x", "a\\..\\b", "../x", "..", ".", "...",
                               ".. ", "top\\out", "top/out", "tab\there"}) {
        const std::string name = unsafe;
        cases.push_back({"unsafe directory", name + '\0' + entry("a", "x"),
                         "Creating directory: " + std::string(name == "tab\there" ? "tab?here" : name) +
                             "\nError unsafe path: " +
                             std::string(name == "tab\there" ? "tab?here" : name) + "\n",
                         FAILURE_UNSAFE_PATH, {}, {}});
    }
    for (const char *unsafe :
         {"/abs", "\\abs", "C:x", "out\\..\\b", "../x", "..", "out", "out\\", "out\\\\a",
          "out\\a\\", "other\\a", ".bashrc", "OUT\\a", "out\\...\\x", "out\\.. ",
          "out\\.", "out\\a\\.\\b", "outer\\a"}) {
        const std::string name = unsafe;
        cases.push_back({"unsafe entry", dir + entry(name, "x") + entry("out\\b", "y"),
                         "Creating directory: out\nExtracting: " + name +
                             "\nError unsafe path: " + name + "\nDone\n",
                         FAILURE_UNSAFE_PATH, Dirs{"out"}, {}});
    }
    return cases;
}

// A read that fails after N bytes of the file, for every N from the
// directory record's first byte to the end of the archive (the read that
// would find the end fails as well).  Each run reports "Error reading
// archive" as its one failure, exits 1, and leaves every entry before the
// failing one complete; the failing one holds the content bytes that were
// read, exists empty when its size field failed, and is absent when its
// name did.
TEST(Walk_Read_Failure, AfterEveryByte)
{
    struct Record {
        std::string name, content;
    };
    const std::vector<Record> records = {{"out\\a", "hello"}, {"out\\empty", ""}, {"out\\c", big}};
    const std::string dir = bytes("out\0");
    std::string archive = dir;
    for (const Record &r : records)
        archive += entry(r.name, r.content);

    for (std::size_t n = image.size(); n <= image.size() + archive.size(); ++n) {
        if (n > image.size() + 300 && n < image.size() + archive.size() - 300 && n % 997 != 0)
            continue;  // the middle of the large content: a sample will do
        SCOPED_TRACE("the read fails after " + std::to_string(n) + " bytes");
        Fake_World fake(image + archive, {.fail_read_after = n});
        Capture out;
        const int failure =
            extract(fake.world(), static_cast<dword>(image.size()), QELPAK_UNPATCHED_OFFSET, out.file());
        const std::string text = out.text();
        EXPECT_EQ(failure, FAILURE_READING_ARCHIVE);

        // What a run that fails at byte n must leave and print.
        std::string expected;
        Files files;
        std::size_t at = image.size() + dir.size();
        if (n >= at) {
            expected = "Creating directory: out\n";
            for (const Record &r : records) {
                const std::size_t size_at = at + r.name.size() + 1;
                const std::size_t content_at = size_at + 4;
                if (n < size_at)
                    break;
                expected += "Extracting: " + r.name + "\n";
                files[r.name] = r.content.substr(0, n < content_at ? 0 : n - content_at);
                at = content_at + r.content.size();
                if (n < at)
                    break;
            }
        }
        expected += "Error reading archive\n";
        if (n >= image.size() + dir.size())
            expected += "Done\n";
        EXPECT_EQ(text.substr(text.find('\n', text.find('\n') + 1) + 1), expected);
        EXPECT_EQ(fake.contents(), files);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Walk, testing::ValuesIn(walk_cases()),
                         [](const auto &p) {
                             std::string label = p.param.label;
                             for (char &ch : label)
                                 if (ch == ' ')
                                     ch = '_';
                             return label + "_" + std::to_string(p.index);
                         });

}  // namespace

// --- With an entry table ---------------------------------------------------

namespace {

using qelpak::format::TableEntry;

constexpr unsigned absent = QELPAK_MODE_ABSENT;

std::uint32_t checksum(const std::string &content)
{
    return qelpak::format::checksum_of(std::span<const char>(content.data(), content.size()));
}

struct Stored {
    std::string name, content;
    unsigned mode = absent;
};

using qelpak::format::TableFormat;

// The rows of a table that matches `entries`, as create writes them.
std::vector<TableEntry> rows_of(const std::vector<Stored> &entries)
{
    std::vector<TableEntry> rows;
    for (const Stored &e : entries)
        rows.push_back({checksum(e.content), static_cast<std::uint16_t>(e.mode),
                        qelpak::format::record_checksum(e.name, static_cast<std::uint32_t>(e.content.size()))});
    return rows;
}

// A table of the archive whose directory record is "out".
std::string table_of(const std::vector<TableEntry> &rows, const std::vector<std::string> &dirs = {},
                     const TableFormat &format = {})
{
    return qelpak::format::encode_entry_table(format, "out", rows, dirs);
}

// The table's own checksum made right again after a change to its bytes.
std::string resealed(std::string table)
{
    const std::string body = table.substr(0, table.size() - 4);
    return body + size_field(checksum(body));
}

struct Table_Case {
    const char *label;
    std::string table;    // between the image and the archive
    std::string archive;
    std::string output;   // after the banner
    int failure;
    Dirs directories;
    Files files;
    std::map<std::string, unsigned> modes = {};
    long table_offset = -1;  // -1: right behind the image
};

void PrintTo(const Table_Case &c, std::ostream *os) { *os << c.label; }

class Walk_With_Table : public testing::TestWithParam<Table_Case> {};

TEST_P(Walk_With_Table, Extracts)
{
    const Table_Case &c = GetParam();
    Fake_World fake(image + c.table + c.archive, {});
    const auto table_offset =
        static_cast<dword>(c.table_offset < 0 ? static_cast<long>(image.size()) : c.table_offset);
    Capture out;
    const int failure = extract(fake.world(), static_cast<dword>(image.size() + c.table.size()), table_offset,
                                       out.file());
    const std::string text = out.text();
    const std::size_t banner_end = text.find("developers\n");
    ASSERT_NE(banner_end, npos);
    EXPECT_EQ(text.substr(banner_end + 11), c.output);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(fake.directories, c.directories);
    EXPECT_EQ(fake.contents(), c.files);
    if (!c.modes.empty()) {
        EXPECT_EQ(fake.modes, c.modes);
    }
}

std::vector<Table_Case> table_cases()
{
    const std::string dir = bytes("out\0");
    const std::vector<Stored> stored = {
        {"out\\bin\\run.sh", "#!/bin/sh\n", 0755},
        {"out\\big", big, 0644},
        {"out\\empty", "", 0444},
        {"out\\keep", "k", absent},
    };
    std::string archive = dir;
    for (const Stored &e : stored)
        archive += entry(e.name, e.content);
    const std::vector<TableEntry> rows = rows_of(stored);
    const std::string good = table_of(rows, {"out\\share\\empty", "out\\bin\\none"});
    const std::string extracted =
        "Creating directory: out\nCreating directory: out\\bin\nExtracting: out\\bin\\run.sh\n"
        "Extracting: out\\big\nExtracting: out\\empty\nExtracting: out\\keep\n";
    const Files all{{"out\\bin\\run.sh", "#!/bin/sh\n"}, {"out\\big", big}, {"out\\empty", ""},
                    {"out\\keep", "k"}};
    const std::string damaged = "Error damaged entry table\n";

    std::vector<Table_Case> cases = {
        {"intact", good, archive,
         extracted + "Creating directory: out\\share\nCreating directory: out\\share\\empty\n"
                     "Creating directory: out\\bin\\none\nDone\n",
         FAILURE_NONE, Dirs{"out", "out\\bin", "out\\share", "out\\share\\empty", "out\\bin\\none"}, all,
         {{"out\\bin\\run.sh", 0755}, {"out\\big", 0644}, {"out\\empty", 0444}, {"out\\keep", absent}}},
        {"no_entries", table_of({}), dir, "Creating directory: out\nDone\n", FAILURE_NONE, Dirs{"out"},
         {}},
    };

    // A content that differs from its checksum, small (through the walk's
    // buffer) or large: the entry is written, keeps the default mode, and
    // the run stops there.
    for (std::size_t k : {std::size_t{0}, std::size_t{1}}) {
        std::vector<TableEntry> wrong = rows;
        wrong[k].checksum ^= 1;
        Files files{{"out\\bin\\run.sh", "#!/bin/sh\n"}};
        std::string output = "Creating directory: out\nCreating directory: out\\bin\n"
                             "Extracting: out\\bin\\run.sh\n";
        if (k == 1) {
            files["out\\big"] = big;
            output += "Extracting: out\\big\n";
        }
        cases.push_back({k == 0 ? "small_content_differs" : "large_content_differs", table_of(wrong),
                         archive, output + "Error decoding stored file\nDone\n", FAILURE_DECODING,
                         Dirs{"out", "out\\bin"}, files,
                         k == 0 ? std::map<std::string, unsigned>{{"out\\bin\\run.sh", absent}}
                                : std::map<std::string, unsigned>{{"out\\bin\\run.sh", 0755},
                                                                  {"out\\big", absent}}});
    }

    // The archive cut at an entry boundary: only the count tells.
    const std::string cut = dir + entry(stored[0].name, stored[0].content) +
                            entry(stored[1].name, stored[1].content);
    cases.push_back({"fewer_entries_than_counted", good, cut,
                     "Creating directory: out\nCreating directory: out\\bin\n"
                     "Extracting: out\\bin\\run.sh\nExtracting: out\\big\n"
                     "Unexpected end of file encountered\nDone\n",
                     FAILURE_END_OF_FILE, Dirs{"out", "out\\bin"},
                     Files{{"out\\bin\\run.sh", "#!/bin/sh\n"}, {"out\\big", big}}});
    cases.push_back({"entry_beyond_the_count", table_of({rows[0]}), dir + entry(stored[0].name, stored[0].content) +
                     entry("out\\extra", "x"),
                     "Creating directory: out\nCreating directory: out\\bin\n"
                     "Extracting: out\\bin\\run.sh\nExtracting: out\\extra\n"
                     "Error entry not in entry table: out\\extra\nDone\n",
                     FAILURE_NOT_IN_TABLE, Dirs{"out", "out\\bin"},
                     Files{{"out\\bin\\run.sh", "#!/bin/sh\n"}}});
    // Set-id and sticky bits never reach the disk.
    cases.push_back({"mode_beyond_permission_bits",
                     table_of({{checksum("x"), 04755, qelpak::format::record_checksum("out\\a", 1)},
                               {checksum("y"), 01777, qelpak::format::record_checksum("out\\b", 1)}}),
                     dir + entry("out\\a", "x") + entry("out\\b", "y"),
                     "Creating directory: out\nExtracting: out\\a\nExtracting: out\\b\nDone\n",
                     FAILURE_NONE, Dirs{"out"}, Files{{"out\\a", "x"}, {"out\\b", "y"}},
                     {{"out\\a", 0755}, {"out\\b", 0777}}});
    // The empty directories are judged as entries are.
    cases.push_back({"unsafe_empty_directory", table_of({}, {"out\\..\\up"}), dir,
                     "Creating directory: out\nCreating directory: out\\..\\up\n"
                     "Error unsafe path: out\\..\\up\nDone\n",
                     FAILURE_UNSAFE_PATH, Dirs{"out"}, {}});
    cases.push_back({"empty_directory_outside", table_of({}, {"elsewhere"}), dir,
                     "Creating directory: out\nCreating directory: elsewhere\n"
                     "Error unsafe path: elsewhere\nDone\n",
                     FAILURE_UNSAFE_PATH, Dirs{"out"}, {}});

    // A version 2 table covers each entry's name and size: an entry that
    // does not match its row is announced and nothing is made for it; the
    // directory record is checked before the directory is made.
    const std::string made_first = "Creating directory: out\nCreating directory: out\\bin\n"
                                   "Extracting: out\\bin\\run.sh\n";
    const Files first{{"out\\bin\\run.sh", "#!/bin/sh\n"}};
    std::string renamed = archive;
    renamed[renamed.find("out\\big") + 4] ^= 1;  // one bit: out\cig
    cases.push_back({"name_differs_from_its_record", good, renamed,
                     made_first + "Extracting: out\\cig\nError entry does not match entry table: out\\cig\nDone\n",
                     FAILURE_DAMAGED_ENTRY, Dirs{"out", "out\\bin"}, first});
    std::string resized = archive;
    resized[resized.find("out\\empty") + 10] = 1;  // its size field, 0 made 1
    cases.push_back({"size_differs_from_its_record", good, resized,
                     made_first + "Extracting: out\\big\nExtracting: out\\empty\n"
                                  "Error entry does not match entry table: out\\empty\nDone\n",
                     FAILURE_DAMAGED_ENTRY, Dirs{"out", "out\\bin"},
                     Files{{"out\\bin\\run.sh", "#!/bin/sh\n"}, {"out\\big", big}}});
    cases.push_back({"directory_differs_from_its_record", good, "oUt" + archive.substr(3), damaged,
                     FAILURE_DAMAGED_TABLE, {}, {}});
    // The size is read before anything is made for the entry.
    cases.push_back({"size_field_cut_short", good, dir + entry(stored[0].name, stored[0].content) + bytes("out\\big\0\1\2"),
                     made_first + "Extracting: out\\big\nError reading file size\nDone\n",
                     FAILURE_READING_SIZE, Dirs{"out", "out\\bin"}, first});
    // A version 1 table is read as before: modes and contents, no names.
    const std::string v1 = table_of(rows, {"out\\share\\empty", "out\\bin\\none"}, TableFormat::version_1());
    cases.push_back({"version_1", v1, archive, cases[0].output, FAILURE_NONE, cases[0].directories, all,
                     cases[0].modes});
    cases.push_back({"version_1_names_not_covered", v1, renamed,
                     made_first + "Extracting: out\\cig\nExtracting: out\\empty\nExtracting: out\\keep\n"
                                  "Creating directory: out\\share\nCreating directory: out\\share\\empty\n"
                                  "Creating directory: out\\bin\\none\nDone\n",
                     FAILURE_NONE, cases[0].directories,
                     Files{{"out\\bin\\run.sh", "#!/bin/sh\n"}, {"out\\cig", big}, {"out\\empty", ""},
                           {"out\\keep", "k"}}});
    // Columns of a later qelpak behind the known ones are skipped, and
    // only a required one this reader does not know is refused.
    const TableFormat later{QELPAK_TABLE_VERSION, QELPAK_CREATE_COLUMNS | 0x80u, QELPAK_CREATE_REQUIRED, 14};
    cases.push_back({"unknown_optional_column", table_of(rows, {"out\\share\\empty", "out\\bin\\none"}, later),
                     archive, cases[0].output, FAILURE_NONE, cases[0].directories, all, cases[0].modes});
    cases.push_back({"unknown_optional_column_checked", table_of(rows, {}, later), renamed,
                     made_first + "Extracting: out\\cig\nError entry does not match entry table: out\\cig\nDone\n",
                     FAILURE_DAMAGED_ENTRY, Dirs{"out", "out\\bin"}, first});
    // Without a mode column a row is shorter, and every mode the host's.
    cases.push_back({"no_mode_column",
                     table_of(rows, {}, {QELPAK_TABLE_VERSION, QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_RECORD,
                                         QELPAK_CREATE_REQUIRED, 0}),
                     archive, extracted + "Done\n", FAILURE_NONE, Dirs{"out", "out\\bin"}, all,
                     {{"out\\bin\\run.sh", absent}, {"out\\big", absent}, {"out\\empty", absent}, {"out\\keep", absent}}});
    const std::vector<std::pair<const char *, TableFormat>> refused = {
        {"unknown_required_column", {QELPAK_TABLE_VERSION, QELPAK_CREATE_COLUMNS | 0x80u, QELPAK_CREATE_REQUIRED | 0x80u, 14}},
        {"required_column_not_present", {QELPAK_TABLE_VERSION, QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_MODE, QELPAK_CREATE_REQUIRED, 6}},
        {"row_shorter_than_its_columns", {QELPAK_TABLE_VERSION, QELPAK_CREATE_COLUMNS, QELPAK_CREATE_REQUIRED, 9}},
        {"no_content_checksum", {QELPAK_TABLE_VERSION, QELPAK_COLUMN_MODE | QELPAK_COLUMN_RECORD, QELPAK_COLUMN_RECORD, 10}},
        {"row_over_the_limit", {QELPAK_TABLE_VERSION, QELPAK_CREATE_COLUMNS, QELPAK_CREATE_REQUIRED, QELPAK_TABLE_MAX_ROW_LENGTH + 1}},
    };
    for (const auto &[label, format] : refused)
        cases.push_back({label, table_of(rows, {}, format), archive, damaged, FAILURE_DAMAGED_TABLE, {}, {}});

    // More rows than one block of the table reader holds: each refill
    // puts the archive's stream back where it was.
    {
        std::vector<Stored> many;
        for (int k = 0; k < 1300; ++k)
            many.push_back({"out\\f" + std::to_string(k), std::string(static_cast<std::size_t>(k % 7), 'c'),
                            static_cast<unsigned>(0600 + k % 8)});
        std::string body = dir;
        std::string output = "Creating directory: out\n";
        Files files;
        std::map<std::string, unsigned> modes;
        for (const Stored &e : many) {
            body += entry(e.name, e.content);
            output += "Extracting: " + e.name + "\n";
            files[e.name] = e.content;
            modes[e.name] = e.mode;
        }
        cases.push_back({"rows_over_several_blocks", table_of(rows_of(many)), body, output + "Done\n",
                         FAILURE_NONE, Dirs{"out"}, files, modes});
    }

    // A table that does not hold together stops the run before anything
    // is made.
    auto with = [&](std::size_t at, const std::string &replacement, bool reseal) {
        std::string t = good;
        t.replace(at, replacement.size(), replacement);
        return reseal ? resealed(t) : t;
    };
    const std::vector<std::pair<const char *, std::string>> broken = {
        {"bad_magic", with(0, "QELPAKTC", true)},
        {"bad_version", with(QELPAK_TABLE_VERSION_AT, size_field(3), true)},
        {"bad_checksum", with(good.size() - 1, std::string(1, static_cast<char>(good.back() ^ 1)), false)},
        {"flipped_row", with(QELPAK_TABLE_HEADER_SIZE, std::string(1, static_cast<char>(good[QELPAK_TABLE_HEADER_SIZE] ^ 1)), false)},
        {"length_past_data_offset", with(QELPAK_TABLE_LENGTH_AT, size_field(static_cast<unsigned>(good.size() + 1)), true)},
        {"length_too_short", with(QELPAK_TABLE_LENGTH_AT, size_field(20), true)},
        {"count_past_the_length", with(QELPAK_TABLE_ENTRIES_AT, size_field(1000), true)},
        {"huge_count", with(QELPAK_TABLE_ENTRIES_AT, size_field(0xFFFFFFFFu), true)},
        {"directories_miscounted", with(QELPAK_TABLE_DIRECTORIES_AT, size_field(3), true)},
        {"directory_without_zero_byte", with(good.size() - 5, "x", true)},
        {"cut_short", good.substr(0, good.size() - 1)},
        {"directory_name_too_long", table_of(rows, {"out\\" + std::string(300, 'd')})},
    };
    for (const auto &[label, table] : broken)
        cases.push_back({label, table, archive, damaged, FAILURE_DAMAGED_TABLE, {}, {}});
    cases.push_back({"offset_past_the_file", good, archive, damaged, FAILURE_DAMAGED_TABLE, {}, {}, {},
                     100000000});
    cases.push_back({"offset_inside_the_archive", good, archive, damaged, FAILURE_DAMAGED_TABLE, {},
                     {}, {}, static_cast<long>(image.size() + good.size() + 2)});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Walk_With_Table, testing::ValuesIn(table_cases()),
                         [](const auto &p) { return std::string(p.param.label); });

// Where a run tells its failures: with the walk's reports set as the
// stub's --quiet sets them, nothing goes to the messages' stream, each
// failure's fixed message goes to `failures`, and a reason line follows
// exactly the failures that a call of the host reported.
TEST(Walk_Reporting, ReasonsFollowTheHostsFailuresOnly)
{
    const std::string dir = bytes("out\0");
    struct Case {
        const char *label;
        std::string archive;
        World_Setup setup;
        std::string failures;
        std::string reasons;
    };
    const std::vector<Case> cases = {
        {"clean", dir + entry("out\\a", "x"), {}, "", ""},
        {"open", dir, {.open_fails = true}, "Error opening setup.sfx\n", "prog: setup.sfx: said no\n"},
        {"mkdir", dir + entry("out\\a", "x"), {.mkdir_fails = true}, "Error creating directory\n",
         "prog: out: said no\n"},
        {"create", dir + entry("out\\a", "x"), {.create_fails = {"out\\a"}},
         "Error creating file: out\\a\n", "prog: out\\a: said no\n"},
        {"write", dir + entry("out\\a", big), {.write_fails = {{"out\\a", 10}}},
         "Error writing file: out\\a\n", "prog: out\\a: said no\n"},
        {"read", dir + entry("out\\a", "x"), {.fail_read_after = image.size() + 2},
         "Error reading archive\n", "prog: setup.sfx: said no\n"},
        // The walk's own refusals and what the archive lacks: no reason.
        {"unsafe", dir + entry("out\\..\\a", "x"), {}, "Error unsafe path: out\\..\\a\n", ""},
        {"cut_short", dir + entry("out\\a", "xyz").substr(0, dir.size() + 8), {},
         "Error decoding stored file\n", ""},
        {"size_cut_short", dir + bytes("out\\a\0\1"), {}, "Error reading file size\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Fake_World fake(image + c.archive, c.setup);
        Capture failures;
        Capture reasons;
        ::Walk walk{};
        walk.reports.failures = failures.file();
        walk.reports.reasons = reasons.file();
        walk.reports.program = "prog";
        fake.world()->reason = [](World *) -> const char * { return "said no"; };
        extract(fake.world(), static_cast<dword>(image.size()), QELPAK_UNPATCHED_OFFSET, nullptr, &walk);
        EXPECT_EQ(failures.text(), c.failures);
        EXPECT_EQ(reasons.text(), c.reasons);
    }
}

// The entry the walk's setup_entry names keeps its stored name, after a
// clean run only.
TEST(Walk_Reporting, SetupEntryKeepsItsName)
{
    const std::string archive = bytes("out\0") + entry("out\\a", "x") + entry("out\\b", "y");
    for (const bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "clean" : "failing");
        Fake_World fake(image + archive, clean ? World_Setup{} : World_Setup{.create_fails = {"out\\b"}});
        Capture out;
        ::Walk walk{};
        walk.setup_entry = 2;
        extract(fake.world(), static_cast<dword>(image.size()), QELPAK_UNPATCHED_OFFSET, out.file(), &walk);
        EXPECT_EQ(std::string(walk.setup_name), clean ? "out\\b" : "");
    }
}

}  // namespace

// The walk's result, which verify quotes in its verdict: the kind it
// returned and the name the walk was at, that of the entry its failure
// message is about.
TEST(Walk_Result, NamesTheEntryTheRunStoppedAt)
{
    const std::string dir = bytes("out\0");
    struct Case {
        const char *label;
        std::string archive;
        World_Setup setup;
        int kind;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"clean", dir + entry("out\\a", "x"), {}, FAILURE_NONE, ""},
        {"unsafe", dir + entry("out\\a", "x") + entry("out\\..\\b", "y"), {}, FAILURE_UNSAFE_PATH, "out\\..\\b"},
        {"create", dir + entry("out\\a", "x"), {.create_fails = {"out\\a"}}, FAILURE_CREATING_FILE, "out\\a"},
        {"write", dir + entry("out\\a", big), {.write_fails = {{"out\\a", 10}}}, FAILURE_WRITING, "out\\a"},
        {"record_directory", dir + entry("out\\a", "x"), {.mkdir_fails = true}, FAILURE_CREATING_DIRECTORY, "out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Fake_World fake(image + c.archive, c.setup);
        ::Walk walk{};
        const int kind = extract(fake.world(), static_cast<dword>(image.size()), QELPAK_UNPATCHED_OFFSET, nullptr, &walk);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(walk.error.kind, c.kind);
        ASSERT_NE(walk.error.name, nullptr);
        if (c.kind != FAILURE_NONE) {
            EXPECT_EQ(std::string(walk.error.name), c.name);
        }
    }
}
