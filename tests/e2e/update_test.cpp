// Running an installer a second time: without --update an existing
// directory stops the run as it always has; with it the stub (and `qelpak
// extract --update`) says "Updating directory", replaces the files the
// archive holds (content, mode and time), leaves the others alone, and
// refuses a directory someone else could change under it, never following
// a link planted in the tree.
#include "software_tree.hpp"
#include "support.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace qelpak::e2e {
namespace {

class Update : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Version 1, already installed in `work`; version 2 the file to run.
        write_file(v1 / "app/bin/tool", "tool 1\n", 0755, Stamp{1600000000, 1});
        write_file(v1 / "app/doc/a", "a\n", 0644, Stamp{1600000000, 2});
        write_file(v1 / "app/etc/conf", "conf 1\n", 0644, Stamp{1600000000, 3});
        write_file(v2 / "app/bin/tool", "tool 2, longer\n", 0700, Stamp{1700000000, 111});
        write_file(v2 / "app/doc/a", "a\n", 0644, Stamp{1600000000, 2});
        write_file(v2 / "app/etc/conf", "conf 2\n", 0640, Stamp{1700000000, 333});
        write_file(v2 / "app/new/file", "new\n", 0644, Stamp{1700000000, 444});
        for (const TempDir *d : {&v1, &v2})
            ASSERT_EQ(qelpak({"create", "--compression=none", "app.run", "app"}, d->path()).status, 0);
        // Installed: version 1, and files of the user's own.
        fs::copy_file(v1 / "app.run", work / "x.run");
        ASSERT_EQ(run_stub({}).status, 0);
        fs::remove(work / "x.run");
        fs::copy_file(v2 / "app.run", work / "x.run");
        write_bytes(work / "app/local.txt", "mine\n");
        write_bytes(work / "app/etc/local.conf", "mine too\n");
    }

    static void write_file(const fs::path &path, const std::string &content, unsigned mode, Stamp time)
    {
        fs::create_directories(path.parent_path());
        write_bytes(path, content);
        fs::permissions(path, fs::perms(mode));
        set_time(path, time);
    }

    Outcome run_stub(const std::vector<std::string> &options) const
    {
        std::vector<std::string> argv{"./x.run"};
        argv.insert(argv.end(), options.begin(), options.end());
        return run({work / "x.run", argv, work.path(), {}, {}});
    }

    std::string messages(const Outcome &ran) const
    {
        std::string why;
        const auto after = after_banner(ran.out, why);
        EXPECT_TRUE(after) << why;
        return after.value_or("");
    }

    TempDir v1, v2, work;
};

// The tests of the option itself, each run by the stub and by extract,
// where they take it.
class UpdateOption : public Update {
  protected:
    void SetUp() override
    {
        // The Linux host's part: the one that makes links.
        if (const std::string &why = links_not_landed(); !why.empty())
            GTEST_SKIP() << why;
        if (stub_takes("--update"))
            runners.push_back("the stub");
        else
            missing += "not landed yet: the stub has no --update. ";
        if (qelpak({"extract", "--help"}, work.path()).out.find("--update") != std::string::npos)
            runners.push_back("qelpak extract");
        else
            missing += "not landed yet: qelpak extract has no --update. ";
        if (runners.empty())
            GTEST_SKIP() << missing;
        Update::SetUp();
    }
    void TearDown() override
    {
        if (!missing.empty() && !HasFailure())
            GTEST_SKIP() << missing;
    }

    Outcome run_update(const std::string &runner) const
    {
        return runner == "the stub" ? run_stub({"--update"}) : qelpak({"extract", "--update", "x.run"}, work.path());
    }

    std::vector<std::string> runners;
    std::string missing;
};

const std::string updated_messages = lines({"Updating directory: app", "Extracting: app\\bin\\tool",
                                            "Extracting: app\\doc\\a", "Extracting: app\\etc\\conf",
                                            "Creating directory: app\\new", "Extracting: app\\new\\file",
                                            "Done"});

TEST_F(Update, WithoutTheOptionAnExistingDirectoryStopsTheRun)
{
    const Tree before = snapshot(work / "app");
    const Outcome ran = run_stub({});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(messages(ran), "Creating directory: app\nError creating directory\n");
    EXPECT_EQ(ran.err, "x.run: app: File exists\n");
    const std::string differences = compare_trees(before, snapshot(work / "app"));
    EXPECT_TRUE(differences.empty()) << differences;
}

// Files the archive holds come back as version 2 has them; the user's stay;
// a second update changes nothing more.  The stub and extract alike.
TEST_F(UpdateOption, ReplacesTheArchivesFilesAndKeepsTheRest)
{
    const Tree expected = [&] {
        Tree t = snapshot(v2 / "app");
        t["local.txt"] = {Node::Kind::file, "mine\n", 0644};
        t["etc/local.conf"] = {Node::Kind::file, "mine too\n", 0644};
        return t;
    }();
    auto check = [&](const std::string &who) {
        SCOPED_TRACE(who);
        const std::string differences = compare_trees(expected, snapshot(work / "app"));
        EXPECT_TRUE(differences.empty()) << differences;
        for (const char *name : {"bin/tool", "doc/a", "etc/conf", "new/file"})
            EXPECT_EQ(status_of(work / "app" / name).time(), status_of(v2 / "app" / name).time()) << name;
        EXPECT_TRUE(control_byte_names(work.path()).empty());
    };
    for (const std::string &runner : runners) {
        SCOPED_TRACE(runner);
        fs::remove_all(work / "app/new");
        write_bytes(work / "app/bin/tool", "changed since\n");
        Outcome ran = run_update(runner);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        EXPECT_EQ(messages(ran), updated_messages);
        check("once");
        ran = run_update(runner);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(messages(ran), lines({"Updating directory: app", "Extracting: app\\bin\\tool",
                                        "Extracting: app\\doc\\a", "Extracting: app\\etc\\conf",
                                        "Extracting: app\\new\\file", "Done"}));
        check("twice");
    }
}

