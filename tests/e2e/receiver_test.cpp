// What whoever received a self-extracting file can do with it alone: the
// stub's options, the setup program it runs, and the reasons it gives for
// failures.  Every run is the real stub, started as ./x.run in a fresh
// directory.
#include "case_table.hpp"
#include "format/archive.hpp"
#include "format/sfx_file.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace qelpak::e2e {
namespace {

using Item = StoredFile;

// The file content that the tests can damage or cut. As 7 shares no factor with 256, the values
// run through all 256 bytes, zero included, before they repeat; k = 37 gives 259 % 256 = 3. The
// length of 3000 is written out again in content_bytes, in listing and in CheckFindsDamage, so a
// change here has to reach those too.
std::string table_data()
{
    std::string data;
    for (int k = 0; k < 3000; ++k)
        data += static_cast<char>(k * 7 % 256);
    return data;
}

// The defaults describe a file whose extraction and setup program both succeed; a test changes the
// one or two fields it is about. Entries are numbered from 1 in the order of `items`, so
// setup_entry 2 means items[1]. The expected texts `extracted`, `listing` and `checked` and the
// function payload_tree() spell out these defaults and have to change with them.
struct Payload {
    // Three different modes, so that a mode lost or given to the wrong file shows up in the
    // compared tree and in the listing.
    std::vector<Item> items = {{"APP\\README.TXT", "read me\n", 0644},
                               {"APP\\bin\\setup.sh", setup_script, 0755},
                               {"APP\\data\\table.dat", table_data(), 0600}};
    // Directories with files in them are made on the way to those files; one without any has to be
    // stored by name.
    std::vector<std::string> empty_directories = {"APP\\logs"};
    std::uint32_t setup_entry = 2;  // 0: none
    // Modes are kept in the entry table: without one the listing shows question marks for them,
    // and an extracted setup program has no execute bit.
    bool table = true;
};

// The stub, the entry table in the gap, then the archive, with the
// record's slots patched as create patches them.
TableFileBytes make_file(const Payload &payload)
{
    // The result carries `bytes`, the whole file, and `table_at`, the offset of the entry table,
    // which CheckFindsDamage uses to hit a byte inside the table.
    return table_file(sfx_path(), "APP", payload.items, payload.empty_directories, payload.table,
                      payload.setup_entry);
}

// A run of ./x.run with `args` in `work`, where the file is put first.
Outcome run_file(const fs::path &work, const std::string &bytes, const std::vector<std::string> &args)
{
    // The execute bits let the file be started directly. A second call in the same directory
    // writes the file again but leaves what an earlier run extracted, and an existing APP makes a
    // plain extraction fail.
    write_bytes(work / "x.run", bytes, fs::perms(0755));
    std::vector<std::string> argv = {"./x.run"};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome outcome = run({work / "x.run", argv, work, {}, {}});
    // A run ended by a signal has no exit status worth comparing, so it is reported here for every
    // caller. EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(outcome.exited) << describe(outcome);
    return outcome;
}

// Opens the standard output of an extraction without --quiet. It stands apart from `extracted`
// because runs that fail at their first directory print it too, followed by other lines.
const std::string banner = "QELPAK file extraction utility\n"
                           "Copyright (c) 2026 the QELPAK developers\n";

// The order is part of the expectation: a directory is announced just before the first file that
// needs it, and the empty directory comes after all files. "Done" marks the end of the extraction,
// so whatever the setup program prints comes behind it.
const std::string extracted = banner + "Creating directory: APP\n"
                                       "Extracting: APP\\README.TXT\n"
                                       "Creating directory: APP\\bin\n"
                                       "Extracting: APP\\bin\\setup.sh\n"
                                       "Creating directory: APP\\data\n"
                                       "Extracting: APP\\data\\table.dat\n"
                                       "Creating directory: APP\\logs\n"
                                       "Done\n";

// The tree the payload leaves below `at` ("" or "dir/"), the setup
// program's mark included when it ran.
Tree payload_tree(const std::string &at, bool setup_ran)
{
    // Holds nothing above APP: with `at` set to "deep/er/", the entries for "deep" and "deep/er"
    // are left to the caller, as TargetDirectory adds them.
    Tree tree;
    // Directories leave the mode unset, whereas the stored files below state the mode they must
    // have on disk.
    const auto dir = [&](const std::string &path) { tree[at + path] = Node{Node::Kind::directory, "", {}}; };
    dir("APP");
    dir("APP/bin");
    dir("APP/data");
    dir("APP/logs");
    tree[at + "APP/README.TXT"] = Node{Node::Kind::file, "read me\n", 0644};
    tree[at + "APP/bin/setup.sh"] = Node{Node::Kind::file, setup_script, 0755};
    tree[at + "APP/data/table.dat"] = Node{Node::Kind::file, table_data(), 0600};
    // The mark lies directly in APP, not beside the script in APP/bin, because the setup program
    // is run with APP as its current directory.
    if (setup_ran)
        tree[at + "APP/ran-setup"] = Node{Node::Kind::file, "", {}};
    return tree;
}

// The tree a run left in `work`, without the x.run that run_file() put there itself. An empty
// result therefore means that the run made nothing, which is what the tests of --check and of
// refused command lines compare with.
Tree after_run(const fs::path &work)
{
    Tree tree = snapshot(work);
    tree.erase("x.run");
    return tree;
}

// Shared by the --help text and by wrong(), so both have to show the same two lines. The constants
// here are built from one another and are initialized in the order they are written: this one has
// to stay above `help`, and content_bytes above `listing` and `checked`.
const std::string usage_lines = "Usage: x.run [--quiet] [--target DIR] [--update] [--noexec] [-- ARGUMENTS...]\n"
                                "       x.run --list | --check [--quiet] | --help | --version\n";

const std::string help =
    usage_lines +
    "Without options, the stored files are extracted into a new directory in the\n"
    "current one; a setup program the file names is then run inside it.\n"
    "  --list        show the stored names, sizes and modes; extract nothing\n"
    "  --check       check every stored file against its checksum; extract nothing\n"
    "  --target DIR  extract into DIR, made first where it is missing\n"
    "  --update      run again where a run made the directory before: take it,\n"
    "                if it is yours and writable by nobody else, and replace the\n"
    "                files it holds that the archive holds too\n"
    "  --quiet       print nothing but failures, on standard error\n"
    "  --noexec      extract, but do not run the setup program\n"
    "  --            the end of the options: the rest goes to the setup program\n"
    "  --help        show this and exit\n"
    "  --version     show the qelpak version that made this file, the licences\n"
    "                of what it is made of, and exit\n";

// Every copy of the stub carries musl's notice, as musl's licence asks, and
// names its own licence.
const std::string version =
    "qelpak " QELPAK_E2E_VERSION "\n"
    "Copyright (c) 2026 the QELPAK developers, under the zlib licence.\n"
    "\n"
    "This program contains musl, the C library, under this licence:\n"
    "\n"
    "Copyright (c) 2005-2020 Rich Felker and many other contributors\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a\n"
    "copy of this software and associated documentation files (the \"Software\"),\n"
    "to deal in the Software without restriction, including without limitation\n"
    "the rights to use, copy, modify, merge, publish, distribute, sublicense,\n"
    "and/or sell copies of the Software, and to permit persons to whom the\n"
    "Software is furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included\n"
    "in all copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS\n"
    "OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF\n"
    "MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT.\n"
    "IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY\n"
    "CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT,\n"
    "TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE\n"
    "SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.\n";

// The whole standard error of a refused command line: the complaint, the usage lines and a pointer
// to --help. For example, wrong("-h: unknown option") starts with "x.run: -h: unknown option". The
// name has no "./" although the file is started as ./x.run, because messages drop the directory
// part.
std::string wrong(const std::string &what)
{
    return "x.run: " + what + "\n" + usage_lines + "Run x.run --help for more.\n";
}

// The sum of the default contents: 8 bytes of "read me\n", the script and the 3000 bytes of
// table_data(). Taking the script's size from the string lets the script change without touching
// the expected texts.
const std::string content_bytes = std::to_string(8 + setup_script.size() + 3000);

// Sizes are right-aligned in ten columns after two spaces. The script's size is not a fixed number
// here, so its padding is worked out as ten less its count of digits: a size of three digits gets
// seven spaces, as the four digits of 3000 get six. An empty directory shows neither a mode nor a
// size.
const std::string listing = "APP\n"
                            "-rw-r--r--           8  APP\\README.TXT\n"
                            "-rwxr-xr-x  " +
                            std::string(10 - std::to_string(setup_script.size()).size(), ' ') +
                            std::to_string(setup_script.size()) +
                            "  APP\\bin\\setup.sh\n"
                            "-rw-------        3000  APP\\data\\table.dat\n"
                            "d?????????              APP\\logs\n"
                            "3 files, " + content_bytes + " bytes, 1 empty directory\n"
                            "runs APP\\bin\\setup.sh after extraction\n";

// Carries the same totals as the last lines of `listing`, so --list and --check have to count
// alike.
const std::string checked = "OK: 3 files, " + content_bytes +
                            " bytes, 1 empty directory, every content matches its checksum\n"
                            "runs APP\\bin\\setup.sh after extraction\n";

// One command line and all that can be seen of its run: the status, both streams in full, and in
// `leaves` what the directory holds afterwards. `nothing` stands for an empty tree, `files` for
// the payload alone, and `files_and_setup` for the payload with the setup program's mark.
struct CommandLine {
    const char *label;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    enum { nothing, files, files_and_setup } leaves;
};

// The arguments_for_setup row shows what "--" does: its empty argument is counted and passed on,
// --list behind it is not read as an option, and the setup program's status 3 becomes that of the
// run. Where two options clash, the message names the one that does not fit, such as --target
// beside --list; --help is the exception and is named itself.
const std::vector<CommandLine> command_lines = {
    // Without arguments: today's extraction, then the setup program.
    {"none", {}, 0, extracted + "setup in APP with 0 arguments\n", "", CommandLine::files_and_setup},
    {"help", {"--help"}, 0, help, "", CommandLine::nothing},
    {"version", {"--version"}, 0, version, "", CommandLine::nothing},
    {"list", {"--list"}, 0, listing, "", CommandLine::nothing},
    {"check", {"--check"}, 0, checked, "", CommandLine::nothing},
    {"check_quiet", {"--quiet", "--check"}, 0, "", "", CommandLine::nothing},
    {"quiet", {"--quiet"}, 0, "setup in APP with 0 arguments\n", "", CommandLine::files_and_setup},
    {"noexec", {"--noexec"}, 0, extracted, "", CommandLine::files},
    {"quiet_noexec", {"--noexec", "--quiet"}, 0, "", "", CommandLine::files},
    {"end_of_options_alone", {"--"}, 0, extracted + "setup in APP with 0 arguments\n", "",
     CommandLine::files_and_setup},
    {"arguments_for_setup", {"--", "status=3", "two words", "", "--list"}, 3,
     extracted + "setup in APP with 4 arguments\n[status=3]\n[two words]\n[]\n[--list]\n", "",
     CommandLine::files_and_setup},
    {"noexec_drops_arguments", {"--noexec", "--", "status=3"}, 0, extracted, "", CommandLine::files},
    // Wrong ones: usage on stderr, status 2, nothing made.
    {"unknown", {"--bogus"}, 2, "", wrong("--bogus: unknown option"), CommandLine::nothing},
    {"short_option", {"-h"}, 2, "", wrong("-h: unknown option"), CommandLine::nothing},
    {"bare_argument", {"extra"}, 2, "",
     wrong("extra: unexpected argument (arguments for the setup program follow \"--\")"),
     CommandLine::nothing},
    {"two_actions", {"--list", "--check"}, 2, "",
     wrong("--check: only one of --list, --check, --help and --version may be given"),
     CommandLine::nothing},
    {"target_without_directory", {"--target"}, 2, "", wrong("--target: needs a directory"),
     CommandLine::nothing},
    {"target_empty", {"--target="}, 2, "", wrong("--target=: needs a directory"), CommandLine::nothing},
    {"target_twice", {"--target", "a", "--target=b"}, 2, "", wrong("--target=b: given twice"),
     CommandLine::nothing},
    {"quiet_twice", {"--quiet", "--quiet"}, 2, "", wrong("--quiet: given twice"), CommandLine::nothing},
    {"list_with_target", {"--list", "--target", "d"}, 2, "",
     wrong("--target: only goes with an extraction"), CommandLine::nothing},
    {"check_with_noexec", {"--check", "--noexec"}, 2, "", wrong("--noexec: only goes with an extraction"),
     CommandLine::nothing},
    {"list_with_update", {"--list", "--update"}, 2, "", wrong("--update: only goes with an extraction"),
     CommandLine::nothing},
    {"update_twice", {"--update", "--update"}, 2, "", wrong("--update: given twice"), CommandLine::nothing},
    {"list_quiet", {"--list", "--quiet"}, 2, "", wrong("--quiet: does not go with --list"),
     CommandLine::nothing},
    {"help_with_more", {"--help", "--quiet"}, 2, "", wrong("--help: takes no other option"),
     CommandLine::nothing},
    {"check_with_arguments", {"--check", "--", "x"}, 2, "",
     wrong("--: arguments for the setup program only go with an extraction"), CommandLine::nothing},
};

// Runs every row with the same default file in a directory of its own, so no row sees what another
// one extracted. Both streams are compared whole, which also catches output that is merely
// surplus.
TEST(Receiver, CommandLines)
{
    const std::string file = make_file(Payload{}).bytes;
    for (const CommandLine &c : command_lines) {
        SCOPED_TRACE(c.label);
        TempDir work;
        const Outcome outcome = run_file(work.path(), file, c.args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
        // Turns `leaves` into a tree: `nothing` becomes an empty one, and the other two differ in
        // whether APP/ran-setup is expected.
        const Tree expected = c.leaves == CommandLine::nothing
                                  ? Tree{}
                                  : payload_tree("", c.leaves == CommandLine::files_and_setup);
        // compare_trees() describes the differences as text, so an empty string means equal and a
        // failing row prints what is wrong.
        const std::string differences = compare_trees(expected, after_run(work.path()));
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

// DIR and its missing parents are made, a symbolic link on the way is
// followed, the setup program runs inside DIR/APP, and nothing lands in
// the current directory.
TEST(Receiver, TargetDirectory)
{
    const std::string file = make_file(Payload{}).bytes;
    // The three targets cover a path with several missing levels, one through a symbolic link with
    // a slash at its end, and the spelling that joins option and directory with "=".
    for (const char *target : {"deep/er/est", "link/sub/", "--target=deep/er"}) {
        SCOPED_TRACE(target);
        TempDir work;
        // Made for all three targets, although one of them goes through the link, so both names
        // are expected after every run.
        fs::create_directory(work / "real");
        fs::create_symlink("real", work / "link");
        // The joined spelling is a single argument, while the other needs two, and the option
        // parser has to take both.
        const bool joined = std::string(target).starts_with("--target=");
        const Outcome outcome = run_file(work.path(), file,
                                         joined ? std::vector<std::string>{target}
                                                : std::vector<std::string>{"--target", target});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, extracted + "setup in APP with 0 arguments\n");
        EXPECT_EQ(outcome.err, "");
        // Where the files really land. Behind the link that is "real/sub/", since `link` must
        // still be a symbolic link afterwards and not a directory put in its place.
        const std::string at = joined ? "deep/er/" : std::string(target).starts_with("link")
                                                      ? "real/sub/"
                                                      : "deep/er/est/";
        Tree expected = payload_tree(at, true);
        expected["real"] = Node{Node::Kind::directory, "", {}};
        expected["link"] = Node{Node::Kind::symlink, "real", {}};
        // Adds the parents of the target from the inside out: "deep/er/est" gives "deep/er", then
        // "deep", and stops there for want of another slash. For "real/sub" it sets "real" a
        // second time, to the same value.
        for (std::string dir = at.substr(0, at.size() - 1); dir.find('/') != std::string::npos;) {
            dir = dir.substr(0, dir.rfind('/'));
            expected[dir] = Node{Node::Kind::directory, "", {}};
        }
        // The loop above starts at the parent, so the target itself is added here, without the
        // slash that ends `at`.
        expected[at.substr(0, at.size() - 1)] = Node{Node::Kind::directory, "", {}};
        const std::string differences = compare_trees(expected, after_run(work.path()));
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

// A target that cannot be made is a failure with its reason, before
// anything is extracted.
TEST(Receiver, TargetThatCannotBeMade)
{
    TempDir work;
    // A plain file where the path needs a directory: "plain/sub" cannot be made whatever
    // permissions the user has, so the test gives the same result as root.
    write_bytes(work / "plain", "a file");
    const Outcome outcome = run_file(work.path(), make_file(Payload{}).bytes, {"--target", "plain/sub"});
    EXPECT_EQ(outcome.status, 1);
    // No banner comes first: the target is made before the extraction prints anything.
    EXPECT_EQ(outcome.out, "Error creating directory\n");
    EXPECT_EQ(outcome.err, "x.run: plain/sub: Not a directory\n");
    // The file that was in the way is still there with its content, and no APP was made in the
    // current directory instead.
    EXPECT_EQ(compare_trees({{"plain", Node{Node::Kind::file, "a file", {}}}}, after_run(work.path())), "");
}

// The reason follows the fixed message it explains; with --quiet both go
// to stderr and stdout stays empty.  The setup program does not run after
// a failure.
TEST(Receiver, ReasonsOnStandardError)
{
    const std::string file = make_file(Payload{}).bytes;
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "plain");
        TempDir work;
        // An APP that exists already makes the first step of a run without --update fail, so a
        // single cause serves both ways of reporting.
        fs::create_directory(work / "APP");
        const Outcome outcome = run_file(work.path(), file, quiet ? std::vector<std::string>{"--quiet"}
                                                                  : std::vector<std::string>{});
        // Status 1 stands for a failure while working, apart from the 2 of a wrong command line.
        EXPECT_EQ(outcome.status, 1);
        if (quiet) {
            // Both lines are on one stream here, so this branch also fixes their order, the
            // message before its reason. In the other branch they go to two streams and their
            // order cannot be seen.
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, "Error creating directory\nx.run: APP: File exists\n");
        } else {
            EXPECT_EQ(outcome.out, banner + "Creating directory: APP\nError creating directory\n");
            EXPECT_EQ(outcome.err, "x.run: APP: File exists\n");
        }
        // The directory found there is still empty: the run neither extracted into it nor removed
        // it.
        EXPECT_EQ(compare_trees({{"APP", Node{Node::Kind::directory, "", {}}}}, after_run(work.path())), "");
    }
}

// The name the file was started as comes back in every reason line, and
// a name of the receiver's choosing is no more trusted than a stored one:
// its control bytes are shown as '?'.
TEST(Receiver, TheProgramNameIsShownWithoutControlBytes)
{
    // The escape byte and "[2J" together clear a terminal's screen. The escape byte alone is a
    // control byte, so the expected text reads "evil?[2J.run", with the printable rest kept. In
    // the source the '[' ends the hexadecimal escape, as it is no hex digit.
    const std::string evil = "evil\x1b[2J.run";
    const std::string bytes = make_file(Payload{}).bytes;
    // The file's bytes belong to the case, because one case needs an intact file and the other a
    // shortened one.
    struct Case {
        const char *label;
        std::vector<std::string> args;
        std::string bytes;
        std::string err;
    };
    // Two places that print the name are covered: a system error during extraction, and a problem
    // found by --check. Without its last 10 bytes the file ends inside the content of entry 3, the
    // last one stored.
    const std::vector<Case> cases = {
        {"reason", {}, bytes, "evil?[2J.run: APP: File exists\n"},
        {"check", {"--check"}, bytes.substr(0, bytes.size() - 10),
         "evil?[2J.run: entry 3 'APP\\data\\table.dat': the content is cut short by the end of the file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir work;
        // This is what the first case fails on. The second extracts nothing, so the directory does
        // not matter to it.
        fs::create_directory(work / "APP");
        write_bytes(work / evil, c.bytes, fs::perms(0755));
        // Started through run() directly, because run_file() gives the file the fixed name x.run.
        std::vector<std::string> argv = {"./" + evil};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome outcome = run({work / evil, argv, work.path(), {}, {}});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, c.err);
    }
}

// In a directory the user cannot write to.  Root writes anywhere, so as
// root the file runs as nobody.
TEST(Receiver, ReasonInReadOnlyDirectory)
{
    TempDir root;
    // The run may happen as another user, who has to pass through this directory to reach "ro"
    // below it.
    fs::permissions(root.path(), fs::perms(0755));
    const fs::path work = root / "ro";
    fs::create_directory(work);
    // Written while the directory still takes new files; after the next line a user other than
    // root could not put it there.
    write_bytes(work / "x.run", make_file(Payload{}).bytes, fs::perms(0755));
    fs::permissions(work, fs::perms(0555));
    Command command{work / "x.run", {"./x.run"}, work, {}, {}};
    // Root is not held back by the directory's mode, so the run would succeed and show nothing.
    // setpriv gives up the user, the group and the supplementary groups, then starts ./x.run in
    // its own place, so the messages still begin with "x.run".
    if (::geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv"))
            GTEST_SKIP() << "as root this needs setpriv (util-linux) to run as nobody";
        command.program = "/usr/bin/setpriv";
        command.args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "./x.run"};
    }
    const Outcome outcome = run(command);
    // Made writable again before the first assertion: ASSERT_TRUE leaves the function when it
    // fails, and the file inside could not be deleted by an ordinary user from a directory still
    // at 0555.
    fs::permissions(work, fs::perms(0755));
    ASSERT_TRUE(outcome.exited) << describe(outcome);
    EXPECT_EQ(outcome.status, 1);
    // The banner and the announcement come out as usual, because the failure is met when the
    // directory is made and not foreseen.
    EXPECT_EQ(outcome.out, banner + "Creating directory: APP\nError creating directory\n");
    EXPECT_EQ(outcome.err, "x.run: APP: Permission denied\n");
    EXPECT_FALSE(fs::exists(work / "APP"));
}

// A setup program that cannot be started: the message with its stored
// name, the reason, and the shells' status.
TEST(Receiver, SetupThatCannotStart)
{
    struct Case {
        const char *label;
        std::string content;
        std::uint16_t mode;
        int status;
        const char *reason;
    };
    // By the shells' convention, 126 is for a program that was found but cannot be executed and
    // 127 for one that was not found. In the second case the script itself is there and
    // executable; the system reports the absence of the interpreter on its "#!" line.
    const std::vector<Case> cases = {
        {"no_execute_bit", setup_script, 0644, 126, "Permission denied"},
        {"missing_interpreter", "#!/nonexistent/sh\n", 0755, 127, "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Payload payload;
        // items[1] is entry 2, the one the default setup_entry names, so the slot needs no change.
        payload.items[1].content = c.content;
        payload.items[1].mode = c.mode;
        TempDir work;
        const Outcome outcome = run_file(work.path(), make_file(payload).bytes, {});
        EXPECT_EQ(outcome.status, c.status);
        // `extracted` includes "Done": the failure comes after a complete extraction, and what was
        // extracted stays on the disk.
        EXPECT_EQ(outcome.out, extracted + "Error running setup program: APP\\bin\\setup.sh\n");
        EXPECT_EQ(outcome.err, std::string("x.run: APP\\bin\\setup.sh: ") + c.reason + "\n");
        EXPECT_TRUE(fs::exists(work / "APP" / "data" / "table.dat"));
    }
}

// A setup program the run cannot start, stored without an execute bit or
// in a file with no entry table to give it one: verify and the stub's
// --check fail it, as the run does once everything is out.
TEST(Receiver, VerifyAndCheckFailASetupThatCannotStart)
{
    struct Case {
        const char *label;
        bool table;
        const char *check_says;
    };
    // Both cases store mode 0644 and end alike on the disk, but for different reasons: one file
    // records that mode, the other has no table to record any. That is why the messages differ
    // while the statuses are the same.
    const std::vector<Case> cases = {
        {"no_execute_bit", true, "the setup program is stored without an execute bit"},
        {"no_table", false, "the setup program has no execute bit without an entry table"},
    };
    // Used twice below, for the last line of the run and for verify's forecast of it, so the two
    // must agree word for word.
    const std::string stops = "Error running setup program: APP\\bin\\setup.sh";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Payload payload;
        payload.items[1].mode = 0644;
        payload.table = c.table;
        const std::string bytes = make_file(payload).bytes;
        TempDir work;
        const Outcome outcome = run_file(work.path(), bytes, {});
        // The status is the one SetupThatCannotStart expects for "Permission denied", here for the
        // run without a table as well.
        EXPECT_EQ(outcome.status, 126);
        EXPECT_TRUE(outcome.out.ends_with("Done\n" + stops + "\n")) << outcome.out;

        // A fresh directory, since the run above has left APP in `work`. run_file() puts x.run
        // here, and verify then reads that same copy.
        TempDir check_dir;
        const Outcome check = run_file(check_dir.path(), bytes, {"--check"});
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.err, std::string("x.run: ") + c.check_says + "\n");

        const Outcome verify = run({tool_path(), {"qelpak", "verify", "x.run"}, check_dir.path(), {}, {}});
        EXPECT_EQ(verify.status, 1);
        // verify words the problem more fully than --check does: it adds the stored name and,
        // where a table gives one, the mode as letters.
        EXPECT_NE(verify.out.find(c.table ? "\nproblem: the setup program APP\\bin\\setup.sh is stored without "
                                            "an execute bit (rw-r--r--), so the run cannot start it\n"
                                          : "\nproblem: the setup program APP\\bin\\setup.sh has no execute bit: "
                                            "without an entry table it gets the mode of a new file, so the run "
                                            "cannot start it\n"),
                  std::string::npos)
            << verify.out;
        EXPECT_TRUE(verify.out.ends_with("x.run: FAILS: running it extracts every file, then stops with \"" +
                                         stops + "\" (exit status 126)\n"))
            << verify.out;
    }
}

