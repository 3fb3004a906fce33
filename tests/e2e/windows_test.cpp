// What only the Windows stub has, run under Wine: the names Windows refuses
// or reads as other names, UTF-8 names, the read-only attribute, a
// directory swapped for a symbolic link while the stub works, and the
// receiver's options.
#include "format/archive.hpp"
#include "format/layout.h"
#include "support.hpp"
#include "tool_support.hpp"
#include "loaders.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace qelpak::e2e {
namespace {

// A run's standard output and error with CR LF read as "\n", each checked
// to have had its CR.
struct WineRun {
    Outcome outcome;
    std::string out;
    std::string err;
};

WineRun run_sfx(const fs::path &file, const std::vector<std::string> &args, const fs::path &cwd,
            std::function<void(pid_t)> while_running = {})
{
    WineRun result{run_wine(file, args, cwd, std::move(while_running)), "", ""};
    std::string why;
    result.out = strip_crlf(result.outcome.out, why);
    EXPECT_EQ(why, "") << "standard output";
    result.err = strip_crlf(result.outcome.err, why);
    EXPECT_EQ(why, "") << "standard error";
    EXPECT_TRUE(result.outcome.exited && !result.outcome.timed_out) << describe(result.outcome);
    return result;
}

std::string messages_of(const WineRun &run)
{
    std::string why;
    const auto messages = after_banner(run.out, why);
    EXPECT_TRUE(messages) << why;
    return messages.value_or("");
}

class WindowsStub : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (const std::string why = windows_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        fs::create_directory(work);
    }
    TempDir root;
    const fs::path work = root / "work";
};

// Each name is one Windows would read as another file, a device or a
// stream, or cannot take at all: refused as unsafe by the walk, before the
// host is asked, which ends the run as any unsafe name does.
struct UnsafeName {
    const char *label;
    std::string name;
    std::string shown = "";  // how the run prints it, when not as it is
};

void PrintTo(const UnsafeName &name, std::ostream *out) { *out << name.label; }

class WindowsUnsafeName : public ::testing::TestWithParam<UnsafeName> {};

TEST_P(WindowsUnsafeName, IsRefusedAndNothingIsWritten)
{
    if (const std::string why = windows_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir root;
    const std::string &name = GetParam().name;
    make_sfx_file(root / "sfx.exe",
                  archive_of("demo", {{"demo\\before.txt", "kept"}, {name, "hostile"}}), 0,
                  windows_stub_path());

    const WineRun run = run_sfx(root / "sfx.exe", {}, root.path());
    const std::string shown = GetParam().shown.empty() ? name : GetParam().shown;
    EXPECT_EQ(messages_of(run), lines({"Creating directory: demo", "Extracting: demo\\before.txt",
                                       "Extracting: " + shown, "Error unsafe path: " + shown,
                                       "Done"}));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.outcome.status, 1);
    Tree actual = snapshot(root.path());
    actual.erase("sfx.exe");
    const Tree expected = {{"demo", {Node::Kind::directory, "", std::nullopt}},
                           {"demo/before.txt", {Node::Kind::file, "kept", std::nullopt}}};
    const std::string differences = compare_trees(expected, actual);
    EXPECT_TRUE(differences.empty()) << differences;
}

INSTANTIATE_TEST_SUITE_P(
    Names, WindowsUnsafeName,
    ::testing::Values(UnsafeName{"less_than", "demo\\a<b"}, UnsafeName{"greater_than", "demo\\a>b"},
                      UnsafeName{"quote", "demo\\a\"b"}, UnsafeName{"bar", "demo\\a|b"},
                      UnsafeName{"question_mark", "demo\\a?"}, UnsafeName{"star", "demo\\*.txt"},
                      UnsafeName{"stream", "demo\\a.txt:hidden"},
                      UnsafeName{"stream_of_the_directory", "demo\\sub:$DATA\\x"},
                      UnsafeName{"trailing_dot", "demo\\a."},
                      UnsafeName{"trailing_space", "demo\\a "},
                      UnsafeName{"trailing_dot_on_a_directory", "demo\\sub.\\x"},
                      UnsafeName{"con", "demo\\CON"}, UnsafeName{"nul_with_extension", "demo\\nul.txt"},
                      UnsafeName{"com1", "demo\\sub\\COM1"}, UnsafeName{"conin", "demo\\CONIN$"},
                      UnsafeName{"com0", "demo\\com0"}, UnsafeName{"lpt0_with_extension", "demo\\LPT0.txt"},
                      UnsafeName{"lpt_superscript", "demo\\LPT\xc2\xb9"},
                      UnsafeName{"invalid_utf8", "demo\\caf\xe9", "demo\\caf?"},
                      UnsafeName{"surrogate_in_utf8", "demo\\\xed\xa0\x80", "demo\\???"}),
    [](const ::testing::TestParamInfo<UnsafeName> &param) { return std::string(param.param.label); });

