// qelpak extract beyond what the case table covers: -C DIR, and files it
// must refuse before touching the disk.
#include "case_table.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace qelpak::e2e {
namespace {

// Every case of the table that runs without a file size limit: the file
// run with DIR as its current directory, and `qelpak extract -C DIR` run
// from elsewhere with relative paths, print the same bytes and leave the
// same tree, and tell the same reasons on stderr.  The file lives
// outside both directories.
TEST(Extract, IntoDirectoryAsIfRunThere)
{
    for (const Case &c : table()) {
        if (c.file_size_limit || !c.data_offset)
            continue;
        SCOPED_TRACE(c.name);
        TempDir root;
        fs::create_directories(root / "files");
        fs::create_directories(root / "ran");
        fs::create_directories(root / "into");
        fs::create_directories(root / "elsewhere");
        apply_setup(c.setup, root / "ran");
        apply_setup(c.setup, root / "into");
        make_sfx_file(root / "files" / "x.run", c.archive, c.data_offset, sfx_path(), c.table);

        const Outcome ran = run({root / "files" / "x.run", {"x.run"}, root / "ran", {}, {}});
        const Outcome into =
            qelpak({"extract", "-C", "../into", "../files/x.run"}, root / "elsewhere");
        ASSERT_TRUE(ran.exited && into.exited) << describe(ran) << " / " << describe(into);
        EXPECT_EQ(into.status, ran.status);
        EXPECT_EQ(into.out, ran.out);
        // The same reasons on stderr, in the same words, under its own name.
        std::string reasons;
        for (const std::string &line : split_lines(ran.err))
            reasons += "qelpak" + line.substr(line.find(':')) + "\n";
        EXPECT_EQ(into.err, reasons);
        const std::string differences =
            compare_trees(snapshot(root / "ran"), snapshot(root / "into"));
        EXPECT_TRUE(differences.empty()) << "-C left another tree than the run:\n" << differences;
        EXPECT_TRUE(fs::is_empty(root / "elsewhere")) << "extract wrote into its own directory";
    }
}

struct Refusal {
    std::string label;
    std::function<void(const fs::path &)> setup;  // in the working directory
    std::vector<std::string> args;
    std::string message_start;  // after "qelpak: "
};

// Refused with one message on stderr, nothing on stdout, and the working
// directory as it was: no directory made, no file written.
TEST(Extract, RefusesBeforeTouchingTheDisk)
{
    const std::string good = sfx_bytes(format::encode_name("pkg") + entry("pkg\\a", "a"));
    const auto with_good = [&](const fs::path &d) {
        write_bytes(d / "x.run", good, fs::perms(0755));
    };
    // A file inside the directory its archive makes, named by an entry.
    const std::string inside =
        sfx_bytes(format::encode_name("d") + entry("d\\x.run", "overwritten"));
    const auto inside_at = [&](const fs::path &folder) {
        return [&, folder](const fs::path &d) {
            fs::create_directories(d / folder / "d");
            write_bytes(d / folder / "d" / "x.run", inside, fs::perms(0755));
        };
    };
    const std::vector<Refusal> refusals = {
        {"the file inside the directory it makes",
         inside_at("."),
         {"extract", "d/x.run"},
         "refusing to extract 'd/x.run': it lies inside '"},
        {"the same with -C",
         inside_at("sub"),
         {"extract", "-C", "sub", "sub/d/x.run"},
         "refusing to extract 'sub/d/x.run': it lies inside '"},
        {"the same through a symbolic link",
         [&](const fs::path &d) {
             inside_at(".")(d);
             fs::create_symlink("d", d / "link");
         },
         {"extract", "link/x.run"},
         "refusing to extract 'link/x.run': it lies inside '"},
        {"missing -C directory",
         with_good,
         {"extract", "-C", "nowhere", "x.run"},
         "cannot extract into 'nowhere': no such directory"},
        {"missing -C directory below a missing one",
         with_good,
         {"extract", "-C", "a/b", "x.run"},
         "cannot extract into 'a/b'"},
        {"-C names a file",
         [&](const fs::path &d) {
             with_good(d);
             write_bytes(d / "plain", "text");
         },
         {"extract", "-C", "plain", "x.run"},
         "cannot extract into 'plain': not a directory"},
        {"a copied executable",
         [](const fs::path &d) { fs::copy_file("/bin/true", d / "true"); },
         {"extract", "true"},
         "no archive found"},
        {"a text file",
         [](const fs::path &d) { write_bytes(d / "notes.txt", "just some text\n"); },
         {"extract", "notes.txt"},
         "no archive found"},
        {"an empty file",
         [](const fs::path &d) { write_bytes(d / "empty", ""); },
         {"extract", "empty"},
         "no archive found"},
        {"the bare stub",
         [](const fs::path &d) { fs::copy_file(sfx_path(), d / "stub"); },
         {"extract", "stub"},
         "no archive found"},
        {"not ours, with -C",
         [](const fs::path &d) { write_bytes(d / "notes.txt", "text\n"); },
         {"extract", "-C", ".", "notes.txt"},
         "no archive found"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.label);
        TempDir d;
        r.setup(d.path());
        const Tree before = snapshot(d.path());
        const Outcome outcome = qelpak(r.args, d.path());
        ASSERT_TRUE(outcome.exited) << describe(outcome);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(outcome.err.starts_with("qelpak: " + r.message_start)) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        const std::string differences = compare_trees(before, snapshot(d.path()));
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

// The file being read is never written: an entry naming it lies outside
// the directory the archive makes, and the directory cannot be made where
// the file is, nor where it already holds the file.  Running the file and
// `qelpak extract` from outside that directory print the same and leave it
// as it was (from inside, extract refuses up front: see above).
TEST(Extract, NeverWritesTheFileItReads)
{
    struct Attempt {
        std::string label;
        std::string archive;
        std::string file;  // in the working directory, or in d
        std::vector<std::string> messages;
        bool makes_d;  // the run leaves an empty d behind
    };
    const std::vector<Attempt> attempts = {
        {"an entry naming the file",
         format::encode_name("d") + entry("setup.run", "overwritten"),
         "setup.run",
         {"Creating directory: d", "Extracting: setup.run", "Error unsafe path: setup.run", "Done"},
         true},
        {"the directory record naming the file",
         format::encode_name("setup.run") + entry("setup.run\\x", "overwritten"),
         "setup.run",
         {"Creating directory: setup.run", "Error creating directory"},
         false},
        {"the file inside the directory, named by an entry",
         format::encode_name("d") + entry("d\\x.run", "overwritten"),
         "d/x.run",
         {"Creating directory: d", "Error creating directory"},
         false},
    };
    for (const Attempt &a : attempts) {
        SCOPED_TRACE(a.label);
        TempDir d;
        fs::create_directories(d / "d");
        const std::string bytes = sfx_bytes(a.archive);
        write_bytes(d / a.file, bytes, fs::perms(0755));
        if (a.makes_d)
            fs::remove(d / "d");
        const Tree before = snapshot(d.path());

        const Outcome ran = run({d / a.file, {"./" + a.file}, d.path(), {}, {}});
        std::string why;
        const auto messages = after_banner(ran.out, why);
        ASSERT_TRUE(messages) << why;
        EXPECT_EQ(*messages, lines(a.messages));
        EXPECT_EQ(ran.status, 1);
        if (a.makes_d)
            fs::remove(d / "d");
        EXPECT_TRUE(compare_trees(before, snapshot(d.path())).empty());
        if (a.file.find('/') != std::string::npos)
            continue;

        const Outcome extracted = qelpak({"extract", a.file}, d.path());
        EXPECT_EQ(extracted.status, 1);
        EXPECT_EQ(extracted.out, ran.out);
        if (a.makes_d)
            fs::remove(d / "d");
        EXPECT_TRUE(compare_trees(before, snapshot(d.path())).empty());
    }
}

// --update runs a file again over what an earlier run made: the directory
// it names is taken, each stored file replaces its own name whole, and a
// directory that somebody else could have put things in is refused before
// anything in it is written.
TEST(Extract, UpdateRunsAgain)
{
    if (!walk_makes_trees)
        GTEST_SKIP() << "the walk takes an existing directory with the software trees";
    TempDir root;
    const std::string bytes =
        sfx_bytes(format::encode_name("pkg") + entry("pkg\\a", "new a") + entry("pkg\\sub\\b", "new b"));
    write_bytes(root / "x.run", bytes, fs::perms(0755));
    fs::create_directories(root / "work" / "pkg" / "sub");
    write_bytes(root / "work" / "pkg" / "a", "an older and longer a");
    write_bytes(root / "work" / "pkg" / "kept", "not in the archive");

    const Outcome without = qelpak({"extract", "-q", "../x.run"}, root / "work");
    EXPECT_EQ(without.status, 1) << describe(without);
    EXPECT_EQ(read_bytes(root / "work" / "pkg" / "a"), "an older and longer a");

    const Outcome again = qelpak({"extract", "-q", "--update", "../x.run"}, root / "work");
    EXPECT_EQ(again.status, 0) << describe(again);
    EXPECT_NE(again.out.find("Updating directory: pkg\n"), std::string::npos) << again.out;
    EXPECT_EQ(read_bytes(root / "work" / "pkg" / "a"), "new a");
    EXPECT_EQ(read_bytes(root / "work" / "pkg" / "sub" / "b"), "new b");
    EXPECT_EQ(read_bytes(root / "work" / "pkg" / "kept"), "not in the archive");

    fs::permissions(root / "work" / "pkg" / "sub", fs::perms::group_write, fs::perm_options::add);
    write_bytes(root / "work" / "pkg" / "sub" / "b", "old b");
    const Outcome shared = qelpak({"extract", "-q", "--update", "../x.run"}, root / "work");
    EXPECT_EQ(shared.status, 1) << describe(shared);
    EXPECT_NE(shared.err.find("Operation not permitted"), std::string::npos) << shared.err;
    EXPECT_EQ(read_bytes(root / "work" / "pkg" / "sub" / "b"), "old b");
}

}  // namespace
}  // namespace qelpak::e2e