// The run starts the file left at the setup program's path: a later entry
// of that path (in either separator) replaces it, and its mode decides.
// --check and verify judge that file, not the entry the slot names.
TEST(Receiver, ASetupProgramReplacedIsJudgedByTheFileThatIsRun)
{
    struct Case {
        const char *label;
        std::uint16_t named_mode;     // of the entry the slot names
        std::uint16_t replaced_mode;  // of the later entry of its path
        int status;                   // of the run
    };
    // In the first case entry 2 is executable but entry 3, written later to the same path, is not,
    // so the run stops with 126. The second case swaps the modes and succeeds with 0. Judging by
    // entry 2 alone would give the wrong answer both times.
    const std::vector<Case> cases = {
        {"replaced_without_execute_bit", 0755, 0644, 126},
        {"replaced_by_an_executable", 0644, 0755, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Payload payload;
        // Entries 2 and 3 differ in one separator and so name the same file on disk. setup_entry
        // keeps its default of 2, the entry that gets replaced.
        payload.items = {{"APP\\README.TXT", "read me\n", 0644},
                         {"APP\\setup.sh", setup_script, c.named_mode},
                         {"APP/setup.sh", setup_script, c.replaced_mode}};
        payload.empty_directories = {};
        const std::string bytes = make_file(payload).bytes;
        TempDir work;
        EXPECT_EQ(run_file(work.path(), bytes, {}).status, c.status);
        TempDir elsewhere;
        const Outcome check = run_file(elsewhere.path(), bytes, {"--check"});
        // The checks do not pass on the run's 126; any failure they foresee is status 1.
        EXPECT_EQ(check.status, c.status ? 1 : 0) << check.out << check.err;
        const Outcome verify = run({tool_path(), {"qelpak", "verify", "x.run"}, elsewhere.path(), {}, {}});
        EXPECT_EQ(verify.status, c.status ? 1 : 0) << verify.out;
        // The problem names entry 3, the replacing one, because its mode is what stops the run.
        if (c.status) {
            EXPECT_NE(verify.out.find("problem: the setup program APP\\setup.sh is replaced by entry 3, which "
                                      "is stored without an execute bit (rw-r--r--), so the run cannot start it\n"),
                      std::string::npos)
                << verify.out;
        }
    }
}

// The setup program gets the signals as a program started from the shell
// has them: those the extraction ignores are not ignored for it.
TEST(Receiver, SetupGetsDefaultSignals)
{
    Payload payload;
    // An inner shell sends itself the signal: with the default action it dies before its echo,
    // while an ignored signal, which a program inherits when it is started, would let the
    // "ignored" line through. The single quotes leave $$ to the inner shell, so the script itself
    // survives and prints "checked".
    payload.items[1].content = "#!/bin/sh\n"
                               "sh -c 'kill -PIPE $$; echo SIGPIPE ignored'\n"
                               "sh -c 'kill -XFSZ $$; echo SIGXFSZ ignored'\n"
                               "echo checked\n";
    TempDir work;
    const Outcome outcome = run_file(work.path(), make_file(payload).bytes, {});
    EXPECT_EQ(outcome.status, 0);
    // "checked" has to follow "Done" directly, which rules out an "ignored" line for either
    // signal.
    EXPECT_TRUE(outcome.out.ends_with("Done\nchecked\n")) << outcome.out;
}

// --check reads everything and makes nothing: an intact file passes, each
// damage is named on stderr with status 1.  Run without options, the same
// damaged file never gets to its setup program.
TEST(Receiver, CheckFindsDamage)
{
    const TableFileBytes intact = make_file(Payload{});
    // The 3000 bytes of table.dat are the last of the file, so its start is found by counting back
    // from the end, whatever the size of the stub.
    const std::size_t last_content = intact.bytes.size() - 3000;
    // `make` builds the bytes when the case runs, from the intact file or from a changed Payload.
    // Where extraction_fails is false the problem lies with the setup program, and the case tries
    // --check alone.
    struct Case {
        const char *label;
        std::function<std::string()> make;
        std::string problem;
        bool extraction_fails;
    };
    // Flipping one bit is sure to change the byte, whatever it held. For entry_missing, 4 + 18 + 1
    // = 23 bytes go besides the 3000 of content, so the file ends where entry 3 would begin: that
    // reads as too few entries, while a cut of 10 bytes reads as content that ends early.
    const std::vector<Case> cases = {
        {"content_changed",
         [&] {
             std::string bytes = intact.bytes;
             bytes[last_content + 100] ^= 1;
             return bytes;
         },
         "entry 3 'APP\\data\\table.dat': the content does not match its checksum", true},
        {"table_changed",
         [&] {
             std::string bytes = intact.bytes;
             bytes[intact.table_at + QELPAK_TABLE_HEADER_SIZE] ^= 1;
             return bytes;
         },
         "the entry table is damaged", true},
        {"cut_short", [&] { return intact.bytes.substr(0, intact.bytes.size() - 10); },
         "entry 3 'APP\\data\\table.dat': the content is cut short by the end of the file", true},
        {"entry_missing",
         [&] {
             return intact.bytes.substr(0, last_content - 4 - std::string("APP\\data\\table.dat").size() - 1);
         },
         "the archive holds fewer entries than its entry table counts", true},
        {"unsafe_name",
         [&] {
             Payload payload;
             payload.items[0].name = "APP\\..\\README.TXT";
             return make_file(payload).bytes;
         },
         "entry 1 'APP\\..\\README.TXT': the name does not stay inside the directory", true},
        {"setup_not_stored",
         [&] {
             Payload payload;
             payload.setup_entry = 9;
             return make_file(payload).bytes;
         },
         "the setup program is not among the stored files", false},
        {"setup_not_executable",
         [&] {
             Payload payload;
             payload.items[1].mode = 0644;
             return make_file(payload).bytes;
         },
         "the setup program is stored without an execute bit", false},
    };
    {
        // The undamaged file goes first, to show that the failures below come from the damage and
        // not from the file they are made of.
        TempDir work;
        const Outcome outcome = run_file(work.path(), intact.bytes, {"--check"});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, checked);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bytes = c.make();
        TempDir work;
        const Outcome checking = run_file(work.path(), bytes, {"--check"});
        EXPECT_EQ(checking.status, 1);
        // Standard output stays empty, so a script that reads it does not find half an answer.
        EXPECT_EQ(checking.out, "");
        EXPECT_EQ(checking.err, "x.run: " + c.problem + "\n");
        EXPECT_EQ(compare_trees({}, after_run(work.path())), "");
        if (c.extraction_fails) {
            // The same directory can be used again because --check was just shown to leave nothing
            // in it; an APP left there would make this run fail for another reason.
            const Outcome running = run_file(work.path(), bytes, {});
            EXPECT_EQ(running.status, 1);
            // Looks for both traces of the setup program, its output and its mark, as one of them
            // might be lost on its own.
            EXPECT_EQ(running.out.find("setup in"), std::string::npos) << running.out;
            EXPECT_FALSE(fs::exists(work / "APP" / "ran-setup"));
        }
    }
}