// The directory record itself: a device or a reserved name is no new
// directory, and nothing at all is made.
TEST_F(WindowsStub, ADeviceOrReservedDirectoryRecordIsRefused)
{
    for (const std::string record : {"NUL", "aux.txt", "a:b", "demo."}) {
        SCOPED_TRACE(record);
        make_sfx_file(work / "sfx.exe", archive_of(record, {{record + "\\a.txt", "x"}}), 0,
                      windows_stub_path());
        const WineRun run = run_sfx(work / "sfx.exe", {}, work);
        EXPECT_EQ(messages_of(run),
                  lines({"Creating directory: " + record, "Error unsafe path: " + record}));
        EXPECT_EQ(run.outcome.status, 1);
        Tree actual = snapshot(work);
        actual.erase("sfx.exe");
        EXPECT_TRUE(actual.empty()) << compare_trees({}, actual);
    }
}

// Names reach Windows as UTF-16 from their UTF-8 and come back to Linux
// (through Wine) as the same bytes; the messages print them as stored.
TEST_F(WindowsStub, UnicodeNamesAreExtractedUnderTheirOwnNames)
{
    const std::string dir = "d\xc3\xa9j\xc3\xa0";                                  // déjà
    const std::string file = "\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9t\xc3\xa9.txt";     // 日本 été.txt
    const std::string emoji = "\xf0\x9f\x93\xa6";                                 // U+1F4E6, a pair in UTF-16
    make_sfx_file(work / "sfx.exe",
                  archive_of(dir, {{dir + "\\" + file, "one"}, {dir + "/" + emoji + "\\x", "two"}}),
                  0, windows_stub_path());
    const WineRun run = run_sfx(work / "sfx.exe", {}, work);
    EXPECT_EQ(messages_of(run),
              lines({"Creating directory: " + dir, "Extracting: " + dir + "\\" + file,
                     "Creating directory: " + dir + "/" + emoji,
                     "Extracting: " + dir + "/" + emoji + "\\x", "Done"}));
    EXPECT_EQ(run.outcome.status, 0) << run.err;
    Tree actual = snapshot(work);
    actual.erase("sfx.exe");
    const Tree expected = {{dir, {Node::Kind::directory, "", std::nullopt}},
                           {dir + "/" + file, {Node::Kind::file, "one", std::nullopt}},
                           {dir + "/" + emoji, {Node::Kind::directory, "", std::nullopt}},
                           {dir + "/" + emoji + "/x", {Node::Kind::file, "two", std::nullopt}}};
    const std::string differences = compare_trees(expected, actual);
    EXPECT_TRUE(differences.empty()) << differences;
}