// A tree with a second name of a file (a library's soname) runs again: the
// two names an earlier run made are one file, which a replacement is
// renamed over, never written into.
TEST_F(UpdateOption, ATreeWithSecondNamesRunsAgain)
{
    TempDir source, here;
    write_file(source / "app/lib/libx.so.1", "library\n", 0644, Stamp{1700000000, 5});
    fs::create_hard_link(source / "app/lib/libx.so.1", source / "app/lib/libx.so");
    ASSERT_EQ(qelpak({"create", "--compression=none", "app.run", "app"}, source.path()).status, 0);
    fs::copy_file(source / "app.run", here / "x.run");
    ASSERT_EQ(run({here / "x.run", {"./x.run"}, here.path(), {}, {}}).status, 0);
    for (const std::string &runner : runners) {
        SCOPED_TRACE(runner);
        const Outcome ran = runner == "the stub" ? run({here / "x.run", {"./x.run", "--update"}, here.path(), {}, {}})
                                                 : qelpak({"extract", "--update", "x.run"}, here.path());
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        EXPECT_EQ(status_of(here / "app/lib/libx.so").st.st_ino, status_of(here / "app/lib/libx.so.1").st.st_ino);
        EXPECT_EQ(read_bytes(here / "app/lib/libx.so"), "library\n");
    }
}

// A directory of the tree that someone else could write to, or that is
// someone else's, or a link planted where the archive has a directory or a
// file: the update stops there, writes nothing through it and nothing
// outside.
TEST_F(UpdateOption, RefusesWhatSomeoneElseCouldChange)
{
    TempDir outside;
    struct Case {
        std::string label;
        std::function<void()> plant;
        std::string messages;
        bool needs_root = false;
    };
    const std::string stopped_at_etc =
        lines({"Updating directory: app", "Extracting: app\\bin\\tool", "Extracting: app\\doc\\a",
               "Creating directory: app\\etc", "Error creating directory", "Done"});
    const std::vector<Case> cases = {
        {"a directory inside writable by its group", [&] { fs::permissions(work / "app/etc", fs::perms(0775)); },
         stopped_at_etc},
        {"a directory inside writable by others", [&] { fs::permissions(work / "app/etc", fs::perms(0757)); },
         stopped_at_etc},
        {"a directory inside owned by another user",
         [&] { ASSERT_EQ(::chown((work / "app/etc").c_str(), 65534, 65534), 0); }, stopped_at_etc, true},
        {"the directory itself writable by its group", [&] { fs::permissions(work / "app", fs::perms(0775)); },
         "Creating directory: app\nError creating directory\n"},
        {"the directory itself owned by another user",
         [&] { ASSERT_EQ(::chown((work / "app").c_str(), 65534, 65534), 0); },
         "Creating directory: app\nError creating directory\n", true},
        {"a link to a folder outside where a directory is",
         [&] {
             fs::remove_all(work / "app/etc");
             fs::create_directory_symlink(outside.path(), work / "app/etc");
         },
         stopped_at_etc},
        {"a link to a file outside where a file is",
         [&] {
             write_bytes(outside / "victim", "outside\n");
             fs::remove(work / "app/doc/a");
             fs::create_symlink(outside / "victim", work / "app/doc/a");
         },
         lines({"Updating directory: app", "Extracting: app\\bin\\tool", "Extracting: app\\doc\\a",
                "Error creating file: app\\doc\\a", "Done"})},
    };
    for (const std::string &runner : runners)
    for (const Case &c : cases) {
        SCOPED_TRACE(runner + ": " + c.label);
        if (c.needs_root && ::geteuid() != 0)
            continue;  // another user's directory takes root to make
        fs::remove_all(work / "app");
        for (const auto &e : fs::directory_iterator(outside.path()))
            fs::remove_all(e.path());
        fs::copy_file(v1 / "app.run", work / "v1.run");
        ASSERT_EQ(run({work / "v1.run", {"./v1.run"}, work.path(), {}, {}}).status, 0);
        fs::remove(work / "v1.run");
        c.plant();
        const Tree outside_before = snapshot(outside.path());
        const std::string conf_before = status_of(work / "app/etc/conf").found ? read_bytes(work / "app/etc/conf") : "";

        const Outcome ran = run_update(runner);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(messages(ran), c.messages);
        EXPECT_NE(ran.err, "");
        std::string differences = compare_trees(outside_before, snapshot(outside.path()));
        EXPECT_TRUE(differences.empty()) << "written outside:\n" << differences;
        if (c.messages == stopped_at_etc && !fs::is_symlink(work / "app/etc")) {
            EXPECT_EQ(read_bytes(work / "app/etc/conf"), conf_before);
        }
        EXPECT_FALSE(fs::exists(work / "app/new"));
        EXPECT_TRUE(control_byte_names(work.path()).empty());
        fs::permissions(work / "app", fs::perms(0755));
    }
}

}  // namespace
}  // namespace qelpak::e2e
