// A real software tree through the Windows stub under Wine: times on files
// and directories, a second name of a file, a symbolic link (a link where
// Wine makes one, otherwise a copy, said on standard error), a content that
// fails its check leaving nothing under its name, and --update into a tree
// that is there.  The files are laid out byte by byte behind the Windows
// stub, with the table's size, time and link columns and the directory
// section.
#include "format/archive.hpp"
#include "format/layout.h"
#include "loaders.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>

namespace qelpak::e2e {
namespace {

void put(std::string &out, std::uint64_t value, int bytes)
{
    for (int k = 0; k < bytes; ++k)
        out.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
}

struct Item {
    std::string name;
    std::string content;  // a link's target, a hard link's earlier name
    std::uint16_t mode = 0644;
    Entry_Time time{0, 0};
    std::uint32_t link = QELPAK_LINK_NONE;
    bool damaged = false;  // the row's checksum is not the content's
};

// A file as create makes it for Windows: the table of every column,
// requiring the link column (and so the lead byte) where a link is held.
std::string windows_file(const std::string &directory, const std::vector<Item> &items,
                         const std::vector<std::pair<std::string, Entry_Time>> &directory_times)
{
    bool links = false;
    for (const Item &item : items)
        links = links || item.link != QELPAK_LINK_NONE;
    const std::uint32_t columns = QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_MODE | QELPAK_COLUMN_RECORD |
                                  QELPAK_COLUMN_SIZE | QELPAK_COLUMN_TIME | (links ? QELPAK_COLUMN_LINK : 0);
    const std::uint32_t required =
        QELPAK_COLUMN_CONTENT | QELPAK_COLUMN_RECORD | (links ? QELPAK_COLUMN_LINK : 0);
    std::string rows;
    for (const Item &item : items) {
        put(rows, format::checksum_of(item.content) ^ (item.damaged ? 1u : 0u), 4);
        put(rows, item.mode, 2);
        put(rows, format::record_checksum(item.name, static_cast<std::uint32_t>(item.content.size())), 4);
        put(rows, item.content.size(), 8);
        put(rows, static_cast<std::uint64_t>(item.time.seconds), 8);
        put(rows, item.time.nanoseconds, 4);
        if (links)
            put(rows, item.link, 4);
    }
    std::string table = "QELPAKTB";
    put(table, QELPAK_TABLE_VERSION, 4);
    put(table, QELPAK_TABLE_HEADER_SIZE + rows.size() + 4, 4);
    put(table, items.size(), 4);
    put(table, 0, 4);
    put(table, 4 + 2 + 4 + 8 + 12 + (links ? 4 : 0), 4);
    put(table, columns, 4);
    put(table, required, 4);
    put(table, format::directory_checksum(directory), 4);
    table += rows;
    put(table, format::checksum_of(table), 4);
    std::string dirs;
    for (const auto &[name, time] : directory_times) {
        put(dirs, static_cast<std::uint64_t>(time.seconds), 8);
        put(dirs, time.nanoseconds, 4);
        dirs += name + '\0';
    }
    std::string section = "QELPAKDT";
    put(section, QELPAK_SECTION_VERSION, 4);
    put(section, QELPAK_SECTION_HEADER_SIZE + dirs.size() + 4, 4);
    put(section, 0, 4);
    put(section, directory_times.size(), 4);
    section += dirs;
    put(section, format::checksum_of(section), 4);

    std::string bytes = read_bytes(windows_stub_path());
    const std::size_t field = format::data_offset_field(bytes);
    const std::string gap = table + section;
    format::patch_extension_slot(bytes, field, QELPAK_EXTENSION_TABLE_AT, static_cast<std::uint32_t>(bytes.size()));
    format::patch_data_offset(bytes, static_cast<std::uint32_t>(bytes.size() + gap.size()));
    bytes += gap;
    if (links)
        bytes += '\0';
    bytes += directory + '\0';
    for (const Item &item : items) {
        bytes += item.name + '\0';
        put(bytes, item.content.size(), 4);
        bytes += item.content;
    }
    return bytes;
}

constexpr Entry_Time old_time{631249445, 123456789};   // 1990-01-02 03:04:05
constexpr Entry_Time new_time{1798192800, 500000000};  // 2026-12-25 10:00:00
constexpr Entry_Time moon_time{-14182940, 0};          // 1969-07-20 20:17:40

struct WineRun {
    Outcome outcome;
    std::string out;
    std::string err;
};

class WindowsTree : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (const std::string why = windows_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        // The walk of software trees says this where it takes a directory.
        if (read_bytes(windows_stub_path()).find("Updating directory") == std::string::npos)
            GTEST_SKIP() << "not landed yet: the Windows stub's walk reads no links or times";
        fs::create_directory(work);
    }