// A file stored without write bits comes out read-only; a later entry of
// the same name is then refused, and the file keeps the first content.
// Other permission bits mean nothing to Windows.
TEST_F(WindowsStub, AReadOnlyFileIsMadeAndNeverReplaced)
{
    const TableFileBytes file =
        table_file(windows_stub_path(), "demo",
                   {{"demo\\locked.txt", "first", 0444}, {"demo\\run.sh", "#!/bin/sh\n", 0755},
                    {"demo\\locked.txt", "second", 0644}},
                   {});
    write_bytes(work / "sfx.exe", file.bytes, fs::perms(0755));
    const WineRun run = run_sfx(work / "sfx.exe", {}, work);
    EXPECT_EQ(messages_of(run),
              lines({"Creating directory: demo", "Extracting: demo\\locked.txt",
                     "Extracting: demo\\run.sh", "Extracting: demo\\locked.txt",
                     "Error creating file: demo\\locked.txt", "Done"}));
    EXPECT_EQ(run.err, "sfx.exe: demo\\locked.txt: Permission denied\n");
    EXPECT_EQ(run.outcome.status, 1);
    Tree actual = snapshot(work);
    actual.erase("sfx.exe");
    // Wine shows the read-only attribute as a mode without write bits.
    const Tree expected = {{"demo", {Node::Kind::directory, "", std::nullopt}},
                           {"demo/locked.txt", {Node::Kind::file, "first", 0444}},
                           {"demo/run.sh", {Node::Kind::file, "#!/bin/sh\n", 0644}}};
    const std::string differences = compare_trees(expected, actual);
    EXPECT_TRUE(differences.empty()) << differences;

    // verify, which judges for the Windows stub in front, fails the file
    // where the run failed.
    const Outcome verify = qelpak({"verify", "sfx.exe"}, work);
    EXPECT_EQ(verify.status, 1) << verify.out;
    EXPECT_EQ(verify.out,
              lines({"sfx.exe: directory demo, 3 entries, 21 bytes",
                     "problem: entry 3 'demo\\locked.txt' at byte " + std::to_string(file.entry_ends[1]) +
                         ": the same path as entry 1, which the run made read-only, so it cannot "
                         "replace it",
                     "sfx.exe: FAILS: running it would stop with \"Error creating file: "
                     "demo\\locked.txt\""}));
}

// A directory the walk is about to use, swapped for a symbolic link to
// one outside while the stub runs: the stub is stopped once it writes the
// large first entry (to its temporary, which takes the entry's name only
// when whole), the link planted where the second entry's directory goes,
// and the stub continued.  Wine shows the link as a reparse point, which
// is never entered.
// Whether the stub is writing a file in `dir`: its temporary is there.
bool writing_in(const fs::path &dir)
{
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(".qelpak"))
            return true;
    return false;
}

TEST_F(WindowsStub, ADirectorySwappedForALinkIsNeverEntered)
{
    const fs::path outside = root / "outside";
    fs::create_directory(outside);
    const std::string big(64 << 20, 'b');
    make_sfx_file(work / "sfx.exe",
                  archive_of("demo", {{"demo\\big.bin", big}, {"demo\\sub\\planted.txt", "x"}}), 0,
                  windows_stub_path());
    bool planted = false;
    const WineRun run = run_sfx(work / "sfx.exe", {}, work, [&](pid_t pid) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!writing_in(work / "demo") && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::kill(pid, SIGSTOP);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(work / "demo" / "sub", ec))) {
            fs::create_directory_symlink(outside, work / "demo" / "sub");
            planted = true;
        }
        ::kill(pid, SIGCONT);
    });
    ASSERT_TRUE(planted) << "the stub got to demo\\sub before it could be stopped";
    EXPECT_EQ(messages_of(run),
              lines({"Creating directory: demo", "Extracting: demo\\big.bin",
                     "Creating directory: demo\\sub", "Error creating directory", "Done"}));
    EXPECT_EQ(run.err, "sfx.exe: demo\\sub: File exists\n");
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_TRUE(fs::is_empty(outside)) << "something was written through the link";
    EXPECT_EQ(read_bytes(work / "demo" / "big.bin"), big);
}

// Ctrl+C while a file is written: the temporary goes with the process, and
// nothing is ever under the entry's name.  The stub is stopped while it
// writes, so the interrupt always finds it there.
TEST_F(WindowsStub, AnInterruptLeavesNoPartOfAFile)
{
    make_sfx_file(work / "sfx.exe", archive_of("demo", {{"demo\\big.bin", std::string(64 << 20, 'b')}}), 0,
                  windows_stub_path());
    bool interrupted = false;
    const Outcome outcome = run_wine(work / "sfx.exe", {}, work, [&](pid_t pid) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!writing_in(work / "demo") && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::kill(pid, SIGSTOP);
        interrupted = writing_in(work / "demo");
        ::kill(pid, SIGINT);
        ::kill(pid, SIGCONT);
    });
    ASSERT_TRUE(interrupted) << "the stub wrote the file whole before it could be stopped";
    // Windows' status for it, STATUS_CONTROL_C_EXIT, as Wine cuts it to
    // eight bits: never a success.
    EXPECT_TRUE(outcome.exited && outcome.status == 0x3A) << describe(outcome);
    std::string why;
    EXPECT_EQ(after_banner(strip_crlf(outcome.out, why), why),
              lines({"Creating directory: demo", "Extracting: demo\\big.bin"}));
    Tree actual = snapshot(work);
    actual.erase("sfx.exe");
    const Tree expected = {{"demo", {Node::Kind::directory, "", std::nullopt}}};
    const std::string differences = compare_trees(expected, actual);
    EXPECT_TRUE(differences.empty()) << differences;
}