// --check says OK exactly where the run succeeds: names that the disk
// refuses once the entries before them are out are found without
// extracting, and the first failure in archive order is the one told.
TEST(Receiver, CheckFindsWhatTheRunMeetsOnTheDisk)
{
    struct Case {
        const char *label;
        std::vector<Item> items;
        std::vector<std::string> empty_directories;
        std::string problem;  // empty: the check passes and so does the run
        bool table = true;
    };
    // The first nine cases must fail and the rest must pass. In the_first_failure_is_told, entry 4
    // clashes with the directory made for entry 1, but entry 3 already fails and is the one named.
    // The path "APP\\d/f\\g\\h" mixes separators, so names have to be compared by their parts. The
    // passing cases guard against refusing too much, such as taking "ab" for something below "a".
    const std::vector<Case> cases = {
        {"path_through_an_earlier_file", {{"APP\\a", "1", 0644}, {"APP\\a\\b", "2", 0644}}, {},
         "entry 2 'APP\\a\\b': a directory on its path is the file of entry 1"},
        {"deeper_path_through_an_earlier_file",
         {{"APP\\d\\f", "1", 0644}, {"APP\\x", "2", 0644}, {"APP\\d/f\\g\\h", "3", 0644}}, {},
         "entry 3 'APP\\d/f\\g\\h': a directory on its path is the file of entry 1"},
        {"without_a_table", {{"APP\\a", "1"}, {"APP\\a\\b", "2"}}, {},
         "entry 2 'APP\\a\\b': a directory on its path is the file of entry 1", false},
        {"name_of_a_directory_made_before", {{"APP\\d\\x", "1", 0644}, {"APP\\d", "2", 0644}}, {},
         "entry 2 'APP\\d': the name is a directory made for entry 1"},
        {"name_of_a_directory_made_above_an_earlier_file",
         {{"APP\\d\\e\\x", "1", 0644}, {"APP\\y", "2", 0644}, {"APP\\d\\e", "3", 0644}}, {},
         "entry 3 'APP\\d\\e': the name is a directory made for entry 1"},
        {"the_first_failure_is_told",
         {{"APP\\d\\x", "1", 0644}, {"APP\\x", "2", 0644}, {"APP\\x\\y", "3", 0644}, {"APP\\d", "4", 0644}},
         {}, "entry 3 'APP\\x\\y': a directory on its path is the file of entry 2"},
        {"replaces_a_read_only_file", {{"APP\\a", "1", 0444}, {"APP\\b", "2", 0644}, {"APP\\a", "3", 0644}},
         {},
         "entry 3 'APP\\a': entry 1 of this name is stored read-only, and a read-only file is not "
         "replaced"},
        {"empty_directory_through_a_file", {{"APP\\a", "1", 0644}}, {"APP\\a\\e"},
         "an empty directory's path runs through the file of entry 1"},
        {"empty_directory_named_as_a_file", {{"APP\\a", "1", 0644}}, {"APP\\a"},
         "an empty directory has the name of the file of entry 1"},
        // What the disk takes.
        {"replaced_then_made_read_only", {{"APP\\a", "1", 0644}, {"APP\\a", "2", 0444}}, {}, ""},
        {"replaced_twice", {{"APP\\a", "1", 0644}, {"APP\\a", "2", 0600}, {"APP\\a", "3", 0644}}, {}, ""},
        {"names_that_share_the_first_bytes",
         {{"APP\\a\\c", "1", 0644}, {"APP\\ab", "2", 0644}, {"APP\\a.txt\\d", "3", 0644}, {"APP\\a.txt\\d2", "4", 0644}},
         {"APP\\a\\cd"}, ""},
        {"another_case_is_another_name_here", {{"APP\\a", "1", 0644}, {"APP\\A\\b", "2", 0644}}, {"APP\\A\\c"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The last argument names no setup program, so the status of the run depends on the
        // extraction alone.
        const std::string bytes =
            table_file(sfx_path(), "APP", c.items, c.empty_directories, c.table, 0).bytes;
        TempDir work;
        const Outcome checking = run_file(work.path(), bytes, {"--check"});
        // An empty `problem` expects silence on standard error and status 0; otherwise the one
        // line has to match exactly.
        EXPECT_EQ(checking.err, c.problem.empty() ? "" : "x.run: " + c.problem + "\n");
        EXPECT_EQ(checking.status, c.problem.empty() ? 0 : 1);
        EXPECT_EQ(checking.out.starts_with("OK: "), c.problem.empty()) << checking.out;
        EXPECT_EQ(compare_trees({}, after_run(work.path())), "");
        // The other half of the comparison: the same bytes are really extracted, in a directory
        // the check left empty, and have to succeed or fail as the check said.
        const Outcome running = run_file(work.path(), bytes, {});
        EXPECT_EQ(running.status, c.problem.empty() ? 0 : 1) << running.out << running.err;
    }
}

// The hostile cases of the shared table, each in an empty directory: the
// check passes exactly those whose run succeeds.
TEST(Receiver, CheckAgreesWithTheRunOnTheCaseTable)
{
    for (const Case &c : table()) {
        if (!c.setup.empty() || c.file_size_limit)
            continue;  // the run fails for what it finds on the disk
        if (c.tree_table && !walk_makes_trees)
            continue;  // not read by the walk of this build
        SCOPED_TRACE(c.name);
        TempDir work;
        make_sfx_file(work / "x.run", c.archive, c.data_offset, sfx_path(), c.table);
        const Outcome checking = run({work / "x.run", {"./x.run", "--check"}, work.path(), {}, {}});
        // A crash of the stub ends the whole test here, since there is no status to compare with
        // the run's.
        ASSERT_TRUE(checking.exited) << describe(checking);
        // The table may expect various failing statuses of the run, while --check has just one, so
        // they are compared as success or failure.
        EXPECT_EQ(checking.status, c.expected_exit == 0 ? 0 : 1) << checking.out << checking.err;
    }
}

// Without memory for what it keeps of each entry, --check says which
// check it could not make, and fails rather than claim it.
TEST(Receiver, CheckWithoutMemoryForTheNamesSaysSo)
{
    // The files are empty, so what grows with their number is what has to be kept about the
    // entries, not content. The numbers make all names different, and none of them clashes with
    // another.
    std::vector<Item> items;
    for (int k = 0; k < 200000; ++k)
        items.push_back({"APP\\" + std::to_string(k), "", 0644});
    const std::string bytes = table_file(sfx_path(), "APP", items, {}, true, 0).bytes;
    TempDir work;
    write_bytes(work / "x.run", bytes, fs::perms(0755));
    Command command{work / "x.run", {"./x.run", "--check"}, work.path(), {}, {}};
    // First without a limit, with the same command: this proves that the file passes, so the
    // failure below is due to the lack of memory.
    const Outcome enough = run(command);
    EXPECT_EQ(enough.status, 0) << enough.err;
    EXPECT_EQ(enough.out, "OK: 200000 files, 0 bytes, every content matches its checksum\n");
    // 2 << 20 is 2097152 bytes, about ten for each of the 200000 entries even before the stub's
    // own code and stack are counted.
    command.address_space_limit = 2 << 20;
    const Outcome short_of_memory = run(command);
    // The stub must end by itself with a message; being killed by a signal when memory runs out
    // would not do.
    ASSERT_TRUE(short_of_memory.exited) << describe(short_of_memory);
    EXPECT_EQ(short_of_memory.status, 1);
    // No "OK" may appear, not even a qualified one: a caller that reads standard output alone
    // would take it for a full pass.
    EXPECT_EQ(short_of_memory.out, "");
    EXPECT_EQ(short_of_memory.err,
              "x.run: the names were not checked against each other, for want of memory; all else holds\n");
}

// What --help, --version, --list and --check print is their answer: lost,
// the status says so, with the reason on stderr.  --check --quiet prints
// nothing to lose.
TEST(Receiver, LostAnswersFail)
{
    // Every write to this device fails for want of space, which stands in for a full disk without
    // having to fill one.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "this system has no /dev/full";
    const std::string file = make_file(Payload{}).bytes;
    for (const char *option : {"--help", "--version", "--list", "--check"}) {
        SCOPED_TRACE(option);
        TempDir work;
        write_bytes(work / "x.run", file, fs::perms(0755));
        Command full{work / "x.run", {"./x.run", option}, work.path(), {}, {}};
        // Here the stream is open and the write fails, while further down the descriptor does not
        // exist at all. The two give different reasons, and both must end in status 1.
        full.stdout_file = "/dev/full";
        const Outcome outcome = run(full);
        ASSERT_TRUE(outcome.exited) << describe(outcome);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "x.run: cannot write standard output: No space left on device\n");

        Command closed{work / "x.run", {"./x.run", option}, work.path(), {}, {}};
        closed.close_stdout = true;
        const Outcome lost = run(closed);
        ASSERT_TRUE(lost.exited) << describe(lost);
        EXPECT_EQ(lost.status, 1);
        EXPECT_EQ(lost.err, "x.run: cannot write standard output: Bad file descriptor\n");
        EXPECT_EQ(compare_trees({}, after_run(work.path())), "");
    }
    TempDir work;
    write_bytes(work / "x.run", file, fs::perms(0755));
    // The same full device, but nothing is written to it, so the result of the check alone decides
    // the status.
    Command quiet{work / "x.run", {"./x.run", "--check", "--quiet"}, work.path(), {}, {}};
    quiet.stdout_file = "/dev/full";
    EXPECT_EQ(run(quiet).status, 0);
}

// --list reads no content, so its totals are checked on a sparse file:
// the count of bytes is 64 bits wide on every stub.
TEST(Receiver, ListTotalsPastFourGiB)
{
    TempDir work;
    // Two sizes of 4294967295 and one of 5 add up to 8589934595, which is 3 more than 2 to the
    // power of 33: a 32-bit total would print 3. The file starts from an archive with no entries
    // and no table, so the modes are shown as question marks.
    write_sparse_file(work / "x.run", table_file(sfx_path(), "APP", {}, {}, false, 0).bytes,
                      {{"APP\\a", 0xffffffffu}, {"APP\\b", 0xffffffffu}, {"APP\\c", 5}});
    const Outcome outcome = run({work / "x.run", {"./x.run", "--list"}, work.path(), {}, {}});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "APP\n"
                           "-?????????  4294967295  APP\\a\n"
                           "-?????????  4294967295  APP\\b\n"
                           "-?????????           5  APP\\c\n"
                           "3 files, 8589934595 bytes\n");
}

