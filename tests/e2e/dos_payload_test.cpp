// A real payload run by the DOS stub under DOSBox: entries in subfolders,
// empty directories, a read-only file, and the entry table that checks
// every content and the number of entries; a table with times and its
// directory section.
//
// The file is put together here the way qelpak lays it out: the DOS stub
// with its data_offset and table slot patched, the entry table in the gap
// behind the stub's image, then the archive.  It is run as C:\WORK\T.EXE
// from a batch file; stdout is compared byte for byte, CR LF and all, and
// the tree on the host disk file by file.
#include "case_table.hpp"
#include "loaders.hpp"
#include "format/archive.hpp"
#include "format/layout.h"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace qelpak::e2e {
namespace {

using Item = StoredFile;

struct Payload {
    std::string directory;
    std::vector<Item> entries;
    std::vector<std::string> empty_directories;
};

// 8.3 names in every component, as DOS keeps them.
Payload sample()
{
    std::string table_data;
    for (int k = 0; k < 3000; ++k)
        table_data += static_cast<char>('A' + k * 7 % 26);
    return {"APP",
            {{"APP\\README.TXT", "read me\n", 0644},
             {"APP\\BIN\\RUN.COM", std::string("\x90\xCD\x20\x00\xFF", 5), 0755},
             {"APP\\DATA\\SUB\\TABLE.DAT", table_data, 0444},
             {"APP\\DATA\\NOTE.TXT", "", QELPAK_MODE_ABSENT}},
            {"APP\\LOGS", "APP\\DATA\\CACHE\\TMP"}};
}

TableFileBytes make_file(const Payload &payload)
{
    return table_file(dos_stub_path(), payload.directory, payload.entries, payload.empty_directories);
}

struct DosRun {
    std::string out;     // T.EXE's stdout as DOS wrote it
    std::string status;  // "0" or "1", CR LF
    Tree tree;           // what the run left in C:\WORK, T.EXE and its records aside
};

DosRun run_in_dos(const std::string &file)
{
    TempDir root;
    const fs::path work = root / "WORK";
    fs::create_directory(work);
    write_bytes(work / "T.EXE", file);
    const Outcome dosbox = run_dosbox(root.path(), "CD WORK\n" + run_and_record("T.EXE"));
    EXPECT_TRUE(dosbox.exited && !dosbox.timed_out && dosbox.status == 0)
        << "DOSBox: " << describe(dosbox) << "\n" << dosbox.err;
    DosRun result;
    if (fs::exists(work / "STATUS.TXT"))
        result.status = read_bytes(work / "STATUS.TXT");
    if (fs::exists(work / "OUT.TXT"))
        result.out = read_bytes(work / "OUT.TXT");
    result.tree = snapshot(work);
    for (const char *own : {"T.EXE", "OUT.TXT", "STATUS.TXT"})
        result.tree.erase(own);
    return result;
}

// The whole of what DOS shows: the banner, then `messages`.
std::string dos_output(const std::vector<std::string> &messages)
{
    return crlf(lines({"QELPAK file extraction utility", "Copyright (c) 2026 the QELPAK developers"}) +
                lines(messages));
}

Node dir() { return {Node::Kind::directory, "", std::nullopt}; }
Node file(std::string content) { return {Node::Kind::file, std::move(content), std::nullopt}; }

// The tree sample() makes, in full.
Tree sample_tree(const Payload &payload)
{
    return {{"APP", dir()},
            {"APP/README.TXT", file("read me\n")},
            {"APP/BIN", dir()},
            {"APP/BIN/RUN.COM", file(payload.entries[1].content)},
            {"APP/DATA", dir()},
            {"APP/DATA/SUB", dir()},
            {"APP/DATA/SUB/TABLE.DAT", file(payload.entries[2].content)},
            {"APP/DATA/NOTE.TXT", file("")},
            {"APP/LOGS", dir()},
            {"APP/DATA/CACHE", dir()},
            {"APP/DATA/CACHE/TMP", dir()}};
}

class DosPayload : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (const std::string why = dos_unavailable(); !why.empty())
            GTEST_SKIP() << why;
    }
};