    WineRun run_file(const std::string &bytes, const std::vector<std::string> &args = {})
    {
        write_bytes(work / "sfx.exe", bytes, fs::perms(0755));
        WineRun result{run_wine(work / "sfx.exe", args, work), "", ""};
        fs::remove(work / "sfx.exe");
        std::string why;
        const std::string out = strip_crlf(result.outcome.out, why);
        EXPECT_EQ(why, "");
        result.out = after_banner(out, why).value_or(out);
        result.err = strip_crlf(result.outcome.err, why);
        EXPECT_TRUE(result.outcome.exited && !result.outcome.timed_out) << describe(result.outcome);
        return result;
    }

    TempDir root;
    const fs::path work = root / "work";
};

using Kind = Node::Kind;
const Node directory{Kind::directory, "", std::nullopt};

void expect_time(const fs::path &path, const Entry_Time &time)
{
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, time.seconds) << path;
    EXPECT_EQ(st.st_mtim.tv_nsec, time.nanoseconds / 100 * 100) << path;  // Windows' 100 ns
}

const std::string copies_note =
    "sfx.exe: symbolic links made as copies: this system allows no symbolic links here\n";

// The library tree: a second name of the library is its copy, the
// versioned link its copy too where Wine makes no link; every file and
// directory has its stored time once the run is done.
TEST_F(WindowsTree, ATreeWithLinksAndTimesComesOutWhole)
{
    const std::string library = "\x7f" "ELF library";
    const std::vector<Item> items = {
        {"app\\README", "hello\n", 0644, old_time},
        {"app\\lib\\libfoo.so.1.2.3", library, 0755, new_time},
        {"app\\lib\\libfoo.v1", "app\\lib\\libfoo.so.1.2.3", 0444, moon_time, 2},
        {"app\\lib\\libfoo.so", "libfoo.so.1.2.3", 0777, old_time, QELPAK_LINK_SYMBOLIC},
        {"app\\lib\\readme", "../README", 0777, moon_time, QELPAK_LINK_SYMBOLIC},
        {"app\\readme.txt", ".//README", 0777, new_time, QELPAK_LINK_SYMBOLIC},
    };
    const WineRun run = run_file(windows_file("app", items, {{"app", new_time}, {"app\\lib", moon_time}}));
    EXPECT_EQ(run.out, lines({"Creating directory: app", "Extracting: app\\README",
                              "Creating directory: app\\lib", "Extracting: app\\lib\\libfoo.so.1.2.3",
                              "Extracting: app\\lib\\libfoo.v1", "Extracting: app\\lib\\libfoo.so",
                              "Extracting: app\\lib\\readme", "Extracting: app\\readme.txt", "Done"}));
    EXPECT_EQ(run.outcome.status, 0) << run.err;
    const bool copied = !fs::is_symlink(work / "app" / "lib" / "libfoo.so");
    EXPECT_EQ(run.err, copied ? copies_note : "");

    Tree actual = snapshot(work);
    Tree expected = {{"app", directory},
                     {"app/README", {Kind::file, "hello\n", std::nullopt}},
                     {"app/lib", directory},
                     {"app/lib/libfoo.so.1.2.3", {Kind::file, library, std::nullopt}},
                     {"app/lib/libfoo.v1", {Kind::file, library, 0444}}};
    for (const std::string name : {"app/lib/libfoo.so", "app/lib/readme", "app/readme.txt"}) {
        EXPECT_EQ(fs::is_symlink(work / name), !copied) << name;
        actual.erase(name);
    }
    EXPECT_EQ(read_bytes(work / "app" / "lib" / "libfoo.so"), library);
    EXPECT_EQ(read_bytes(work / "app" / "lib" / "readme"), "hello\n");
    EXPECT_EQ(read_bytes(work / "app" / "readme.txt"), "hello\n");
    const std::string differences = compare_trees(expected, actual);
    EXPECT_TRUE(differences.empty()) << differences;
    EXPECT_EQ(fs::hard_link_count(work / "app" / "lib" / "libfoo.v1"), 1u);

    expect_time(work / "app" / "README", old_time);
    expect_time(work / "app" / "lib" / "libfoo.so.1.2.3", new_time);
    expect_time(work / "app" / "lib" / "libfoo.v1", moon_time);
    if (copied) {
        expect_time(work / "app" / "lib" / "libfoo.so", old_time);
        expect_time(work / "app" / "readme.txt", new_time);
    }
    expect_time(work / "app", new_time);
    expect_time(work / "app" / "lib", moon_time);
}