// Arguments for a setup program the file does not name are refused, as a
// wrong command line is, before anything is made.
TEST(Receiver, ArgumentsWithoutASetupProgramAreRefused)
{
    Payload payload;
    payload.setup_entry = 0;
    const std::string file = make_file(payload).bytes;
    const std::string refused = wrong("--: this file names no setup program to take arguments");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // In the last case nothing follows "--", so there are no arguments to refuse and the files are
    // extracted. The second shows that --noexec does not excuse arguments here, although it drops
    // them when the file does name a setup program.
    for (const Case &c : std::vector<Case>{{{"--", "x"}, 2, refused},
                                          {{"--noexec", "--quiet", "--", "x", "y"}, 2, refused},
                                          {{"--quiet", "--"}, 0, ""}}) {
        SCOPED_TRACE(c.args.size());
        TempDir work;
        const Outcome outcome = run_file(work.path(), file, c.args);
        EXPECT_EQ(outcome.status, c.status);
        // Empty in all three cases: a refusal writes to standard error, and the run that succeeds
        // has --quiet.
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
        // The directory must be empty exactly when the command line was refused.
        EXPECT_EQ(after_run(work.path()).empty(), c.status != 0);
    }
}

// create --run: the setup program is a stored file with an execute bit,
// for Linux; the file names it to list, info and the stub's --list.
TEST(Receiver, CreateRun)
{
    TempDir root;
    const fs::path folder = root / "APP";
    fs::create_directory(folder);
    // One file that can be run and one that cannot, so that a refusal over the execute bit is told
    // apart from one over the name.
    write_bytes(folder / "install.sh", setup_script, fs::perms(0755));
    write_bytes(folder / "notes.txt", "notes\n", fs::perms(0644));
    // Runs the tool in `root`, so "x.run" and "APP" in the arguments are relative to it.
    const auto create = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"qelpak", "create", "--quiet", "-f"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run({tool_path(), argv, root.path(), {}, {}});
    };

    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    // The path is read relative to the folder, not to the current directory. "../APP/install.sh"
    // would lead back to a stored file and is refused all the same, for its form; an absolute path
    // gets the same message.
    const std::vector<Refusal> refusals = {
        {{"--run", "notes.txt", "x.run", "APP"},
         "qelpak: --run 'notes.txt': 'APP/notes.txt' has no execute bit, so it could not be run "
         "(chmod +x it)\n"},
        {{"--run", "absent.sh", "x.run", "APP"}, "qelpak: --run 'absent.sh': no such file is stored from 'APP'\n"},
        {{"--run", "../APP/install.sh", "x.run", "APP"},
         "qelpak: --run '../APP/install.sh': give a stored file as a path relative to the folder 'APP'\n"},
        {{"--run", "/bin/sh", "x.run", "APP"},
         "qelpak: --run '/bin/sh': give a stored file as a path relative to the folder 'APP'\n"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.args[1]);
        const Outcome outcome = create(r.args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, r.err);
        // A refusal must leave no output file behind; this also means that the creation below does
        // not find one.
        EXPECT_FALSE(fs::exists(root / "x.run"));
    }

    // A leading "./" is accepted and does not reach the stored name, which the three commands
    // below show as APP\install.sh.
    const Outcome made = create({"--run", "./install.sh", "x.run", "APP"});
    ASSERT_EQ(made.status, 0) << made.err;
    const Outcome listed = run({root / "x.run", {"./x.run", "--list"}, root.path(), {}, {}});
    EXPECT_EQ(listed.status, 0);
    // The stub and the tool have to give the same closing line; info shows the same words behind a
    // label of its own.
    EXPECT_TRUE(listed.out.ends_with("runs APP\\install.sh after extraction\n")) << listed.out;
    const Outcome tool_listed = run({tool_path(), {"qelpak", "list", "x.run"}, root.path(), {}, {}});
    EXPECT_TRUE(tool_listed.out.ends_with("runs APP\\install.sh after extraction\n")) << tool_listed.out;
    const Outcome info = run({tool_path(), {"qelpak", "info", "x.run"}, root.path(), {}, {}});
    EXPECT_NE(info.out.find("\nsetup:         runs APP\\install.sh after extraction\n"), std::string::npos)
        << info.out;

}