TEST_F(DosPayload, SubfoldersEmptyDirectoriesAndModesExtractExactly)
{
    const Payload payload = sample();
    const DosRun run = run_in_dos(make_file(payload).bytes);

    EXPECT_EQ(run.out, dos_output({"Creating directory: APP", "Extracting: APP\\README.TXT",
                                   "Creating directory: APP\\BIN", "Extracting: APP\\BIN\\RUN.COM",
                                   "Creating directory: APP\\DATA",
                                   "Creating directory: APP\\DATA\\SUB",
                                   "Extracting: APP\\DATA\\SUB\\TABLE.DAT",
                                   "Extracting: APP\\DATA\\NOTE.TXT", "Creating directory: APP\\LOGS",
                                   "Creating directory: APP\\DATA\\CACHE",
                                   "Creating directory: APP\\DATA\\CACHE\\TMP", "Done"}));
    EXPECT_EQ(run.status, "0\r\n");
    // TABLE.DAT is made read-only for DOS; DOSBox accepts that and leaves
    // the host's file as it was, so its mode is not compared.
    const std::string differences = compare_trees(sample_tree(payload), run.tree);
    EXPECT_TRUE(differences.empty()) << differences;
}

// A damaged file stops at the fault, says which, and keeps what was made
// before it.
struct Damage {
    std::string name;
    std::function<void(TableFileBytes &)> apply;
    std::vector<std::string> messages;
    // What TABLE.DAT holds after the run, with the entries before it
    // (empty: it is not there, its content having failed its check);
    // nullopt where nothing is made at all.
    std::optional<std::string> table_dat;
};

