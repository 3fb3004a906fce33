// qelpak making and reading self-extracting files for DOS: --target dos on
// create and attach, and what list, info and verify say of the result.  The
// made files are run under DOSBox, as a DOS user would run them.
#include "loaders.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qelpak::e2e {
namespace {

class DosTool : public ::testing::Test {
  protected:
    Outcome tool(const std::vector<std::string> &args) { return qelpak(args, dir.path()); }
    TempDir dir;
};

std::size_t dos_stub_size() { return fs::file_size(dos_stub_path()); }

TEST_F(DosTool, CreateStoresUpperCaseNamesBehindTheDosStub)
{
    if (dos_stub_path().empty())
        GTEST_SKIP() << "this build has no DOS stub";
    // Large enough that a Linux file would be padded for page alignment.
    make_folder(dir.path(), "Setup", {{"readme.txt", "read me\n"}, {"Big.Dat", pattern(2 << 20)}});
    const Outcome made = tool({"create", "--target", "dos", "SETUP.EXE", "Setup"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");

    const Outcome list = tool({"list", "SETUP.EXE"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, lines({"SETUP", "2097152  SETUP\\BIG.DAT", "      8  SETUP\\README.TXT",
                               "2 files, 2097160 bytes"}));
    const Outcome info = tool({"info", "SETUP.EXE"});
    ASSERT_EQ(info.status, 0) << info.err;
    const std::string size = std::to_string(dos_stub_size());
    EXPECT_NE(info.out.find("stub:          DOS, " + size + " bytes, made by qelpak\n"),
              std::string::npos)
        << info.out;
    // DOS copies through the program's own buffer: no alignment padding,
    // only the entry table between the stub and the archive.
    const std::uint64_t table = created_table_size(2), section = created_section_size("SETUP");
    EXPECT_NE(info.out.find("data_offset:   " + std::to_string(dos_stub_size() + table + section) + "\n"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("gap:           " + std::to_string(table + section) +
                            " bytes between the image and the archive: the entry table (" +
                            std::to_string(table) + " bytes) and the directory section (" +
                            std::to_string(section) + " bytes)\n"),
              std::string::npos)
        << info.out;

    // --stub with a DOS stub and no --target means DOS as well.
    const Outcome again =
        tool({"create", "--stub", dos_stub_path().string(), "AGAIN.EXE", "Setup"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_bytes(dir / "AGAIN.EXE"), read_bytes(dir / "SETUP.EXE"));
}

// Every name DOS would change or take for another is refused, all of them
// in one message, and nothing is written.
TEST_F(DosTool, CreateRefusesNamesThatDosWouldChange)
{
    if (dos_stub_path().empty())
        GTEST_SKIP() << "this build has no DOS stub";
    make_folder(dir.path(), "app",
                {{"longfilename.txt", "1"},
                 {"x.tar.gz", "2"},
                 {"two words", "3"},
                 {"con.txt", "4"},
                 {"Nul", "5"},
                 {"a.txt", "6"},
                 {"A.TXT", "7"},
                 {"caf\xc3\xa9", "8"},
                 {"plus+.txt", "9"},
                 {"ok.txt", "10"},
                 {"ext.long", "11"},
                 {"semi;c", "12"},
                 {"a=b", "13"},
                 {"[x]", "14"}});
    const Outcome made = tool({"create", "--target", "dos", "APP.EXE", "app"});
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.out, "");
    for (const std::string expected : {
             "qelpak: these names do not fit DOS, which keeps only 8.3 names in upper case and "
             "paths of at most 64 bytes:\n",
             "  'app/longfilename.txt': more than 8 characters before the extension\n",
             "  'app/x.tar.gz': more than one dot\n",
             "  'app/two words': a space\n",
             "  'app/con.txt': 'CON' is a DOS device, which DOS would open instead of a file\n",
             "  'app/Nul': 'NUL' is a DOS device",
             "  'app/A.TXT' and 'app/a.txt' would both be stored as 'APP\\A.TXT'\n",
             "  'app/caf\xc3\xa9': a byte above 127",
             "  'app/plus+.txt': the character '+'\n",
             "  'app/ext.long': an extension of more than 3 characters\n",
             "  'app/semi;c': the character ';'\n",
             "  'app/a=b': the character '='\n",
             "  'app/[x]': the character '['\n",
         })
        EXPECT_NE(made.err.find(expected), std::string::npos) << "missing " << expected << " in\n"
                                                              << made.err;
    EXPECT_EQ(made.err.find("ok.txt"), std::string::npos) << made.err;
    EXPECT_FALSE(fs::exists(dir / "APP.EXE"));

    // The directory name too.
    make_folder(dir.path(), "fine", {{"a.txt", "1"}});
    const Outcome named =
        tool({"create", "--target", "dos", "--name", "installer", "FINE.EXE", "fine"});
    EXPECT_EQ(named.status, 1);
    EXPECT_NE(named.err.find("the directory name 'installer': more than 8 characters"),
              std::string::npos)
        << named.err;
    EXPECT_FALSE(fs::exists(dir / "FINE.EXE"));
}

TEST_F(DosTool, StubAndTargetMustAgree)
{
    if (dos_stub_path().empty())
        GTEST_SKIP() << "this build has no DOS stub";
    make_folder(dir.path(), "app", {{"a.txt", "1"}});
    const Outcome linux_stub =
        tool({"create", "--target", "dos", "--stub", sfx_path().string(), "A.EXE", "app"});
    EXPECT_EQ(linux_stub.status, 1);
    EXPECT_EQ(linux_stub.err,
              "qelpak: " + sfx_path().string() + ": is a Linux stub, not one for --target dos\n");
    const Outcome dos_stub =
        tool({"create", "--target", "linux", "--stub", dos_stub_path().string(), "a.run", "app"});
    EXPECT_EQ(dos_stub.status, 1);
    EXPECT_NE(dos_stub.err.find("is a DOS stub, not one for --target linux"), std::string::npos);
    const Outcome unknown = tool({"create", "--target", "win", "a.run", "app"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "qelpak create: invalid argument 'win' for '--target' (linux, dos, windows, linux-arm64, linux-i386 or linux-armhf)\n"
                           "Try 'qelpak create --help' for more information.\n");
    EXPECT_FALSE(fs::exists(dir / "A.EXE"));
    EXPECT_FALSE(fs::exists(dir / "a.run"));
}

TEST_F(DosTool, AttachForDosChecksTheNames)
{
    if (dos_stub_path().empty())
        GTEST_SKIP() << "this build has no DOS stub";
    write_bytes(dir / "long.qpk",
                format::encode_name("APP") + entry("APP\\LONGNAME.TEXT", "x") + entry("APP\\OK", ""));
    const Outcome refused = tool({"attach", "--target", "dos", "LONG.EXE", "long.qpk"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "qelpak: 'long.qpk': entry 1 'APP\\LONGNAME.TEXT' at byte 4: not a DOS name: "
              "'LONGNAME.TEXT': an extension of more than 3 characters\n"
              "qelpak: 'long.qpk' would not extract cleanly; use --force to attach it anyway\n");
    EXPECT_FALSE(fs::exists(dir / "LONG.EXE"));
    // The same archive suits Linux, and --force attaches it for DOS anyway.
    EXPECT_EQ(tool({"attach", "long.run", "long.qpk"}).status, 0);
    EXPECT_EQ(tool({"attach", "--force", "--target", "dos", "LONG.EXE", "long.qpk"}).status, 0);

    write_bytes(dir / "good.qpk", format::encode_name("APP") + entry("APP\\README.TXT", "hi"));
    ASSERT_EQ(tool({"attach", "--target", "dos", "GOOD.EXE", "good.qpk"}).status, 0);
    const Outcome info = tool({"info", "GOOD.EXE"});
    EXPECT_NE(info.out.find("stub:          DOS, "), std::string::npos) << info.out;
}

// verify predicts a run under DOS: names meet without regard to case, and
// a name DOS would cut short is a warning.
TEST_F(DosTool, VerifyJudgesADosFileAsDosWouldRunIt)
{
    if (dos_stub_path().empty())
        GTEST_SKIP() << "this build has no DOS stub";
    const std::string archive = format::encode_name("demo") + entry("DEMO\\A.TXT", "1") +
                                entry("demo\\a.txt", "2") + entry("demo\\longname.text", "3");
    write_bytes(dir / "CASE.EXE", sfx_bytes(archive, 0, dos_stub_path()));
    const Outcome verify = tool({"verify", "CASE.EXE"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    const std::size_t at = fs::file_size(dos_stub_path());
    EXPECT_EQ(verify.out,
              lines({"CASE.EXE: directory demo, 3 entries, 3 bytes",
                     "warning: entry 2 'demo\\a.txt' at byte " + std::to_string(at + 21) +
                         ": the same path as entry 1, which it replaces",
                     "warning: entry 3 'demo\\longname.text' at byte " + std::to_string(at + 37) +
                         ": not a DOS name: 'longname.text': an extension of more than 3 "
                         "characters",
                     "CASE.EXE: OK: running it in an empty directory extracts 3 files into demo "
                     "(no entry table: contents not checked)"}));

    // Behind the Linux stub the same archive fails: "DEMO" is not "demo".
    write_bytes(dir / "case.run", sfx_bytes(archive));
    EXPECT_EQ(tool({"verify", "case.run"}).status, 1);
}

// DOS reads a byte above 127 in a name by its code page, and no two DOSes
// agree on it: DOSBox refuses nearly every one (0x82 and 0x90 below; it
// takes 0xA0), MS-DOS's code page 437 folds 0x82 'é' into 0x90 'É'.  What
// the run makes of such a name cannot be foreseen, so verify fails it,
// whether this DOSBox makes it or not.
TEST_F(DosTool, VerifyFailsNamesWithBytesAbove127)
{
    if (const std::string why = dos_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    struct Named {
        std::string entry;
        std::string shown;  // by verify
        bool dosbox_makes;
    };
    const std::vector<Named> cases = {{"X\\CAF\x82.TXT", "X\\CAF?.TXT", false},
                                      {"X\\\x90\\A.TXT", "X\\?\\A.TXT", false},
                                      {"X\\\xA0", "X\\?", true}};
    for (const Named &c : cases) {
        SCOPED_TRACE(printable(c.entry));
        const fs::path drive = dir / "drive";
        fs::remove_all(drive);
        fs::create_directories(drive / "WORK");
        write_bytes(drive / "CASE.EXE",
                    sfx_bytes(format::encode_name("X") + entry("X\\A.TXT", "a") + entry(c.entry, "b"), 0,
                              dos_stub_path()));
        const Outcome dosbox = run_dosbox(drive, "CD WORK\n" + run_and_record("C:\\CASE"));
        ASSERT_TRUE(dosbox.exited && dosbox.status == 0) << describe(dosbox) << dosbox.err;
        EXPECT_EQ(read_bytes(drive / "WORK" / "STATUS.TXT"), c.dosbox_makes ? "0\r\n" : "1\r\n");

        const Outcome verify = tool({"verify", "drive/CASE.EXE"});
        EXPECT_EQ(verify.status, 1) << verify.out;
        EXPECT_NE(verify.out.find("problem: entry 2 '" + c.shown + "' at byte " +
                                  std::to_string(dos_stub_size() + 15) + ": a byte above 127"),
                  std::string::npos)
            << verify.out;
        EXPECT_NE(verify.out.find("drive/CASE.EXE: FAILS: what DOS makes of a name with a byte above "
                                  "127 depends on its code page, so the run cannot be checked"),
                  std::string::npos)
            << verify.out;
        const Outcome json = tool({"verify", "--json", "drive/CASE.EXE"});
        EXPECT_NE(json.out.find("\"kind\": \"dos_code_page_byte\", \"severity\": \"error\""),
                  std::string::npos)
            << json.out;
    }
}

// DOS keeps a path of 64 bytes from the root directory's backslash: a
// deeper one fails the run, from the root already, and so verify fails it,
// quoting where the run stops.  A path that fits from the root passes.
TEST_F(DosTool, VerifyFailsAPathLongerThanDosKeeps)
{
    if (const std::string why = dos_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    std::string deep = "APP";
    for (int level = 0; level < 10; ++level)
        deep += "\\DIR0000" + std::to_string(level);
    const std::string too_long = deep + "\\F.TXT";  // 100 bytes from the root
    const std::string fits = "APP\\DIR00000\\DIR00001\\DIR00002\\DIR00003\\DIR00004\\DIR00005\\F.TXT";
    ASSERT_LE(fits.size() + 1, 64u);
    struct Run {
        std::string name;
        std::string archive;
        std::string status;  // the run's, under DOSBox
    };
    const std::vector<Run> runs = {
        {"LONG", format::encode_name("APP") + entry(too_long, "x"), "1\r\n"},
        {"FITS", format::encode_name("APP") + entry(fits, "x"), "0\r\n"},
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(run.name);
        const fs::path drive = dir / run.name;
        fs::create_directories(drive);
        write_bytes(drive / (run.name + ".EXE"), sfx_bytes(run.archive, 0, dos_stub_path()));
        const Outcome dosbox = run_dosbox(drive, run_and_record("C:\\" + run.name));
        ASSERT_TRUE(dosbox.exited && dosbox.status == 0) << describe(dosbox) << dosbox.err;
        EXPECT_EQ(read_bytes(drive / "STATUS.TXT"), run.status);
    }

    const Outcome verify = tool({"verify", "LONG/LONG.EXE"});
    EXPECT_EQ(verify.status, 1) << verify.out;
    EXPECT_NE(verify.out.find("has 100 bytes, over DOS's limit of 64"), std::string::npos) << verify.out;
    EXPECT_TRUE(verify.out.ends_with("LONG/LONG.EXE: FAILS: running it would stop with \"Error creating "
                                     "directory\"\n"))
        << verify.out;
    EXPECT_NE(tool({"verify", "--json", "LONG/LONG.EXE"}).out.find("\"kind\": \"dos_path_too_long\""),
              std::string::npos);
    EXPECT_EQ(tool({"verify", "FITS/FITS.EXE"}).status, 0);
}

// Under DOS a device name opens the device in any directory, and "..." and
// ".. " climb like "..": the stub refuses them at run time, whoever made
// the file.
TEST_F(DosTool, StubRefusesDeviceNamesAndDotsUnderDos)
{
    if (const std::string why = dos_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    struct Hostile {
        std::string entry;
        std::string shown;
    };
    const std::vector<Hostile> cases = {
        {"X\\CON", "X\\CON"}, {"X\\NUL.TXT", "X\\NUL.TXT"}, {"x\\com1\\a", "x\\com1\\a"},
        {"X\\...\\ESC.TXT", "X\\...\\ESC.TXT"}, {"X\\.. \\ESC.TXT", "X\\.. \\ESC.TXT"}};
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.entry);
        const fs::path drive = dir / "drive";
        fs::remove_all(drive);
        fs::create_directories(drive / "WORK");
        write_bytes(drive / "CASE.EXE",
                    sfx_bytes(format::encode_name("X") + entry("X\\A.TXT", "a") + entry(c.entry, "evil"),
                              0, dos_stub_path()));
        const Outcome dosbox = run_dosbox(drive, "CD WORK\n" + run_and_record("C:\\CASE"));
        ASSERT_TRUE(dosbox.exited && dosbox.status == 0) << describe(dosbox) << dosbox.err;
        EXPECT_EQ(read_bytes(drive / "WORK" / "STATUS.TXT"), "1\r\n");
        const std::string out = read_bytes(drive / "WORK" / "OUT.TXT");
        const auto banner_end = out.find("Creating");
        ASSERT_NE(banner_end, std::string::npos) << printable(out);
        EXPECT_EQ(out.substr(banner_end),
                  crlf("Creating directory: X\nExtracting: X\\A.TXT\nExtracting: " + c.shown +
                       "\nError unsafe path: " + c.shown + "\nDone\n"));
        Tree expected;
        expected["X"] = Node{Node::Kind::directory, "", std::nullopt};
        expected["X/A.TXT"] = Node{Node::Kind::file, "a", std::nullopt};
        expected["OUT.TXT"] = Node{Node::Kind::file, out, std::nullopt};
        expected["STATUS.TXT"] = Node{Node::Kind::file, "1\r\n", std::nullopt};
        const std::string differences = compare_trees(expected, snapshot(drive / "WORK"));
        EXPECT_TRUE(differences.empty()) << differences;
        EXPECT_EQ(snapshot(drive).size(), snapshot(drive / "WORK").size() + 2)
            << "something was written beside WORK";
    }
}

// A loaded driver's device is opened by its name in any directory, and no
// list of names knows every driver: with EMS, DOSBox's EMMXXXX0.  The stub
// asks DOS whether what it opened is a device and writes nothing to one;
// a file of that name is made as any other where no such driver is loaded.
TEST_F(DosTool, StubWritesNothingToADriversDevice)
{
    if (const std::string why = dos_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const fs::path drive = dir / "drive";
    fs::create_directories(drive / "WORK");
    write_bytes(drive / "CASE.EXE",
                sfx_bytes(format::encode_name("X") + entry("X\\A.TXT", "a") + entry("X\\EMMXXXX0", "evil") +
                              entry("X\\B.TXT", "b"),
                          0, dos_stub_path()));
    for (const bool ems : {true, false}) {
        SCOPED_TRACE(ems ? "with EMS" : "without EMS");
        fs::remove_all(drive / "WORK");
        fs::create_directories(drive / "WORK");
        const Outcome dosbox = run_dosbox(drive, "CD WORK\n" + run_and_record("C:\\CASE"), false, ems);
        ASSERT_TRUE(dosbox.exited && dosbox.status == 0) << describe(dosbox) << dosbox.err;
        const std::string out = read_bytes(drive / "WORK" / "OUT.TXT");
        const auto banner_end = out.find("Creating");
        ASSERT_NE(banner_end, std::string::npos) << printable(out);
        Tree expected;
        expected["X"] = Node{Node::Kind::directory, "", std::nullopt};
        expected["X/A.TXT"] = Node{Node::Kind::file, "a", std::nullopt};
        if (ems) {
            EXPECT_EQ(read_bytes(drive / "WORK" / "STATUS.TXT"), "1\r\n");
            EXPECT_EQ(out.substr(banner_end),
                      crlf("Creating directory: X\nExtracting: X\\A.TXT\nExtracting: X\\EMMXXXX0\n"
                           "Error creating file: X\\EMMXXXX0\nDone\n"));
        } else {
            EXPECT_EQ(read_bytes(drive / "WORK" / "STATUS.TXT"), "0\r\n");
            expected["X/EMMXXXX0"] = Node{Node::Kind::file, "evil", std::nullopt};
            expected["X/B.TXT"] = Node{Node::Kind::file, "b", std::nullopt};
        }
        expected["OUT.TXT"] = Node{Node::Kind::file, out, std::nullopt};
        expected["STATUS.TXT"] = Node{Node::Kind::file, ems ? "1\r\n" : "0\r\n", std::nullopt};
        const std::string differences = compare_trees(expected, snapshot(drive / "WORK"));
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

// The escape as it was found: run from C:\\OUTER\\CWD, the entry
// APP\\ ..\\ ..\\ ..\\AUTOEXEC.BAT replaced C:\\AUTOEXEC.BAT, for DOS drops
// the spaces and climbs.  Dots and spaces in any order are refused by the
// stub, verify, extract and attach, and so are names DOS reads as others;
// the DOS stub shows their bytes above 127 as they are, as DOS's code
// pages show them.
TEST_F(DosTool, SpacedDotsAndNamesDosMisreadsAreRefused)
{
    if (const std::string why = dos_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    struct Hostile {
        std::string entry;
        std::string reason;  // what verify and attach say of it
        std::string shown = "";  // how the tool shows the name, when not as it is
    };
    const std::string dots =
        " is made of dots and spaces only, which DOS reads as the directory itself or a parent";
    const std::vector<Hostile> cases = {
        {"APP\\ ..\\ ..\\ ..\\AUTOEXEC.BAT", "unsafe path: the component ' ..'" + dots},
        {"APP\\.. .\\ ..\\AUTOEXEC.BAT", "unsafe path: the component '.. .'" + dots},
        {"APP\\. .\\. .\\. .\\AUTOEXEC.BAT", "unsafe path: the component '. .'" + dots},
        {"APP\\AUTO EXEC.BAT",
         "unsafe path: 'AUTO EXEC.BAT': a space, which DOS drops: it would make 'AUTOEXEC.BAT'"},
        {"APP\\CAF\x82 \x9b" "2K.TXT",
         "unsafe path: 'CAF? ?2K.TXT': a space, which DOS drops: it would make 'CAF??2K.TXT'",
         "APP\\CAF? ?2K.TXT"},
        {"APP\\A.B.C", "unsafe path: 'A.B.C': a second dot, which DOS takes for no part of a name"},
        {"APP\\A+B", "unsafe path: 'A+B': the character '+', which DOS takes for a separator, a "
                      "redirection or a wildcard"},
    };
    for (const Hostile &c : cases) {
        SCOPED_TRACE(printable(c.entry));
        const std::string shown = c.shown.empty() ? c.entry : c.shown;
        const std::string archive =
            format::encode_name("APP") + entry("APP\\A.TXT", "a") + entry(c.entry, "evil");
        const fs::path drive = dir / "drive";
        fs::remove_all(drive);
        fs::create_directories(drive / "OUTER" / "CWD");
        write_bytes(drive / "AUTOEXEC.BAT", "@ECHO OFF\r\n");
        write_bytes(drive / "CASE.EXE", sfx_bytes(archive, 0, dos_stub_path()));
        const Outcome dosbox = run_dosbox(drive, "CD OUTER\\CWD\n" + run_and_record("C:\\CASE"));
        ASSERT_TRUE(dosbox.exited && dosbox.status == 0) << describe(dosbox) << dosbox.err;
        const fs::path cwd = drive / "OUTER" / "CWD";
        EXPECT_EQ(read_bytes(cwd / "STATUS.TXT"), "1\r\n");
        const std::string out = read_bytes(cwd / "OUT.TXT");
        const auto banner_end = out.find("Creating");
        ASSERT_NE(banner_end, std::string::npos) << printable(out);
        EXPECT_EQ(out.substr(banner_end),
                  crlf("Creating directory: APP\nExtracting: APP\\A.TXT\nExtracting: " + c.entry +
                       "\nError unsafe path: " + c.entry + "\nDone\n"));
        EXPECT_EQ(read_bytes(drive / "AUTOEXEC.BAT"), "@ECHO OFF\r\n");
        Tree expected;
        expected["APP"] = Node{Node::Kind::directory, "", std::nullopt};
        expected["APP/A.TXT"] = Node{Node::Kind::file, "a", std::nullopt};
        expected["OUT.TXT"] = Node{Node::Kind::file, out, std::nullopt};
        expected["STATUS.TXT"] = Node{Node::Kind::file, "1\r\n", std::nullopt};
        const std::string differences = compare_trees(expected, snapshot(cwd));
        EXPECT_TRUE(differences.empty()) << differences;
        // Beside it only OUTER, CASE.EXE and AUTOEXEC.BAT.
        EXPECT_EQ(snapshot(drive).size(), snapshot(cwd).size() + 4)
            << "something was written outside C:\\OUTER\\CWD";

        // verify of the same file says so, where it said OK before.
        const Outcome verify = tool({"verify", "drive/CASE.EXE"});
        EXPECT_EQ(verify.status, 1) << verify.out;
        EXPECT_NE(verify.out.find("problem: entry 2 '" + shown + "' at byte " +
                                  std::to_string(dos_stub_size() + 19) + ": " + c.reason + "\n"),
                  std::string::npos)
            << verify.out;
        // extract refuses it as the file's stub does.
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        const Outcome extract =
            qelpak({"extract", "--quiet", (drive / "CASE.EXE").string()}, dir / "out");
        EXPECT_EQ(extract.status, 1);
        EXPECT_NE(extract.out.find("\nError unsafe path: " + shown + "\n"), std::string::npos)
            << extract.out;
        EXPECT_EQ(snapshot(dir / "out").count("APP/A.TXT"), 1u);
        EXPECT_EQ(snapshot(dir / "out").size(), 2u) << "only APP and APP/A.TXT";
        write_bytes(dir / "case.qpk", archive);
        const Outcome attach = tool({"attach", "--target", "dos", "CASE2.EXE", "case.qpk"});
        EXPECT_EQ(attach.status, 1);
        EXPECT_NE(attach.err.find("entry 2 '" + shown + "' at byte 19: " + c.reason),
                  std::string::npos)
            << attach.err;
        EXPECT_FALSE(fs::exists(dir / "CASE2.EXE"));
    }
}

// DOS keeps 8.3 names: two long names that come out the same are one file,
// the later replacing the earlier, and so is a file one of them would need
// as a directory.  A device name is unsafe, as the DOS stub refuses it.
TEST_F(DosTool, VerifySeesNamesAsDosKeepsThem)
{
    if (dos_stub_path().empty())
        GTEST_SKIP() << "this build has no DOS stub";
    const std::string stub = sfx_bytes("", 0, dos_stub_path());
    const std::size_t at = stub.size();

    // "APP" at 0, entry 1 at 4, entry 2 at 30, entry 3 at 54.
    const std::string collide = format::encode_name("APP") +
                                entry("APP\\LONGFILENAME.TXT", "1") +
                                entry("APP\\longfilexx.txt", "2") + entry("APP\\LONGFILE.TXT\\X", "3");
    write_bytes(dir / "LONG.EXE", stub + collide);
    const Outcome verify = tool({"verify", "LONG.EXE"});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.out,
              lines({"LONG.EXE: directory APP, 3 entries, 3 bytes",
                     "warning: entry 1 'APP\\LONGFILENAME.TXT' at byte " + std::to_string(at + 4) +
                         ": not a DOS name: 'LONGFILENAME.TXT': more than 8 characters before the "
                         "extension",
                     "warning: entry 2 'APP\\longfilexx.txt' at byte " + std::to_string(at + 30) +
                         ": the same path as entry 1 once DOS cuts the names to 8.3 "
                         "('APP\\LONGFILE.TXT'), which it replaces",
                     "warning: entry 2 'APP\\longfilexx.txt' at byte " + std::to_string(at + 30) +
                         ": not a DOS name: 'longfilexx.txt': more than 8 characters before the "
                         "extension",
                     "problem: entry 3 'APP\\LONGFILE.TXT\\X' at byte " + std::to_string(at + 54) +
                         ": 'APP\\LONGFILE.TXT' is no directory but the file of entry 2 once DOS "
                         "cuts the names to 8.3 ('APP\\LONGFILE.TXT')",
                     "LONG.EXE: FAILS: running it would stop with \"Error creating directory\""}));
    // Behind the Linux stub the three are three paths, and the run makes
    // the directory the third one needs.
    write_bytes(dir / "long.run", sfx_bytes(collide));
    const Outcome on_linux = tool({"verify", "long.run"});
    EXPECT_EQ(on_linux.status, 0) << on_linux.out;
    EXPECT_EQ(on_linux.out.find("warning:"), std::string::npos) << on_linux.out;

    const std::string device = format::encode_name("APP") + entry("APP\\README.TXT", "1") +
                               entry("APP\\con.txt", "2");
    write_bytes(dir / "DEV.EXE", stub + device);
    const Outcome refused = tool({"verify", "DEV.EXE"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out,
              lines({"DEV.EXE: directory APP, 2 entries, 2 bytes",
                     "problem: entry 2 'APP\\con.txt' at byte " + std::to_string(at + 24) +
                         ": unsafe path: 'con.txt' is a DOS device name, which DOS would open in "
                         "place of a file",
                     "DEV.EXE: FAILS: running it would stop with \"Error unsafe path: "
                     "APP\\con.txt\""}));

    // attach judges for the stub it puts in front: for DOS the device is
    // refused, for Linux it is a plain name.
    write_bytes(dir / "dev.qpk", device);
    const Outcome for_dos = tool({"attach", "--target", "dos", "D.EXE", "dev.qpk"});
    EXPECT_EQ(for_dos.status, 1);
    EXPECT_EQ(for_dos.err,
              "qelpak: 'dev.qpk': entry 2 'APP\\con.txt' at byte 24: unsafe path: 'con.txt' is a "
              "DOS device name, which DOS would open in place of a file\n"
              "qelpak: 'dev.qpk' would not extract cleanly; use --force to attach it anyway\n");
    EXPECT_FALSE(fs::exists(dir / "D.EXE"));
    EXPECT_EQ(tool({"attach", "d.run", "dev.qpk"}).status, 0);
}

// The DOS stub makes a file stored without any write bit read-only, and
// DOS refuses to create a read-only file over it: verify fails a later
// entry of that name, in any case.  (DOSBox leaves the host's file as it was
// when asked for the attribute, so a run under it is no witness: verify
// judges for DOS itself.)
TEST_F(DosTool, VerifyFailsAReadOnlyFileReplaced)
{
    if (dos_stub_path().empty())
        GTEST_SKIP() << "this build has no DOS stub";
    const TableFileBytes file = table_file(
        dos_stub_path(), "APP", {{"APP\\README.TXT", "1", 0444}, {"APP\\readme.txt", "2", 0644}}, {});
    write_bytes(dir / "RO.EXE", file.bytes);
    const Outcome verify = tool({"verify", "RO.EXE"});
    EXPECT_EQ(verify.status, 1) << verify.out;
    EXPECT_EQ(verify.out,
              lines({"RO.EXE: directory APP, 2 entries, 2 bytes",
                     "problem: entry 2 'APP\\readme.txt' at byte " + std::to_string(file.entry_ends[0]) +
                         ": the same path as entry 1, which the run made read-only, so it cannot "
                         "replace it",
                     "RO.EXE: FAILS: running it would stop with \"Error creating file: "
                     "APP\\readme.txt\""}));

    // A write bit for anybody keeps it writable on DOS (not on Linux).
    const TableFileBytes writable = table_file(
        dos_stub_path(), "APP", {{"APP\\README.TXT", "1", 0466}, {"APP\\README.TXT", "2", 0644}}, {});
    write_bytes(dir / "RW.EXE", writable.bytes);
    const Outcome replaced = tool({"verify", "RW.EXE"});
    EXPECT_EQ(replaced.status, 0) << replaced.out;
    EXPECT_EQ(split_lines(replaced.out).at(1),
              "warning: entry 2 'APP\\README.TXT' at byte " + std::to_string(writable.entry_ends[0]) +
                  ": the same path as entry 1, which it replaces");
}

// The whole job under DOS: a folder made into a DOS file, started through
// PATH from another directory, as a user would.  DOS hands the program its
// full path, through which it finds its archive.
TEST_F(DosTool, MadeFileRunsUnderDos)
{
    if (const std::string why = dos_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string big = pattern(1 << 20);
    make_folder(dir.path(), "hello", {{"readme.txt", "Hello from DOS\r\n"}, {"data.bin", big}});
    fs::create_directories(dir / "drive" / "BIN");
    fs::create_directories(dir / "drive" / "WORK");
    ASSERT_EQ(tool({"create", "--target", "dos", "drive/BIN/HELLO.EXE", "hello"}).status, 0);

    const Outcome dosbox =
        run_dosbox(dir / "drive", "PATH C:\\BIN\nCD WORK\n" + run_and_record("HELLO"));
    ASSERT_TRUE(dosbox.exited && dosbox.status == 0) << describe(dosbox) << dosbox.err;
    EXPECT_EQ(read_bytes(dir / "drive" / "WORK" / "STATUS.TXT"), "0\r\n");
    const std::string out = read_bytes(dir / "drive" / "WORK" / "OUT.TXT");
    const auto banner_end = out.find("Creating");
    ASSERT_NE(banner_end, std::string::npos) << printable(out);
    EXPECT_EQ(out.substr(banner_end), crlf("Creating directory: HELLO\n"
                                           "Extracting: HELLO\\DATA.BIN\n"
                                           "Extracting: HELLO\\README.TXT\n"
                                           "Done\n"));
    EXPECT_EQ(out.substr(0, banner_end).find("QELPAK file extraction utility\r\n"), 0u);

    Tree expected;
    expected["HELLO"] = Node{Node::Kind::directory, "", std::nullopt};
    expected["HELLO/DATA.BIN"] = Node{Node::Kind::file, big, std::nullopt};
    expected["HELLO/README.TXT"] = Node{Node::Kind::file, "Hello from DOS\r\n", std::nullopt};
    expected["OUT.TXT"] = Node{Node::Kind::file, out, std::nullopt};
    expected["STATUS.TXT"] = Node{Node::Kind::file, "0\r\n", std::nullopt};
    const std::string differences = compare_trees(expected, snapshot(dir / "drive" / "WORK"));
    EXPECT_TRUE(differences.empty()) << differences;
}

// Subfolders for DOS: every component must be an 8.3 name, no two paths
// may meet once upper-cased (a file and a folder neither), and the path
// from the root directory, '\\' and the stored name, has at most 64
// bytes.  The longest that fits is taken and runs.
TEST_F(DosTool, CreateChecksEveryComponentAndThePathLength)
{
    if (dos_stub_path().empty())
        GTEST_SKIP() << "this build has no DOS stub";
    // "APP" and six folders of 8 characters: 57 bytes, 58 from the root.
    std::string deep = "app";
    for (int k = 1; k <= 6; ++k)
        deep += "/subdir_" + std::to_string(k);
    make_folder(dir.path(), "app", {});
    write_bytes(dir / "app" / "top.txt", "top");
    fs::create_directories(dir / deep);
    write_bytes(dir / deep / "1.txt", "fits");     // \APP\...\1.TXT: 64 bytes
    write_bytes(dir / deep / "12.txt", "over");    // 65 bytes
    fs::create_directory(dir / deep / "abcde");    // an empty folder, 64 bytes
    fs::create_directory(dir / deep / "abcdef");   // 65 bytes
    fs::create_directories(dir / "app" / "LongFolderName");
    write_bytes(dir / "app" / "LongFolderName" / "a.txt", "");
    fs::create_directories(dir / "app" / "sub");
    write_bytes(dir / "app" / "sub" / "x.txt", "");
    fs::create_directories(dir / "app" / "SUB");
    write_bytes(dir / "app" / "SUB" / "y.txt", "");
    write_bytes(dir / "app" / "data", "");
    fs::create_directory(dir / "app" / "DATA");

    const Outcome refused = tool({"create", "--target", "dos", "APP.EXE", "app"});
    EXPECT_EQ(refused.status, 1);
    const std::string upper =
        "\\APP\\SUBDIR_1\\SUBDIR_2\\SUBDIR_3\\SUBDIR_4\\SUBDIR_5\\SUBDIR_6";
    EXPECT_EQ(refused.err,
              lines({"qelpak: these names do not fit DOS, which keeps only 8.3 names in upper "
                     "case and paths of at most 64 bytes:",
                     "  'app/LongFolderName': more than 8 characters before the extension",
                     "  'app/DATA' and 'app/data' would both be stored as 'APP\\DATA'",
                     "  'app/SUB' and 'app/sub' would both be stored as 'APP\\SUB'",
                     "  '" + deep + "/12.txt': its path from the root directory, '" + upper +
                         "\\12.TXT', has 65 bytes, over DOS's limit of 64",
                     "  '" + deep + "/abcdef': its path from the root directory, '" + upper +
                         "\\ABCDEF', has 65 bytes, over DOS's limit of 64"}));
    EXPECT_FALSE(fs::exists(dir / "APP.EXE"));

    for (const std::string &gone : {deep + "/12.txt", deep + "/abcdef", std::string("app/LongFolderName"),
                                   std::string("app/SUB"), std::string("app/DATA")})
        fs::remove_all(dir / gone);
    const Outcome made = tool({"create", "--target", "dos", "APP.EXE", "app"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string deep_upper = upper.substr(1);
    EXPECT_EQ(tool({"list", "APP.EXE"}).out,
              lines({"APP", "0  APP\\DATA", "4  " + deep_upper + "\\1.TXT", "0  APP\\SUB\\X.TXT",
                     "3  APP\\TOP.TXT", "4 files, 7 bytes"}));

    if (const std::string why = dos_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    fs::create_directories(dir / "drive");
    fs::copy_file(dir / "APP.EXE", dir / "drive" / "APP.EXE");
    const Outcome dosbox = run_dosbox(dir / "drive", run_and_record("APP"));
    ASSERT_TRUE(dosbox.exited && dosbox.status == 0) << describe(dosbox) << dosbox.err;
    EXPECT_EQ(read_bytes(dir / "drive" / "STATUS.TXT"), "0\r\n");
    std::string on_disk = deep_upper;
    std::replace(on_disk.begin(), on_disk.end(), '\\', '/');
    EXPECT_EQ(read_bytes(dir / "drive" / on_disk / "1.TXT"), "fits");
    EXPECT_TRUE(fs::is_directory(dir / "drive" / on_disk / "ABCDE"));
}

// The DOS stub ignores the setup slot: verify warns of it and vouches for
// the extraction, where it says "runs" for a Linux file.
TEST_F(DosTool, VerifyWarnsThatTheDosStubIgnoresTheSetupProgram)
{
    if (dos_stub_path().empty())
        GTEST_SKIP() << "this build has no DOS stub";
    const std::vector<StoredFile> files = {{"APP\\SETUP.BAT", "@echo hi\r\n", 0755}};
    write_bytes(dir / "SETUP.EXE", table_file(dos_stub_path(), "APP", files, {}, true, 1).bytes);
    const Outcome verify = tool({"verify", "SETUP.EXE"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(verify.out,
              lines({"SETUP.EXE: directory APP, 1 entry, 10 bytes",
                     "warning: the file names a setup program (APP\\SETUP.BAT), which the DOS stub ignores: it "
                     "extracts the files and runs nothing",
                     "SETUP.EXE: OK: running it in an empty directory extracts 1 file into APP, every content "
                     "as its checksum says"}));
    // list and info say the same of it.
    const std::string ignored = "names APP\\SETUP.BAT as its setup program, which the DOS stub ignores";
    EXPECT_TRUE(tool({"list", "SETUP.EXE"}).out.ends_with("\n" + ignored + "\n"));
    EXPECT_NE(tool({"info", "SETUP.EXE"}).out.find("\nsetup:         " + ignored + "\n"), std::string::npos);
}

// qelpak extract takes a DOS file's names as the DOS stub does: those that
// differ in case, or only beyond 8.3, are one path, and each is written
// as DOS writes it.  The same file run under DOSBox leaves the same tree.
TEST_F(DosTool, ExtractWritesWhatTheDosStubWrites)
{
    if (dos_stub_path().empty())
        GTEST_SKIP() << "this build has no DOS stub";
    const std::string archive = format::encode_name("APP") + entry("app\\x.txt", "x") +
                                entry("APP\\Sub\\a.txt", "a") + entry("app\\SUB\\b.txt", "b") +
                                entry("APP\\X.TXT", "y") + entry("app\\sub\\LONGFILENAME.TXT", "1") +
                                entry("APP\\SUB\\LONGFILEXX.TXT", "2");
    fs::create_directories(dir / "drive" / "WORK");
    write_bytes(dir / "drive" / "CASE.EXE", sfx_bytes(archive, 0, dos_stub_path()));
    fs::create_directory(dir / "out");
    const Outcome extract = tool({"extract", "-q", "-C", "out", "drive/CASE.EXE"});
    EXPECT_EQ(extract.status, 0) << extract.out << extract.err;
    Tree expected;
    expected["APP"] = Node{Node::Kind::directory, "", std::nullopt};
    expected["APP/SUB"] = Node{Node::Kind::directory, "", std::nullopt};
    expected["APP/X.TXT"] = Node{Node::Kind::file, "y", std::nullopt};
    expected["APP/SUB/A.TXT"] = Node{Node::Kind::file, "a", std::nullopt};
    expected["APP/SUB/B.TXT"] = Node{Node::Kind::file, "b", std::nullopt};
    expected["APP/SUB/LONGFILE.TXT"] = Node{Node::Kind::file, "2", std::nullopt};
    std::string differences = compare_trees(expected, snapshot(dir / "out"));
    EXPECT_TRUE(differences.empty()) << differences;

    if (const std::string why = dos_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const Outcome dosbox = run_dosbox(dir / "drive", "CD WORK\n" + run_and_record("C:\\CASE"));
    ASSERT_TRUE(dosbox.exited && dosbox.status == 0) << describe(dosbox) << dosbox.err;
    EXPECT_EQ(read_bytes(dir / "drive" / "WORK" / "STATUS.TXT"), "0\r\n");
    fs::remove(dir / "drive" / "WORK" / "STATUS.TXT");
    fs::remove(dir / "drive" / "WORK" / "OUT.TXT");
    differences = compare_trees(expected, snapshot(dir / "drive" / "WORK"));
    EXPECT_TRUE(differences.empty()) << differences;
}

}  // namespace
}  // namespace qelpak::e2e