// verify names the setup program and says what its OK is for; a slot
// that names no entry fails it.  list --json gives its stored name.
TEST(Receiver, VerifyNamesTheSetupProgram)
{
    Payload payload;
    // Two entries, so slot 2 names the last one and slot 9 points past the end.
    payload.items = {{"APP\\README.TXT", "read me\n", 0644}, {"APP\\setup.sh", setup_script, 0755}};
    payload.empty_directories = {};
    for (const std::uint32_t entry : {2u, 9u}) {
        SCOPED_TRACE(entry);
        payload.setup_entry = entry;
        TempDir work;
        write_bytes(work / "x.run", make_file(payload).bytes, fs::perms(0755));
        const Outcome outcome = run({tool_path(), {"qelpak", "verify", "x.run"}, work.path(), {}, {}});
        const Outcome json = run({tool_path(), {"qelpak", "list", "--json", "x.run"}, work.path(), {}, {}});
        const auto doc = nlohmann::json::parse(json.out);
        // The number is given as the slot holds it, even when no entry has it; the name is then
        // null instead of being left out.
        EXPECT_EQ(doc["setup"]["entry"], entry);
        EXPECT_EQ(doc["setup"]["name"], entry == 2 ? nlohmann::json("APP\\setup.sh") : nlohmann::json(nullptr));
        if (entry == 2) {
            EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
            // Compared whole, note included, so that the OK cannot lose the remark that it does
            // not cover the setup program.
            EXPECT_EQ(outcome.out, "x.run: directory APP, 2 entries, " +
                                       std::to_string(8 + setup_script.size()) + " bytes\n"
                                       "setup: runs APP\\setup.sh after extraction\n"
                                       "x.run: OK: running it in an empty directory extracts 2 files into APP, "
                                       "every content as its checksum says\n"
                                       "note: the OK is for the archive, not for what its setup program does\n");
        } else {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_NE(outcome.out.find("setup: runs entry 9 after extraction, which it does not hold\n"
                                       "problem: the setup program is entry 9, but the archive holds 2 entries\n"),
                      std::string::npos)
                << outcome.out;
            // The verdict is the last line and gives the cause, while the "problem" line above it
            // gives the numbers.
            EXPECT_TRUE(outcome.out.ends_with(
                "x.run: FAILS: its setup program is not among the files it holds\n"))
                << outcome.out;
        }
    }
}

