// The Windows host layer on its own, under Wine: its driver
// (windows_host/driver.cpp) asks the World for one operation per argument
// and prints each result, and the tree Wine writes into its Unix directory
// shows what was made: files that take their name only whole, times,
// links (copies of their target where the system makes none), second
// names as copies, directories' times, free space and --update.
#include "support.hpp"
#include "loaders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qelpak::e2e {
namespace {

const fs::path driver = QELPAK_E2E_WINDOWS_HOST_DRIVER;

struct DriverRun {
    std::string out;
    std::string err;
};

class WindowsHost : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (const std::string why = windows_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        if (driver.empty() || !fs::exists(driver))
            GTEST_SKIP() << "no driver of the Windows host layer in this build";
        fs::create_directory(work);
    }

    // The operations run by the driver in `work`; its lines, CR LF read as
    // "\n".
    DriverRun drive(const std::vector<std::string> &operations)
    {
        fs::copy_file(driver, work / "host.exe", fs::copy_options::overwrite_existing);
        const Outcome outcome = run_wine(work / "host.exe", operations, work);
        fs::remove(work / "host.exe");
        EXPECT_TRUE(outcome.exited && !outcome.timed_out && outcome.status == 0) << describe(outcome);
        std::string why;
        DriverRun result{strip_crlf(outcome.out, why), ""};
        EXPECT_EQ(why, "");
        result.err = strip_crlf(outcome.err, why);
        return result;
    }

    Tree tree() { return snapshot(work); }

    TempDir root;
    const fs::path work = root / "work";
};

using Kind = Node::Kind;
const Node directory{Kind::directory, "", std::nullopt};
Node file(const std::string &content, std::optional<unsigned> mode = std::nullopt)
{
    return {Kind::file, content, mode};
}

