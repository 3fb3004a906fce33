// The whole software tree made by `create --target windows` and run under
// Wine, and a tree without links and big files made for DOS and run under
// DOSBox: the same folder comes back as those systems keep it (links as
// links or as copies of their targets, hard links as copies, times to
// Windows's 100 ns and DOS's 2 seconds).
#include "loaders.hpp"
#include "software_tree.hpp"
#include "support.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

namespace qelpak::e2e {
namespace {

Stamp to_100ns(Stamp t) { return {t.seconds, t.nanoseconds / 100 * 100}; }

// What a Windows run left of the tree: every folder and file, each link a
// link or a file with its target's content, every time of a folder and a
// file to 100 ns.
std::string compare_for_windows(const SoftwareTree &tree, const fs::path &made)
{
    std::string differences;
    for (const auto &[path, node] : snapshot(tree.app)) {
        if (path == ".git" || path.starts_with(".git/"))
            continue;
        const fs::path source = tree.app / path, result = made / path;
        const Status got = status_of(result);
        if (!got.found) {
            differences += path + ": missing\n";
            continue;
        }
        if (node.kind == Node::Kind::directory) {
            if (!S_ISDIR(got.st.st_mode))
                differences += path + ": not a directory\n";
        } else {
            // A link may be made as a copy: its target's content either way.
            if (!fs::is_regular_file(result) || read_bytes(result) != read_bytes(source))
                differences += path + ": not the content of " + path + "\n";
        }
        if (node.kind != Node::Kind::symlink && to_100ns(status_of(source).time()) != got.time())
            differences += path + ": time " + describe(got.time()) + ", not " + describe(status_of(source).time()) + "\n";
    }
    for (const auto &[path, node] : snapshot(made))
        if (!fs::exists(tree.app / path) && !fs::is_symlink(tree.app / path))
            differences += path + ": not in the tree\n";
    if (to_100ns(status_of(tree.app).time()) != status_of(made).time())
        differences += "the directory's own time\n";
    return differences;
}

TEST(WholeTree, RoundTripUnderWine)
{
    const Loader &windows = loader("windows");
    if (const std::string why = unavailable(windows); !why.empty())
        GTEST_SKIP() << why;
    if (const std::string &why = links_not_landed(); !why.empty())
        GTEST_SKIP() << why;
    if (!stub_says("symbolic links made as copies", windows.stub))
        GTEST_SKIP() << "not landed yet: the Windows host makes no links";
    TempDir dir;
    const SoftwareTree tree(dir.path(), true);
    const Outcome made = qelpak({"create", "--target", "windows", "--exclude-vcs", "app.exe", "app"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    TempDir work;
    fs::copy_file(dir / "app.exe", work / "app.exe");
    const Outcome ran = run_program(windows, {work.path(), "app.exe"});
    ASSERT_TRUE(ran.exited && !ran.timed_out) << describe(ran);
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::string why;
    const std::string out = strip_crlf(ran.out, why);
    EXPECT_EQ(why, "");
    const auto messages = after_banner(out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, tree.messages());
    // At most the one note that links were made as copies.
    EXPECT_LE(split_lines(ran.err).size(), 1u) << ran.err;
    fs::remove(work / "app.exe");
    const std::string differences = compare_for_windows(tree, work / "app");
    EXPECT_TRUE(differences.empty()) << differences;
}

// 8.3 names, a hard-linked pair (made as two files), a file of 1990, an
// empty folder and a version-control folder to leave out.
TEST(WholeTree, RoundTripUnderDosbox)
{
    const Loader &dos = loader("dos");
    if (const std::string why = unavailable(dos); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    for (const char *folder : {"app/bin", "app/.git", "app/empty"})
        fs::create_directories(dir / folder);
    const fs::path app = make_folder(dir.path(), "app", {{"bin/tool.sh", "tool\n"}, {"old.txt", "1990\n"},
                                                         {"new.txt", "2026\n"}, {".git/HEAD", "ref\n"}});
    fs::create_hard_link(app / "bin/tool.sh", app / "bin/tool2.sh");
    set_time(app / "old.txt", old_time);
    set_time(app / "new.txt", Stamp{1796000001, 999999999});  // an odd second
    set_time(app / "bin/tool.sh", tree_time);
    const Outcome made = qelpak({"create", "--target", "dos", "--exclude-vcs", "APP.EXE", "app"}, dir.path());
    if (made.status != 0 && made.err.find("exclude-vcs") != std::string::npos)
        GTEST_SKIP() << "not landed yet: " << made.err;
    ASSERT_EQ(made.status, 0) << made.err;
    TempDir drive;
    fs::create_directory(drive / "WORK");
    fs::copy_file(dir / "APP.EXE", drive / "WORK/APP.EXE");
    const Outcome ran = run_program(dos, {drive / "WORK", "APP.EXE"});
    ASSERT_TRUE(ran.exited) << describe(ran);
    EXPECT_EQ(ran.status, 0);
    std::string why;
    const std::string out = strip_crlf(ran.out, why);
    EXPECT_EQ(why, "");
    const auto messages = after_banner(out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, lines({"Creating directory: APP", "Creating directory: APP\\BIN", "Extracting: APP\\BIN\\TOOL.SH",
                                "Extracting: APP\\BIN\\TOOL2.SH", "Extracting: APP\\NEW.TXT", "Extracting: APP\\OLD.TXT",
                                "Creating directory: APP\\EMPTY", "Done"}));
    const Node dir_node{Node::Kind::directory, "", std::nullopt};
    const Tree expected = {{"APP", dir_node},
                           {"APP/BIN", dir_node},
                           {"APP/BIN/TOOL.SH", {Node::Kind::file, "tool\n", std::nullopt}},
                           {"APP/BIN/TOOL2.SH", {Node::Kind::file, "tool\n", std::nullopt}},
                           {"APP/EMPTY", dir_node},
                           {"APP/NEW.TXT", {Node::Kind::file, "2026\n", std::nullopt}},
                           {"APP/OLD.TXT", {Node::Kind::file, "1990\n", std::nullopt}}};
    Tree left = snapshot(drive / "WORK");
    for (const char *name : {"APP.EXE", "OUT.TXT", "STATUS.TXT"})
        left.erase(name);
    const std::string differences = compare_trees(expected, left);
    EXPECT_TRUE(differences.empty()) << differences;

    // Times, where they reach the host's files: to the even second below.
    // DOSBox 0.74 accepts a time a program sets on a file (5701h) and
    // keeps none.
    const Stamp old_made = status_of(drive / "WORK/APP/OLD.TXT").time();
    if (old_made.seconds > old_time.seconds + 86400 * 366)
        GTEST_SKIP() << "no time reached the host's files (OLD.TXT has " << describe(old_made)
                     << "): this DOSBox keeps none that a program sets";
    EXPECT_EQ(old_made, (Stamp{old_time.seconds / 2 * 2, 0}));
    EXPECT_EQ(status_of(drive / "WORK/APP/NEW.TXT").time(), (Stamp{1796000000, 0}));
    EXPECT_EQ(status_of(drive / "WORK/APP/BIN/TOOL.SH").time(), (Stamp{tree_time.seconds / 2 * 2, 0}));
}

}  // namespace
}  // namespace qelpak::e2e