// The file create --run made runs its setup program with the arguments
// after "--", and takes its status.
TEST(Receiver, CreateRunExecutes)
{
    TempDir root;
    const fs::path folder = root / "APP";
    fs::create_directory(folder);
    write_bytes(folder / "install.sh", setup_script, fs::perms(0755));
    const Outcome made = run({tool_path(), {"qelpak", "create", "-q", "--run", "install.sh", "x.run", "APP"},
                              root.path(), {}, {}});
    ASSERT_EQ(made.status, 0) << made.err;
    // The execute bit reaches the disk through the entry table.
    std::ifstream made_file(root / "x.run", std::ios::binary);
    // Checked ahead of the run: without a table the setup program could not be started, and the
    // status below would be 126 with less of a hint why.
    ASSERT_TRUE(format::locate_archive(made_file, "'x.run'").has_table());
    // `root` already holds the folder APP that the file was made from, and extracting there would
    // fail with "File exists". The copy keeps the execute bit that create gave the file.
    TempDir work;
    fs::copy_file(root / "x.run", work / "x.run");
    const Outcome ran = run({work / "x.run", {"./x.run", "--", "status=5"}, work.path(), {}, {}});
    // The 5 comes from the setup program by way of its argument, which shows both that the
    // argument arrived and that the status was passed back.
    EXPECT_EQ(ran.status, 5);
    EXPECT_TRUE(ran.out.ends_with("Done\nsetup in APP with 1 arguments\n[status=5]\n")) << ran.out;
}

}  // namespace
}  // namespace qelpak::e2e