// The modification time as Wine left it on the Unix file.
struct timespec mtime_of(const fs::path &path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

void expect_tree(const Tree &expected, const Tree &actual)
{
    const std::string differences = compare_trees(expected, actual);
    EXPECT_TRUE(differences.empty()) << differences;
}

// A file is written beside its name and takes it only when kept: one not
// kept leaves nothing, or the file that was there with its bytes; a
// refused name is left as it was.  No temporary stays behind either way.
TEST_F(WindowsHost, AFileTakesItsNameOnlyWhenKept)
{
    const DriverRun run = drive({"dir|app", "file|app\\kept.txt|new|0644|-|1", "file|app\\dropped.txt|bad|0644|-|0",
                                 "file|app\\old.txt|first|0644|-|1", "file|app\\old.txt|second|0644|-|0",
                                 "file|app\\old.txt|third|0644|-|1", "file|app\\ro.txt|locked|0444|-|1",
                                 "file|app\\ro.txt|over|0644|-|1", "dir|app\\sub", "file|app\\sub|x|0644|-|1"});
    EXPECT_EQ(run.out, lines({"dir app: 0", "file app\\kept.txt: 0", "file app\\dropped.txt: 0",
                              "file app\\old.txt: 0", "file app\\old.txt: 0", "file app\\old.txt: 0",
                              "file app\\ro.txt: 0", "file app\\ro.txt: -1 Permission denied", "dir app\\sub: 0",
                              "file app\\sub: -1 Is a directory"}));
    expect_tree({{"app", directory},
                 {"app/kept.txt", file("new")},
                 {"app/old.txt", file("third")},
                 {"app/ro.txt", file("locked", 0444)},
                 {"app/sub", directory}},
                tree());
}

// Times reach the file and the directory in Windows' 100 ns units: before
// 1970, in this century, past 2038, with the nanoseconds cut to them.
TEST_F(WindowsHost, TimesAreGivenToFilesAndDirectories)
{
    struct Case {
        const char *time;
        long long seconds;
        long nanoseconds;
    };
    const std::vector<Case> cases = {
        {"0.0", 0, 0},
        {"-86400.500000000", -86400, 500000000},
        {"1000000000.123456789", 1000000000, 123456700},
        {"4102444800.999999999", 4102444800LL, 999999900},
    };
    std::vector<std::string> operations = {"dir|app"};
    std::vector<std::string> expected = {"dir app: 0"};
    for (std::size_t k = 0; k < cases.size(); k++) {
        const std::string n = std::to_string(k);
        operations.push_back("file|app\\f" + n + "|x|-|" + cases[k].time + "|1");
        operations.push_back("dir|app\\d" + n);
        operations.push_back("dirtime|app\\d" + n + "|" + cases[k].time);
        expected.insert(expected.end(), {"file app\\f" + n + ": 0", "dir app\\d" + n + ": 0",
                                         "dirtime app\\d" + n + ": 0"});
    }
    // The record's directory last, through the handle held since it was
    // made; a missing one is no directory to time.
    operations.insert(operations.end(), {"dirtime|app|1234567890.0", "dirtime|app\\none|0.0"});
    expected.insert(expected.end(), {"dirtime app: 0", "dirtime app\\none: -1 No such file or directory"});
    EXPECT_EQ(drive(operations).out, lines(expected));
    for (std::size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE(cases[k].time);
        for (const std::string name : {"f", "d"}) {
            const struct timespec t = mtime_of(work / "app" / (name + std::to_string(k)));
            EXPECT_EQ(t.tv_sec, cases[k].seconds) << name;
            EXPECT_EQ(t.tv_nsec, cases[k].nanoseconds) << name;
        }
    }
    EXPECT_EQ(mtime_of(work / "app").tv_sec, 1234567890);
}

// A symbolic link to a file: a link where the system makes one, otherwise
// a copy of the file its target leads to, said once on standard error.
// '/' and '\' separate, "." and empty components are passed over, ".."
// climbs from the link's own directory; a link replaces a file of its
// name.  A directory, a missing file or a directory in the way cannot be
// copied.
TEST_F(WindowsHost, ALinkIsALinkOrACopyOfItsTarget)
{
    const DriverRun run = drive({"dir|app", "dir|app\\lib", "dir|app\\lib\\deep",
                                 "file|app\\lib\\real.so|library|0644|-|1", "file|app\\top.txt|top|0644|-|1",
                                 "file|app\\lib\\was|old|0644|-|1", "link|app\\lib\\same|real.so|1500000000.0",
                                 "link|app\\lib\\deep\\up|..\\./real.so|-", "link|app\\lib\\deep\\two|../..//top.txt|-",
                                 "link|app\\lib\\was|real.so|-", "link|app\\chain|lib/same|-",
                                 "link|app\\todir|lib|-", "link|app\\missing|nothing|-",
                                 "link|app\\lib|top.txt|-"});
    EXPECT_EQ(run.out, lines({"dir app: 0", "dir app\\lib: 0", "dir app\\lib\\deep: 0",
                              "file app\\lib\\real.so: 0", "file app\\top.txt: 0", "file app\\lib\\was: 0",
                              "link app\\lib\\same: 0", "link app\\lib\\deep\\up: 0", "link app\\lib\\deep\\two: 0",
                              "link app\\lib\\was: 0", "link app\\chain: 0",
                              "link app\\todir: -1 Operation not permitted",
                              "link app\\missing: -1 Operation not permitted", "link app\\lib: -1 Is a directory"}));
    const bool copied = !fs::is_symlink(work / "app" / "lib" / "same");
    EXPECT_EQ(run.err, copied ? "host.exe: symbolic links made as copies: this system allows no symbolic links here\n"
                              : "");
    for (const auto &[name, content] : std::vector<std::pair<std::string, std::string>>{
             {"app/lib/same", "library"},
             {"app/lib/deep/up", "library"},
             {"app/lib/deep/two", "top"},
             {"app/lib/was", "library"},
             {"app/chain", "library"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::is_symlink(work / name), !copied);
        EXPECT_EQ(read_bytes(work / name), content);
    }
    if (copied) { // a copy of its own, with the link's time
        EXPECT_EQ(mtime_of(work / "app" / "lib" / "same").tv_sec, 1500000000);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / "app" / "todir")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / "app" / "missing")));
}

