// How a self-extracting file is started: the stub must find its own file
// however it was named on the command line, and a second run must not
// touch what the first one extracted.
#include "format/archive.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace qelpak::e2e {
namespace {

const std::string archive = format::encode_name("pkg") + format::encode_name("pkg\\a.txt") +
                            [] {
                                const auto size = format::encode_size(6);
                                return std::string(size.begin(), size.end());
                            }() +
                            "hello\n";

const std::string extracted = lines({"Creating directory: pkg", "Extracting: pkg\\a.txt", "Done"});

Tree extracted_tree()
{
    return {{"pkg", {Node::Kind::directory, "", std::nullopt}},
            {"pkg/a.txt", {Node::Kind::file, "hello\n", std::nullopt}}};
}


// The run extracted the archive into `work`, which held nothing before.
void expect_extracted(const Outcome &outcome, const fs::path &work)
{
    ASSERT_TRUE(outcome.exited) << describe(outcome);
    std::string why;
    const auto messages = after_banner(outcome.out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, extracted);
    EXPECT_EQ(outcome.status, 0);
    const std::string differences = compare_trees(extracted_tree(), snapshot(work));
    EXPECT_TRUE(differences.empty()) << differences;
}

class StubStart : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fs::create_directory(work);
        fs::create_directories(program.parent_path());
        make_sfx_file(program, archive);
    }

    TempDir root;
    const fs::path work = root / "work";           // current directory, empty
    const fs::path program = root / "bin" / "pkg.run";  // elsewhere
};

TEST_F(StubStart, ThroughPath)
{
    // The shell finds pkg.run on PATH and passes the bare name as argv[0],
    // which names no file in the current directory.
    const std::string path = "PATH=" + program.parent_path().string() + ":/usr/bin:/bin";
    const Outcome outcome =
        run({"/bin/sh", {"sh", "-c", "pkg.run"}, work, std::vector<std::string>{path}, {}});
    expect_extracted(outcome, work);
}

// Without /proc (some containers and chroots) the stub cannot ask for its
// own executable; a file of the same name in the current directory must
// not be taken for it.  Hiding /proc takes a mount namespace of our own.
TEST_F(StubStart, ThroughPathWithoutProc)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "hiding /proc needs root (unshare -m and a tmpfs mount over it)";
    if (!fs::exists("/usr/bin/unshare"))
        GTEST_SKIP() << "unshare (util-linux) is not installed";
    // The decoy is a stub too, with an archive of its own.
    make_sfx_file(work / "pkg.run", format::encode_name("decoy"));

    const std::string path = "PATH=" + program.parent_path().string() + ":/usr/bin:/bin";
    const Outcome outcome =
        run({"/usr/bin/unshare",
             {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && test ! -e /proc/self && pkg.run"},
             work, std::vector<std::string>{path}, {}});
    ASSERT_TRUE(outcome.exited) << describe(outcome);
    if (outcome.status != 0 && outcome.out.empty())
        GTEST_SKIP() << "no mount namespace here: " << outcome.err;
    std::string why;
    const auto messages = after_banner(outcome.out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, extracted);
    EXPECT_FALSE(fs::exists(work / "decoy"));
    EXPECT_TRUE(fs::exists(work / "pkg" / "a.txt"));
}

TEST_F(StubStart, ThroughSymlink)
{
    const fs::path link = root / "links" / "install";
    fs::create_directories(link.parent_path());
    fs::create_symlink("../bin/pkg.run", link);
    expect_extracted(run({link, {link.string()}, work, {}, {}}), work);
}

TEST_F(StubStart, ThroughRelativePath)
{
    expect_extracted(run({"../bin/pkg.run", {"../bin/pkg.run"}, work, {}, {}}), work);
}

TEST_F(StubStart, UnusualArgv0)
{
    // argv[0] is whatever the parent chose; none of these leads to the file.
    const std::vector<std::vector<std::string>> argvs = {
        {""}, {}, {"pkg.run"}, {"/nonexistent/pkg.run"}, {"a name with spaces"}};
    for (const auto &args : argvs) {
        SCOPED_TRACE(args.empty() ? "no argv at all" : "argv[0] = \"" + args[0] + "\"");
        fs::remove_all(work);
        fs::create_directory(work);
        expect_extracted(run({program, args, work, {}, {}}), work);
    }
}

TEST_F(StubStart, SecondRunLeavesFirstRunsFiles)
{
    const Command command{program, {program.string()}, work, {}, {}};
    expect_extracted(run(command), work);
    const auto first_time = fs::last_write_time(work / "pkg" / "a.txt");

    const Outcome again = run(command);
    ASSERT_TRUE(again.exited) << describe(again);
    std::string why;
    const auto messages = after_banner(again.out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, lines({"Creating directory: pkg", "Error creating directory"}));
    EXPECT_EQ(again.status, 1);
    const std::string differences = compare_trees(extracted_tree(), snapshot(work));
    EXPECT_TRUE(differences.empty()) << differences;
    EXPECT_EQ(fs::last_write_time(work / "pkg" / "a.txt"), first_time);
}

}  // namespace
}  // namespace qelpak::e2e