// A content that fails its check leaves nothing under its name, and no
// temporary behind: the entries before it are whole.
TEST_F(WindowsTree, ADamagedContentLeavesNothingUnderItsName)
{
    const WineRun run = run_file(windows_file("app",
                                              {{"app\\a.txt", "whole", 0644, old_time},
                                               {"app\\sub\\b.txt", "damaged", 0644, new_time, QELPAK_LINK_NONE, true},
                                               {"app\\sub\\c.txt", "never", 0644, new_time}},
                                              {}));
    EXPECT_EQ(run.out, lines({"Creating directory: app", "Extracting: app\\a.txt", "Creating directory: app\\sub",
                              "Extracting: app\\sub\\b.txt", "Error decoding stored file", "Done"}));
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_NE(run.err.find("app\\sub\\b.txt"), std::string::npos) << run.err;
    const Tree expected = {{"app", directory},
                           {"app/a.txt", {Kind::file, "whole", std::nullopt}},
                           {"app/sub", directory}};
    const std::string differences = compare_trees(expected, snapshot(work));
    EXPECT_TRUE(differences.empty()) << differences;
}

// --update into a tree that is there: the files the archive holds are
// replaced, the others kept; a content that fails its check leaves the old
// bytes of the file it would replace.  Without --update the directory is
// not taken.
TEST_F(WindowsTree, UpdateReplacesWhatItHoldsAndKeepsTheRest)
{
    write_bytes(work / "help.exe", read_bytes(windows_stub_path()), fs::perms(0755));
    const Outcome help = run_wine(work / "help.exe", {"--help"}, work);
    fs::remove(work / "help.exe");
    if (help.out.find("--update") == std::string::npos)
        GTEST_SKIP() << "this Windows stub takes no --update";

    fs::create_directories(work / "app" / "sub");
    write_bytes(work / "app" / "a.txt", "old a");
    write_bytes(work / "app" / "mine.txt", "mine");
    write_bytes(work / "app" / "sub" / "c.txt", "old c");

    const WineRun refused = run_file(windows_file("app", {{"app\\a.txt", "new a", 0644, new_time}}, {}));
    EXPECT_EQ(refused.out, lines({"Creating directory: app", "Error creating directory"}));
    EXPECT_EQ(refused.outcome.status, 1);

    const WineRun updated = run_file(windows_file("app",
                                                  {{"app\\a.txt", "new a", 0644, new_time},
                                                   {"app\\sub\\b.txt", "new b", 0644, old_time}},
                                                  {{"app\\sub", moon_time}}),
                                     {"--update"});
    EXPECT_EQ(updated.out, lines({"Updating directory: app", "Extracting: app\\a.txt",
                                  "Extracting: app\\sub\\b.txt", "Done"}));
    EXPECT_EQ(updated.outcome.status, 0) << updated.err;
    expect_time(work / "app" / "a.txt", new_time);
    expect_time(work / "app" / "sub", moon_time);

    const WineRun damaged = run_file(
        windows_file("app", {{"app\\sub\\c.txt", "damaged", 0644, new_time, QELPAK_LINK_NONE, true}}, {}),
        {"--update"});
    EXPECT_EQ(damaged.out, lines({"Updating directory: app", "Extracting: app\\sub\\c.txt",
                                  "Error decoding stored file", "Done"}));
    EXPECT_EQ(damaged.outcome.status, 1);
    EXPECT_NE(damaged.err.find("app\\sub\\c.txt"), std::string::npos) << damaged.err;

    const Tree expected = {{"app", directory},
                           {"app/a.txt", {Kind::file, "new a", std::nullopt}},
                           {"app/mine.txt", {Kind::file, "mine", std::nullopt}},
                           {"app/sub", directory},
                           {"app/sub/b.txt", {Kind::file, "new b", std::nullopt}},
                           {"app/sub/c.txt", {Kind::file, "old c", std::nullopt}}};
    const std::string differences = compare_trees(expected, snapshot(work));
    EXPECT_TRUE(differences.empty()) << differences;
}

}  // namespace
}  // namespace qelpak::e2e