// A second name is a copy with its own attributes; the name's refusals are
// create_file's, and the first name must be a file.
TEST_F(WindowsHost, AHardLinkIsACopy)
{
    // More than one read of the copy, too long for a command line: put
    // there first, and the directory taken as --update takes it.
    const std::string big(300000, 'b');
    fs::create_directory(work / "app");
    write_bytes(work / "app" / "a.txt", big);
    const DriverRun run = drive({"update", "dir|app", "dir|app\\sub", "file|app\\ro.txt|locked|0444|-|1", "hard|app\\sub\\b.txt|app\\a.txt|0444|2000.0",
                                 "hard|app\\ro.txt|app\\a.txt|-|-", "hard|app\\c.txt|app\\none|-|-",
                                 "hard|app\\d.txt|app\\sub|-|-"});
    EXPECT_EQ(run.out, lines({"dir app: 1", "dir app\\sub: 0", "file app\\ro.txt: 0",
                              "hard app\\sub\\b.txt: 0", "hard app\\ro.txt: -1 Permission denied",
                              "hard app\\c.txt: -1 No such file or directory",
                              "hard app\\d.txt: -1 Is a directory"}));
    EXPECT_EQ(run.err, "");
    expect_tree({{"app", directory},
                 {"app/a.txt", file(big, 0644)},
                 {"app/ro.txt", file("locked", 0444)},
                 {"app/sub", directory},
                 {"app/sub/b.txt", file(big, 0444)}},
                tree());
    EXPECT_EQ(fs::hard_link_count(work / "app" / "sub" / "b.txt"), 1u);
    EXPECT_EQ(mtime_of(work / "app" / "sub" / "b.txt").tv_sec, 2000);
}

// --update takes the record's directory where it is, and the run then
// replaces the files it writes and keeps the others; without it, or when
// the name is no directory of its own (a file, a link to one elsewhere),
// nothing is taken.
TEST_F(WindowsHost, UpdateTakesAnExistingDirectory)
{
    fs::create_directories(work / "app" / "sub");
    write_bytes(work / "app" / "sub" / "old.txt", "old");
    write_bytes(work / "app" / "other.txt", "mine");
    write_bytes(work / "plain", "");
    fs::create_directory(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", work / "linked");

    EXPECT_EQ(drive({"dir|app"}).out, lines({"dir app: -1 File exists"}));
    EXPECT_EQ(drive({"update", "dir|plain"}).out, lines({"dir plain: -1 Not a directory"}));
    EXPECT_EQ(drive({"update", "dir|linked"}).out, lines({"dir linked: -1 Too many levels of symbolic links"}));
    const DriverRun run = drive({"update", "dir|app", "dir|app\\sub", "file|app\\sub\\old.txt|new|0644|-|1",
                                 "file|app\\sub\\added.txt|added|0644|-|1"});
    EXPECT_EQ(run.out, lines({"dir app: 1", "dir app\\sub: 1", "file app\\sub\\old.txt: 0",
                              "file app\\sub\\added.txt: 0"}));
    Tree actual = tree();
    actual.erase("plain");
    actual.erase("linked");
    expect_tree({{"app", directory},
                 {"app/other.txt", file("mine")},
                 {"app/sub", directory},
                 {"app/sub/old.txt", file("new")},
                 {"app/sub/added.txt", file("added")}},
                actual);
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

// Free space is the volume's, in its clusters; Windows knows no limit on
// the number of files.
TEST_F(WindowsHost, FreeSpaceIsTheVolumes)
{
    const DriverRun run = drive({"free"});
    const std::vector<std::string> got = split_lines(run.out);
    ASSERT_EQ(got.size(), 1u) << run.out;
    ASSERT_TRUE(got[0].starts_with("free: 1 ")) << got[0];
    const unsigned long block = std::stoul(got[0].substr(8));
    EXPECT_TRUE(block >= 512 && block % 512 == 0) << block;
}

}  // namespace
}  // namespace qelpak::e2e