TEST_F(DosPayload, DamageIsFoundAndReported)
{
    const Payload payload = sample();
    const std::vector<std::string> before_table = {
        "Creating directory: APP", "Extracting: APP\\README.TXT", "Creating directory: APP\\BIN",
        "Extracting: APP\\BIN\\RUN.COM", "Creating directory: APP\\DATA",
        "Creating directory: APP\\DATA\\SUB", "Extracting: APP\\DATA\\SUB\\TABLE.DAT"};
    auto then = [&](std::vector<std::string> more) {
        std::vector<std::string> all = before_table;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::vector<Damage> cases = {
        // A content that fails its check is removed, not left under its name.
        {"a flipped content byte",
         [](TableFileBytes &m) { m.bytes[m.entry_ends[2] - 100] ^= 0x01; },
         then({"Error decoding stored file", "Done"}),
         ""},
        {"a cut behind the third entry",
         [](TableFileBytes &m) { m.bytes.resize(m.entry_ends[2]); },
         then({"Unexpected end of file encountered", "Done"}),
         payload.entries[2].content},
        {"a flipped byte in the table's directory names",
         [](TableFileBytes &m) { m.bytes[m.archive_at - 8] ^= 0x20; },
         {"Error damaged entry table"},
         std::nullopt},
        {"a table without its magic",
         [](TableFileBytes &m) { m.bytes[m.table_at] ^= 0x01; },
         {"Error damaged entry table"},
         std::nullopt},
    };
    for (const Damage &damage : cases) {
        SCOPED_TRACE(damage.name);
        TableFileBytes made = make_file(payload);
        damage.apply(made);
        const DosRun run = run_in_dos(made.bytes);
        EXPECT_EQ(run.out, dos_output(damage.messages));
        EXPECT_EQ(run.status, "1\r\n");

        Tree expected;
        if (damage.table_dat)
            expected = {{"APP", dir()},
                        {"APP/README.TXT", file("read me\n")},
                        {"APP/BIN", dir()},
                        {"APP/BIN/RUN.COM", file(payload.entries[1].content)},
                        {"APP/DATA", dir()},
                        {"APP/DATA/SUB", dir()}};
        if (damage.table_dat && !damage.table_dat->empty())
            expected.emplace("APP/DATA/SUB/TABLE.DAT", file(*damage.table_dat));
        const std::string differences = compare_trees(expected, run.tree);
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

// One entry more than the table counts: it is refused before it is made.
TEST_F(DosPayload, EntryBeyondTheTableIsRefused)
{
    Payload counted = sample();
    counted.entries.pop_back();
    TableFileBytes made = make_file(counted);
    const std::string extra = format::encode_name("APP\\EXTRA.TXT") + std::string("\x01\0\0\0X", 5);
    made.bytes += extra;
    const DosRun run = run_in_dos(made.bytes);
    EXPECT_EQ(run.out,
              dos_output({"Creating directory: APP", "Extracting: APP\\README.TXT",
                          "Creating directory: APP\\BIN", "Extracting: APP\\BIN\\RUN.COM",
                          "Creating directory: APP\\DATA", "Creating directory: APP\\DATA\\SUB",
                          "Extracting: APP\\DATA\\SUB\\TABLE.DAT", "Extracting: APP\\EXTRA.TXT",
                          "Error entry not in entry table: APP\\EXTRA.TXT", "Done"}));
    EXPECT_EQ(run.status, "1\r\n");
    EXPECT_FALSE(run.tree.contains("APP/EXTRA.TXT"));
    EXPECT_TRUE(run.tree.contains("APP/DATA/SUB/TABLE.DAT"));
    EXPECT_FALSE(run.tree.contains("APP/LOGS"));
}

// A table with each file's size and time and the directory section
// behind it, laid out as create lays out a file of times (no lead byte:
// the table requires neither).  Times before 1980 and after 2107 are
// among them, which DOS keeps as its first and last.
struct Timed {
    long long seconds;
    std::uint32_t nanoseconds;
};

std::string little(std::uint64_t value, int bytes)
{
    std::string out;
    for (int k = 0; k < bytes; ++k)
        out += static_cast<char>(value >> (8 * k) & 0xFF);
    return out;
}

std::string sealed(const std::string &bytes) { return bytes + little(format::checksum_of(bytes), 4); }

struct TimedFile {
    std::vector<Timed> times = {{951827697, 500000000}, {-86400, 0}, {7258118400, 999999999}, {0, 0}};
    std::vector<std::pair<Timed, std::string>> directories = {
        {{1798236600, 0}, "APP"}, {{315532800, 0}, "APP\\BIN"}, {{1, 2}, "APP\\LOGS"}};
    std::uint32_t flags = 0;
    // Bytes changed once the file is laid out: at the table, at the section.
    std::function<void(std::string &table, std::string &section)> damage;
};

std::string make_timed_file(const Payload &payload, const TimedFile &timed)
{
    const std::uint32_t columns = QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_MODE | QELPAK_COLUMN_RECORD |
                                  QELPAK_COLUMN_SIZE | QELPAK_COLUMN_TIME;
    std::string rows, archive = format::encode_name(payload.directory);
    for (std::size_t k = 0; k < payload.entries.size(); ++k) {
        const Item &item = payload.entries[k];
        const auto size = static_cast<std::uint32_t>(item.content.size());
        rows += little(format::checksum_of(item.content), 4) + little(item.mode, 2) +
                little(format::record_checksum(item.name, size), 4) + little(size, 8) +
                little(static_cast<std::uint64_t>(timed.times[k].seconds), 8) + little(timed.times[k].nanoseconds, 4);
        archive += entry(item.name, item.content);
    }
    for (const std::string &name : payload.empty_directories)
        rows += name + '\0';
    std::string table = sealed("QELPAKTB" + little(QELPAK_TABLE_VERSION, 4) +
                               little(QELPAK_TABLE_HEADER_SIZE + rows.size() + 4, 4) +
                               little(payload.entries.size(), 4) + little(payload.empty_directories.size(), 4) +
                               little(30, 4) + little(columns, 4) + little(QELPAK_CREATE_REQUIRED, 4) +
                               little(format::checksum_of(payload.directory + '\0'), 4) + rows);
    std::string directories;
    for (const auto &[time, name] : timed.directories)
        directories += little(static_cast<std::uint64_t>(time.seconds), 8) + little(time.nanoseconds, 4) + name + '\0';
    std::string section = sealed("QELPAKDT" + little(QELPAK_SECTION_VERSION, 4) +
                                 little(QELPAK_SECTION_HEADER_SIZE + directories.size() + 4, 4) +
                                 little(timed.flags, 4) + little(timed.directories.size(), 4) + directories);
    if (timed.damage)
        timed.damage(table, section);
    std::string file = read_bytes(dos_stub_path());
    const std::size_t field = format::data_offset_field(file);
    format::patch_extension_slot(file, field, QELPAK_EXTENSION_TABLE_AT, static_cast<std::uint32_t>(file.size()));
    format::patch_data_offset(file, static_cast<std::uint32_t>(file.size() + table.size() + section.size()));
    return file + table + section + archive;
}

// DOSBox 0.74-3 accepts a file's time (5701h) and keeps none, on a host
// folder as on a disk image, so what shows here is that the DOS stub
// reads the time column and the section, sets each time without a
// failure and extracts as without them; the times DOS is given are the
// unit tests' (dos_stdio_test).  A table or section that does not hold
// together is refused before anything is made.
TEST_F(DosPayload, TimedTableExtractsAndItsDamageIsRefused)
{
    const Payload payload = sample();
    struct Case {
        std::string name;
        TimedFile timed;
        bool refused;
    };
    auto with = [](std::function<void(TimedFile &)> change) {
        TimedFile timed;
        change(timed);
        return timed;
    };
    const std::vector<Case> cases = {
        {"times and directory times", {}, false},
        {"nanoseconds of 10^9 in a row",
         with([](TimedFile &t) { t.times[1].nanoseconds = QELPAK_NANOSECONDS; }), true},
        {"a flipped byte in the section",
         with([](TimedFile &t) {
             t.damage = [](std::string &, std::string &section) { section[QELPAK_SECTION_HEADER_SIZE + 2] ^= 0x01; };
         }),
         true},
        {"no section behind the table",
         with([](TimedFile &t) { t.damage = [](std::string &, std::string &section) { section.clear(); }; }),
         true},
        {"a run flag no reader knows", with([](TimedFile &t) { t.flags = 0x80000000u; }), true},
        {"nanoseconds of 10^9 in the section",
         with([](TimedFile &t) { t.directories[2].first.nanoseconds = QELPAK_NANOSECONDS; }), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DosRun run = run_in_dos(make_timed_file(payload, c.timed));
        if (c.refused) {
            EXPECT_EQ(run.out, dos_output({"Error damaged entry table"}));
            EXPECT_EQ(run.status, "1\r\n");
            EXPECT_EQ(compare_trees({}, run.tree), "");
            continue;
        }
        EXPECT_EQ(run.status, "0\r\n");
        EXPECT_EQ(run.out.substr(run.out.size() - 6), "Done\r\n");
        const std::string differences = compare_trees(sample_tree(payload), run.tree);
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

// The room is counted before anything is made: on a drive DOSBox says
// has 1 MB free (MOUNT -freesize), a file of 2 MB is refused with what it
// needs and what is free, and makes nothing; one that fits extracts.
TEST_F(DosPayload, TooLittleRoomIsRefusedBeforeAnythingIsMade)
{
    if (!walk_makes_trees)
        GTEST_SKIP() << "the walk counts the room with the software trees";
    struct Case {
        std::size_t size;
        bool fits;
    };
    for (const Case c : {Case{2u << 20, false}, Case{300u << 10, true}}) {
        SCOPED_TRACE(c.size);
        const Payload payload{"APP", {{"APP\\A.TXT", "a\n", 0644}, {"APP\\BIG.DAT", std::string(c.size, 'x'), 0644}}, {}};
        TempDir root;
        fs::create_directory(root / "WORK");
        fs::create_directory(root / "SMALL");
        // The table with the size column, which the count needs.
        TimedFile sized;
        sized.times = {{1798236600, 0}, {1798236600, 0}};
        sized.directories = {{{1798236600, 0}, "APP"}};
        write_bytes(root / "WORK" / "T.EXE", make_timed_file(payload, sized));
        const std::string batch = "@ECHO OFF\nMOUNT D " + (root / "SMALL").string() +
                                  " -freesize 1 > NUL\nD:\nC:\\WORK\\T.EXE > C:\\WORK\\OUT.TXT\n"
                                  "IF ERRORLEVEL 1 GOTO FAILED\nECHO 0 > C:\\WORK\\STATUS.TXT\nGOTO END\n"
                                  ":FAILED\nECHO 1 > C:\\WORK\\STATUS.TXT\n:END\nC:\n";
        const Outcome dosbox = run_dosbox(root.path(), batch);
        ASSERT_TRUE(dosbox.exited && !dosbox.timed_out && dosbox.status == 0) << describe(dosbox);
        const std::string out = read_bytes(root / "WORK" / "OUT.TXT");
        const Tree made = snapshot(root / "SMALL");
        if (c.fits) {
            EXPECT_EQ(out, dos_output({"Creating directory: APP", "Extracting: APP\\A.TXT",
                                       "Extracting: APP\\BIG.DAT", "Done"}));
            EXPECT_EQ(read_bytes(root / "WORK" / "STATUS.TXT"), "0\r\n");
            EXPECT_EQ(made.size(), 3u);
            continue;
        }
        // What is needed is the content in whole clusters, at least its
        // size; what is free, below 1 MB, is DOSBox's.
        const std::string prefix = dos_output({}) + "Error not enough space: ";
        ASSERT_EQ(out.substr(0, prefix.size()), prefix) << out;
        std::size_t needed = 0, free = 0;
        const std::string rest = out.substr(prefix.size());
        ASSERT_EQ(std::sscanf(rest.c_str(), "%zu bytes needed, %zu free\r\n", &needed, &free), 2) << rest;
        EXPECT_EQ(rest, std::to_string(needed) + " bytes needed, " + std::to_string(free) + " free\r\n");
        EXPECT_GE(needed, c.size + 2);
        EXPECT_LT(needed, c.size + (128u << 10));
        EXPECT_LE(free, 1u << 20);
        EXPECT_EQ(read_bytes(root / "WORK" / "STATUS.TXT"), "1\r\n");
        EXPECT_EQ(compare_trees({}, made), "");
    }
}

// "/L" lists the stored names and sizes, "/?" shows the usage; anything
// else shows it too, with status 2.  None of them makes anything.
TEST_F(DosPayload, SwitchesListAndShowUsage)
{
    struct Switch {
        std::string typed;
        std::string out;
        std::string status;
    };
    const std::string usage = crlf("Usage: SETUP [/L]\n  /L  list the stored files, extract nothing\n");
    const std::vector<Switch> switches = {
        {"/L",
         crlf("APP\n"
              "         8  APP\\README.TXT\n"
              "         5  APP\\BIN\\RUN.COM\n"
              "      3000  APP\\DATA\\SUB\\TABLE.DAT\n"
              "         0  APP\\DATA\\NOTE.TXT\n"
              "4 files, 3013 bytes\n"),
         "0"},
        {"/l  ", "", "0"},  // the same listing, compared below
        {"/?", usage, "0"},
        {"/X", usage, "2"},
        {"/L MORE", usage, "2"},
    };
    TempDir root;
    const fs::path work = root / "WORK";
    fs::create_directory(work);
    write_bytes(work / "T.EXE", make_file(sample()).bytes);
    std::string batch = "@ECHO OFF\nCD WORK\n";
    for (std::size_t k = 0; k < switches.size(); ++k) {
        const std::string n = std::to_string(k);
        batch += "T.EXE " + switches[k].typed + " > OUT" + n + ".TXT\n" + "IF ERRORLEVEL 2 GOTO TWO" + n +
                 "\nIF ERRORLEVEL 1 GOTO ONE" + n + "\nECHO 0 > ST" + n + ".TXT\nGOTO END" + n + "\n:TWO" +
                 n + "\nECHO 2 > ST" + n + ".TXT\nGOTO END" + n + "\n:ONE" + n + "\nECHO 1 > ST" + n +
                 ".TXT\n:END" + n + "\n";
    }
    const Outcome dosbox = run_dosbox(root.path(), batch);
    ASSERT_TRUE(dosbox.exited && !dosbox.timed_out && dosbox.status == 0) << describe(dosbox);
    Tree tree = snapshot(work);
    for (std::size_t k = 0; k < switches.size(); ++k) {
        SCOPED_TRACE(switches[k].typed);
        const std::string n = std::to_string(k);
        const std::string out = tree["OUT" + n + ".TXT"].content;
        EXPECT_EQ(out, switches[k].out.empty() ? switches[0].out : switches[k].out);
        std::string status = tree["ST" + n + ".TXT"].content;
        status = status.substr(0, status.find_first_of(" \r\n"));
        EXPECT_EQ(status, switches[k].status);
        tree.erase("OUT" + n + ".TXT");
        tree.erase("ST" + n + ".TXT");
    }
    tree.erase("T.EXE");
    EXPECT_EQ(compare_trees({}, tree), "") << "a switch made something";
}

// "/L" reads the entry table as the run does: a file the run stops short
// on is no clean listing, however cleanly its archive ends.
TEST_F(DosPayload, ListingFailsWhereTheRunWould)
{
    struct Listed {
        std::string name;
        std::function<void(TableFileBytes &)> apply;
        std::string out;
    };
    const std::string first_three = "APP\n"
                                    "         8  APP\\README.TXT\n"
                                    "         5  APP\\BIN\\RUN.COM\n"
                                    "      3000  APP\\DATA\\SUB\\TABLE.DAT\n";
    const std::vector<Listed> files = {
        {"a cut behind the third entry", [](TableFileBytes &m) { m.bytes.resize(m.entry_ends[2]); },
         first_three + "Unexpected end of file encountered\n"},
        {"a flipped bit in a name",
         [](TableFileBytes &m) { m.bytes[m.archive_at + 4 + 13] ^= 0x01; },  // README.TXT to README.TXU
         "APP\nError entry does not match entry table: APP\\README.TXU\n"},
        {"a table without its magic", [](TableFileBytes &m) { m.bytes[m.table_at] ^= 0x01; },
         "Error damaged entry table\n"},
    };
    TempDir root;
    const fs::path work = root / "WORK";
    fs::create_directory(work);
    std::string batch = "@ECHO OFF\nCD WORK\n";
    for (std::size_t k = 0; k < files.size(); ++k) {
        TableFileBytes made = make_file(sample());
        files[k].apply(made);
        const std::string n = std::to_string(k);
        write_bytes(work / ("T" + n + ".EXE"), made.bytes);
        batch += "T" + n + ".EXE /L > OUT" + n + ".TXT\nIF ERRORLEVEL 1 GOTO ONE" + n + "\nECHO 0 > ST" + n +
                 ".TXT\nGOTO END" + n + "\n:ONE" + n + "\nECHO 1 > ST" + n + ".TXT\n:END" + n + "\n";
    }
    const Outcome dosbox = run_dosbox(root.path(), batch);
    ASSERT_TRUE(dosbox.exited && !dosbox.timed_out && dosbox.status == 0) << describe(dosbox);
    Tree tree = snapshot(work);
    for (std::size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(files[k].name);
        const std::string n = std::to_string(k);
        EXPECT_EQ(tree["OUT" + n + ".TXT"].content, crlf(files[k].out));
        std::string status = tree["ST" + n + ".TXT"].content;
        EXPECT_EQ(status.substr(0, status.find_first_of(" \r\n")), "1");
    }
}

}  // namespace
}  // namespace qelpak::e2e