// The 8.3 short name Windows gives `name` in `dir`, as `dir /x` shows it;
// empty where it gives none.
std::string short_name_of(const fs::path &dir, const std::string &name)
{
    const Outcome listed = run_wine("cmd", {"/c", "dir", "/x"}, dir);
    std::string why;
    for (const std::string &line : split_lines(strip_crlf(listed.out, why))) {
        if (!line.ends_with(" " + name))
            continue;
        const std::string before = line.substr(0, line.size() - name.size());
        const std::size_t end = before.find_last_not_of(' ');
        const std::size_t start = before.find_last_of(' ', end);
        const std::string column = before.substr(start + 1, end - start);
        return column.find('~') != std::string::npos ? column : "";
    }
    return "";
}

// An existing file or directory is taken only when Windows names it as
// the entry does: another's short name ("LONG~TX4" for
// "LongDirectoryName", as Wine makes them) leads to it by a name the
// messages never showed, and is refused with "File exists", whether it is
// the file, the directory an entry goes into, or one on the way to it.
TEST_F(WindowsStub, AShortNameNeverLeadsToAnotherEntry)
{
    const fs::path names = root / "names";
    fs::create_directories(names / "LongDirectoryName");
    write_bytes(names / "LongFileName.txt", "");
    const std::string dir = short_name_of(names, "LongDirectoryName");
    const std::string file = short_name_of(names, "LongFileName.txt");
    if (dir.empty() || file.empty())
        GTEST_SKIP() << "this Wine makes no short names";

    struct Case {
        std::string label;
        std::vector<std::pair<std::string, std::string>> entries;
        std::vector<std::string> messages;
        std::string err;
        Tree tree;
    };
    using Kind = Node::Kind;
    const Node directory{Kind::directory, "", std::nullopt};
    const std::vector<Case> cases = {
        {"the entry's directory",
         {{"app\\LongDirectoryName\\a.txt", "one"}, {"app\\" + dir + "\\b.txt", "two"}},
         {"Creating directory: app", "Creating directory: app\\LongDirectoryName",
          "Extracting: app\\LongDirectoryName\\a.txt", "Creating directory: app\\" + dir,
          "Error creating directory", "Done"},
         "sfx.exe: app\\" + dir + ": File exists\n",
         {{"app", directory},
          {"app/LongDirectoryName", directory},
          {"app/LongDirectoryName/a.txt", {Kind::file, "one", std::nullopt}}}},
        {"a directory on the way",
         {{"app\\LongDirectoryName\\sub\\a.txt", "one"}, {"app\\" + dir + "\\sub\\b.txt", "two"}},
         {"Creating directory: app", "Creating directory: app\\LongDirectoryName",
          "Creating directory: app\\LongDirectoryName\\sub",
          "Extracting: app\\LongDirectoryName\\sub\\a.txt", "Creating directory: app\\" + dir,
          "Error creating directory", "Done"},
         "sfx.exe: app\\" + dir + ": File exists\n",
         {{"app", directory},
          {"app/LongDirectoryName", directory},
          {"app/LongDirectoryName/sub", directory},
          {"app/LongDirectoryName/sub/a.txt", {Kind::file, "one", std::nullopt}}}},
        {"the file",
         {{"app\\LongFileName.txt", "one"}, {"app\\" + file, "two"}},
         {"Creating directory: app", "Extracting: app\\LongFileName.txt",
          "Extracting: app\\" + file, "Error creating file: app\\" + file, "Done"},
         "sfx.exe: app\\" + file + ": File exists\n",
         {{"app", directory}, {"app/LongFileName.txt", {Kind::file, "one", std::nullopt}}}},
        {"a directory spelt in another case is its own name",
         {{"app\\LongDirectoryName\\a.txt", "one"}, {"app\\LONGDIRECTORYNAME\\b.txt", "two"}},
         {"Creating directory: app", "Creating directory: app\\LongDirectoryName",
          "Extracting: app\\LongDirectoryName\\a.txt", "Extracting: app\\LONGDIRECTORYNAME\\b.txt",
          "Done"},
         "",
         {{"app", directory},
          {"app/LongDirectoryName", directory},
          {"app/LongDirectoryName/a.txt", {Kind::file, "one", std::nullopt}},
          {"app/LongDirectoryName/b.txt", {Kind::file, "two", std::nullopt}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(work / "app");
        make_sfx_file(work / "sfx.exe", archive_of("app", c.entries), 0, windows_stub_path());
        const WineRun run = run_sfx(work / "sfx.exe", {}, work);
        EXPECT_EQ(messages_of(run), lines(c.messages));
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.outcome.status, c.err.empty() ? 0 : 1);
        Tree actual = snapshot(work);
        actual.erase("sfx.exe");
        const std::string differences = compare_trees(c.tree, actual);
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

// The receiver's options, as the Linux stub has them: the same walk prints
// the same --list and --check, and the same extraction into --target.
TEST_F(WindowsStub, ListAndCheckPrintWhatTheLinuxStubPrints)
{
    const std::vector<StoredFile> files = {{"demo\\a.txt", "alpha", 0644},
                                           {"demo\\sub\\b.bin", std::string(3000, 'z'), 0444}};
    const TableFileBytes windows = table_file(windows_stub_path(), "demo", files, {"demo\\empty"});
    const TableFileBytes linux = table_file(sfx_path(), "demo", files, {"demo\\empty"});
    write_bytes(work / "sfx.exe", windows.bytes, fs::perms(0755));
    write_bytes(work / "sfx.run", linux.bytes, fs::perms(0755));

    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--list"}, {"--check"}, {"--check", "--quiet"}}) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        std::vector<std::string> linux_args = {"./sfx.run"};
        linux_args.insert(linux_args.end(), args.begin(), args.end());
        const Outcome expected = run({work / "sfx.run", linux_args, work, std::nullopt, std::nullopt});
        const WineRun got = run_sfx(work / "sfx.exe", args, work);
        EXPECT_EQ(got.out, expected.out);
        EXPECT_EQ(got.err, expected.err);
        EXPECT_EQ(got.outcome.status, expected.status);
    }
    EXPECT_FALSE(fs::exists(work / "demo")) << "an inspection extracted something";
}

// --check finds what Windows refuses once the entries before are out,
// comparing names as Windows does: without ASCII case, and read-only
// meaning no write bit at all.  The run agrees each time.
TEST_F(WindowsStub, CheckFindsWhatTheRunMeetsOnTheDisk)
{
    struct Case {
        const char *label;
        std::vector<StoredFile> files;
        std::vector<std::string> empty_directories;
        std::string problem;  // empty: both pass
    };
    const std::vector<Case> cases = {
        {"path_through_a_file_in_another_case", {{"demo\\a", "1", 0644}, {"demo\\A\\b", "2", 0644}}, {},
         "entry 2 'demo\\A\\b': a directory on its path is the file of entry 1"},
        {"name_of_a_directory_in_another_case", {{"demo\\D\\x", "1", 0644}, {"demo\\d", "2", 0644}}, {},
         "entry 2 'demo\\d': the name is a directory made for entry 1"},
        {"replaces_a_read_only_file", {{"demo\\a", "1", 0444}, {"demo\\A", "2", 0644}}, {},
         "entry 2 'demo\\A': entry 1 of this name is stored read-only, and a read-only file is not "
         "replaced"},
        {"empty_directory_named_as_a_file", {{"demo\\a", "1", 0644}}, {"demo\\A"},
         "an empty directory has the name of the file of entry 1"},
        {"a_group_write_bit_leaves_it_writable", {{"demo\\a", "1", 0464}, {"demo\\a", "2", 0644}}, {}, ""},
        // Windows ignores the case of more than ASCII letters: é is É.
        {"path_through_a_file_in_another_latin_case",
         {{"demo\\\xC3\xA9", "1", 0644}, {"demo\\\xC3\x89\\x", "2", 0644}}, {},
         "entry 2 'demo\\\xC3\x89\\x': a directory on its path is the file of entry 1"},
        {"replaces_a_read_only_file_in_another_latin_case",
         {{"demo\\\xC3\xA9", "1", 0444}, {"demo\\\xC3\x89", "2", 0644}}, {},
         "entry 2 'demo\\\xC3\x89': entry 1 of this name is stored read-only, and a read-only file is not "
         "replaced"},
        {"name_of_a_directory_in_another_cyrillic_case",
         {{"demo\\\xD0\xAF\\x", "1", 0644}, {"demo\\\xD1\x8F", "2", 0644}}, {},
         "entry 2 'demo\\\xD1\x8F': the name is a directory made for entry 1"},
        {"empty_directory_named_as_a_file_in_another_greek_case", {{"demo\\\xCE\xB1", "1", 0644}},
         {"demo\\\xCE\x91"}, "an empty directory has the name of the file of entry 1"},
        // and ÷ is no small × (a fold too wide would fail this file).
        {"signs_are_no_letters", {{"demo\\\xC3\xB7", "1", 0644}, {"demo\\\xC3\x97\\x", "2", 0644}}, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(work);
        fs::create_directory(work);
        write_bytes(work / "sfx.exe", table_file(windows_stub_path(), "demo", c.files, c.empty_directories).bytes,
                    fs::perms(0755));
        const WineRun checking = run_sfx(work / "sfx.exe", {"--check"}, work);
        EXPECT_EQ(checking.err, c.problem.empty() ? "" : "sfx.exe: " + c.problem + "\n");
        EXPECT_EQ(checking.outcome.status, c.problem.empty() ? 0 : 1);
        EXPECT_FALSE(fs::exists(work / "demo"));
        const WineRun running = run_sfx(work / "sfx.exe", {}, work);
        EXPECT_EQ(running.outcome.status, c.problem.empty() ? 0 : 1) << running.out << running.err;
    }
}

// The answers fail when standard output is full, as on Linux; --list's
// totals are 64 bits wide where long has 32; arguments with no setup
// program to take them are refused.
TEST_F(WindowsStub, LostAnswersTotalsAndArgumentsWithoutSetup)
{
    const std::vector<StoredFile> files = {{"demo\\a.txt", "alpha", 0644}};
    write_bytes(work / "sfx.exe", table_file(windows_stub_path(), "demo", files, {}).bytes, fs::perms(0755));
    for (const char *option : {"--help", "--version", "--list", "--check"}) {
        SCOPED_TRACE(option);
        Command command = wine_command(work / "sfx.exe", {option}, work);
        command.stdout_file = "/dev/full";
        const Outcome outcome = run(command);
        std::string why;
        EXPECT_EQ(strip_crlf(outcome.err, why), "sfx.exe: cannot write standard output: No space left on device\n");
        EXPECT_EQ(outcome.status, 1);
    }

    const WineRun arguments = run_sfx(work / "sfx.exe", {"--", "x"}, work);
    EXPECT_EQ(split_lines(arguments.err).at(0), "sfx.exe: --: this file names no setup program to take arguments");
    EXPECT_EQ(arguments.outcome.status, 2);
    EXPECT_FALSE(fs::exists(work / "demo"));

    write_sparse_file(work / "big.exe", table_file(windows_stub_path(), "demo", {}, {}, false, 0).bytes,
                      {{"demo\\a", 0xffffffffu}, {"demo\\b", 0xffffffffu}, {"demo\\c", 5}});
    const WineRun listed = run_sfx(work / "big.exe", {"--list"}, work);
    EXPECT_EQ(listed.out, "demo\n"
                          "-?????????  4294967295  demo\\a\n"
                          "-?????????  4294967295  demo\\b\n"
                          "-?????????           5  demo\\c\n"
                          "3 files, 8589934595 bytes\n");
    EXPECT_EQ(listed.outcome.status, 0) << listed.err;
}

TEST_F(WindowsStub, TargetMakesItsMissingParentsAndTakesPathsPastMaxPath)
{
    const std::string level(100, 'L');
    const std::string deep = "x\\" + level + "\\" + level + "\\" + level; // > 260 with work's path
    make_sfx_file(work / "sfx.exe", archive_of("demo", {{"demo\\" + level + ".txt", "far"}}), 0,
                  windows_stub_path());
    for (const std::string &target :
         {std::string("made/here"), std::string("\xc3\xa9t\xc3\xa9\\\xe6\x97\xa5"), deep}) {
        SCOPED_TRACE(target);
        const WineRun run = run_sfx(work / "sfx.exe", {"--target", target}, work);
        EXPECT_EQ(messages_of(run), lines({"Creating directory: demo",
                                           "Extracting: demo\\" + level + ".txt", "Done"}));
        EXPECT_EQ(run.outcome.status, 0) << run.err;
        fs::path on_disk = work;
        for (std::size_t at = 0; at <= target.size();) {
            const std::size_t end = std::min(target.find_first_of("/\\", at), target.size());
            on_disk /= target.substr(at, end - at);
            at = end + 1;
        }
        EXPECT_EQ(read_bytes(on_disk / "demo" / (level + ".txt")), "far");
    }
    EXPECT_FALSE(fs::exists(work / "demo"));

    // A file in the way is no directory to extract into.
    write_bytes(work / "taken", "");
    const WineRun taken = run_sfx(work / "sfx.exe", {"--target=taken"}, work);
    EXPECT_EQ(taken.out, "Error creating directory\n");
    EXPECT_EQ(taken.err, "sfx.exe: taken: Not a directory\n");
    EXPECT_EQ(taken.outcome.status, 1);
}

// Wine puts the arguments it is given into a command line quoted as the
// Microsoft C runtime reads it back; the stub's own split of that line
// must give each back byte for byte, as the message about a wrong option
// quotes it.
TEST_F(WindowsStub, ArgumentsArriveAsTheyWereGiven)
{
    make_sfx_file(work / "sfx.exe", archive_of("demo", {{"demo\\a.txt", "x"}}), 0,
                  windows_stub_path());
    for (const std::string arg :
         {"-a b", "-\"quoted\"", "-back\\slash", "-trailing\\", "-two\\\\", "-\\\"x\\\\\"",
          "-\"\"", "-tab\there", "-\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x93\xa6"}) {
        SCOPED_TRACE(printable(arg));
        const WineRun run = run_sfx(work / "sfx.exe", {arg, "--quiet"}, work);
        std::string shown;
        for (char c : arg)
            shown += c == '\t' ? '?' : c;
        const std::vector<std::string> said = split_lines(run.err);
        ASSERT_FALSE(said.empty()) << describe(run.outcome);
        EXPECT_EQ(said[0], "sfx.exe: " + shown + ": unknown option");
        EXPECT_EQ(run.outcome.status, 2);
    }
    EXPECT_FALSE(fs::exists(work / "demo"));
}

// A command line typed by hand, as cmd.exe passes it on: a quoted path with
// a space, and "" inside quotes, which stands for a quote and keeps the
// quoted part open.
TEST_F(WindowsStub, ATypedCommandLineIsSplitAsTheCRuntimeSplitsIt)
{
    make_sfx_file(work / "sfx.exe", archive_of("demo", {{"demo\\a.txt", "x"}}), 0,
                  windows_stub_path());
    write_bytes(work / "run.bat", "@sfx.exe --target \"my dir\\sub\" --quiet\r\n"
                                  "@sfx.exe \"-a\"\"b c\" --quiet\r\n");
    const Outcome typed = run_wine("cmd", {"/c", "run.bat"}, work);
    EXPECT_EQ(read_bytes(work / "my dir" / "sub" / "demo" / "a.txt"), "x");
    std::string why;
    EXPECT_EQ(split_lines(strip_crlf(typed.err, why)).at(0), "sfx.exe: -a\"b c: unknown option");
    EXPECT_EQ(typed.status, 2);
}

TEST_F(WindowsStub, QuietVersionAndTheSetupProgram)
{
    make_sfx_file(work / "sfx.exe", archive_of("demo", {{"demo\\a.txt", "x"}}), 0,
                  windows_stub_path());
    const WineRun quiet = run_sfx(work / "sfx.exe", {"--quiet"}, work);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.outcome.status, 0) << quiet.err;
    EXPECT_EQ(read_bytes(work / "demo" / "a.txt"), "x");

    // Whose code the stub is made of: ours alone, msvcrt being Windows'.
    const WineRun version = run_sfx(work / "sfx.exe", {"--version"}, work);
    EXPECT_EQ(version.out, "qelpak " QELPAK_E2E_VERSION "\n"
                           "Copyright (c) 2026 the QELPAK developers, under the zlib licence.\n");
    EXPECT_EQ(version.outcome.status, 0);

    // A file that names a setup program is extracted only with --noexec:
    // Windows cannot run what the Linux stub would.
    fs::remove_all(work / "demo");
    const TableFileBytes with_setup =
        table_file(windows_stub_path(), "demo", {{"demo\\setup.sh", "#!/bin/sh\n", 0755}}, {}, true, 1);
    write_bytes(work / "sfx.exe", with_setup.bytes, fs::perms(0755));
    const WineRun refused = run_sfx(work / "sfx.exe", {}, work);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "sfx.exe: this file's setup program runs on Linux only; --noexec "
                           "extracts the files without it\n");
    EXPECT_EQ(refused.outcome.status, 1);
    EXPECT_FALSE(fs::exists(work / "demo"));
    // verify agrees, and says how it is extracted.
    const Outcome verify = run({tool_path(), {"qelpak", "verify", "sfx.exe"}, work, {}, {}});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.out, "sfx.exe: directory demo, 1 entry, 10 bytes\n"
                          "problem: the file names a setup program, which the Windows stub does not run: it "
                          "extracts nothing and exits 1, unless run with --noexec, which extracts the files "
                          "without it\n"
                          "sfx.exe: FAILS: the Windows stub extracts nothing from a file that names a setup "
                          "program; running it with --noexec extracts the files\n");
    const WineRun arguments = run_sfx(work / "sfx.exe", {"--", "x"}, work);
    EXPECT_EQ(arguments.outcome.status, 2);
    EXPECT_FALSE(fs::exists(work / "demo"));
    const WineRun noexec = run_sfx(work / "sfx.exe", {"--noexec"}, work);
    EXPECT_EQ(noexec.outcome.status, 0) << noexec.err;
    EXPECT_EQ(read_bytes(work / "demo" / "setup.sh"), "#!/bin/sh\n");
}

// qelpak extract takes a Windows file's names as the Windows stub does:
// names that differ in case are one path, spelled as the first entry to
// name it spelled it, and the later entry replaces the earlier.
TEST_F(WindowsStub, ExtractWritesWhatTheWindowsStubWrites)
{
    const std::string archive = format::encode_name("demo") + entry("DEMO\\a.txt", "x") +
                                entry("demo\\Sub\\b.txt", "b") + entry("Demo\\SUB\\c.txt", "c") +
                                entry("demo\\A.TXT", "y");
    make_sfx_file(work / "sfx.exe", archive, 0, windows_stub_path());
    fs::create_directory(root / "out");
    const Outcome extract = run({tool_path(), {"qelpak", "extract", "-q", "-C", (root / "out").string(),
                                               (work / "sfx.exe").string()},
                                 work, {}, {}});
    EXPECT_EQ(extract.status, 0) << extract.out << extract.err;
    const WineRun ran = run_sfx(work / "sfx.exe", {"--quiet"}, work);
    EXPECT_EQ(ran.outcome.status, 0) << ran.err;
    fs::remove(work / "sfx.exe");
    Tree expected;
    expected["demo"] = Node{Node::Kind::directory, "", std::nullopt};
    expected["demo/a.txt"] = Node{Node::Kind::file, "y", std::nullopt};
    expected["demo/Sub"] = Node{Node::Kind::directory, "", std::nullopt};
    expected["demo/Sub/b.txt"] = Node{Node::Kind::file, "b", std::nullopt};
    expected["demo/Sub/c.txt"] = Node{Node::Kind::file, "c", std::nullopt};
    for (const fs::path &at : {root / "out", work}) {
        SCOPED_TRACE(at.string());
        const std::string differences = compare_trees(expected, snapshot(at));
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

}  // namespace
}  // namespace qelpak::e2e
