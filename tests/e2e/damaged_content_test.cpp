// A content that does not match its checksum leaves nothing under its
// stored name and no temporary beside it; a file of that name already
// there (an update) keeps its old bytes; and with --check-first nothing is
// made at all.  The stub and `qelpak extract` alike.
#include "format/archive.hpp"
#include "software_tree.hpp"
#include "support.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace qelpak::e2e {
namespace {

class DamagedContent : public ::testing::Test {
  protected:
    void SetUp() override
    {
        make_folder(dir.path(), "src", {{"a-small", "small content"}, {"b-large", pattern(100000)}, {"c-last", "last"}});
    }

    // The folder made into `file` (stored, so that contents lie as they
    // are) with `options`, and the entries' places.
    std::string make(const std::string &file, const std::vector<std::string> &options = {})
    {
        std::vector<std::string> args{"create", "--compression=none"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {file, "src"});
        const Outcome made = qelpak(args, dir.path());
        EXPECT_EQ(made.status, 0) << made.err;
        const std::string bytes = read_bytes(dir / file);
        std::istringstream in(bytes);
        scan = format::scan_archive(in, format::read_data_offset(bytes, format::data_offset_field(bytes)),
                                    bytes.size());
        EXPECT_EQ(scan.entries.size(), 3u);
        return bytes;
    }

    // `bytes` with one byte of entry `k`'s content flipped, as `name`.
    fs::path damaged(std::string bytes, std::size_t k, const std::string &name)
    {
        bytes[scan.entries[k].content_offset + scan.entries[k].size / 2] ^= 0x10;
        write_bytes(dir / name, bytes, fs::perms(0755));
        return dir / name;
    }

    TempDir dir;
    format::Scan scan;
};

const std::vector<std::string> names = {"src\\a-small", "src\\b-large", "src\\c-last"};

// Run by the stub, then by extract: the run stops at the damaged entry,
// which is absent, with the entry named on stderr and no temporary left.
TEST_F(DamagedContent, NothingLeftUnderItsName)
{
    if (const std::string &why = temporaries_not_landed(); !why.empty())
        GTEST_SKIP() << why;
    const std::string good = make("s.run");
    for (std::size_t k : {0u, 1u}) {
        SCOPED_TRACE(names[k]);
        const fs::path file = damaged(good, k, "bad.run");
        std::vector<std::string> expected{"Creating directory: src"};
        for (std::size_t j = 0; j <= k; ++j)
            expected.push_back("Extracting: " + names[j]);
        expected.insert(expected.end(), {"Error decoding stored file", "Done"});
        Tree tree{{"src", {Node::Kind::directory, "", std::nullopt}}};
        for (std::size_t j = 0; j < k; ++j)
            tree[names[j].substr(0, 3) + "/" + names[j].substr(4)] = {
                Node::Kind::file, j == 0 ? "small content" : pattern(100000), 0644};

        for (const bool by_extract : {false, true}) {
            SCOPED_TRACE(by_extract ? "qelpak extract" : "the stub");
            TempDir run_dir;
            fs::copy_file(file, run_dir / "x.run");
            const Outcome ran = by_extract ? qelpak({"extract", "-q", "x.run"}, run_dir.path())
                                           : run({run_dir / "x.run", {"./x.run"}, run_dir.path(), {}, {}});
            EXPECT_EQ(ran.status, 1);
            std::string why;
            const auto messages = after_banner(ran.out, why);
            ASSERT_TRUE(messages) << why;
            EXPECT_EQ(*messages, lines(expected));
            EXPECT_NE(ran.err.find(names[k]), std::string::npos) << ran.err;
            EXPECT_NE(ran.err.find("checksum"), std::string::npos) << ran.err;
            Tree left = snapshot(run_dir.path());
            left.erase("x.run");
            const std::string differences = compare_trees(tree, left);
            EXPECT_TRUE(differences.empty()) << differences;
            EXPECT_TRUE(control_byte_names(run_dir.path()).empty());
        }
    }
}

// An update whose new content is damaged: the file already there keeps its
// old bytes; the one before it in the archive has been replaced.
TEST_F(DamagedContent, AnExistingFileKeepsItsBytes)
{
    // And the Linux host's part: the one that makes links.
    if (const std::string &why = links_not_landed(); !why.empty())
        GTEST_SKIP() << why;
    if (const std::string &why = temporaries_not_landed(); !why.empty())
        GTEST_SKIP() << why;
    std::vector<std::string> runners;
    std::string missing;
    if (stub_takes("--update"))
        runners.push_back("the stub");
    else
        missing += "not landed yet: the stub has no --update. ";
    if (qelpak({"extract", "--help"}, dir.path()).out.find("--update") != std::string::npos)
        runners.push_back("qelpak extract");
    else
        missing += "not landed yet: qelpak extract has no --update. ";
    make("old.run");
    write_bytes(dir / "src/a-small", "small content, new");
    write_bytes(dir / "src/b-large", pattern(100001));
    const fs::path file = damaged(make("new.run"), 1, "bad.run");
    for (const std::string &runner : runners) {
        SCOPED_TRACE(runner);
        TempDir run_dir;
        fs::copy_file(dir / "old.run", run_dir / "old.run");
        ASSERT_EQ(run({run_dir / "old.run", {"./old.run"}, run_dir.path(), {}, {}}).status, 0);
        fs::copy_file(file, run_dir / "x.run");
        const Outcome ran = runner == "the stub"
                                ? run({run_dir / "x.run", {"./x.run", "--update"}, run_dir.path(), {}, {}})
                                : qelpak({"extract", "--update", "x.run"}, run_dir.path());
        EXPECT_EQ(ran.status, 1);
        std::string why;
        const auto messages = after_banner(ran.out, why);
        ASSERT_TRUE(messages) << why;
        EXPECT_EQ(*messages, lines({"Updating directory: src", "Extracting: src\\a-small", "Extracting: src\\b-large",
                                    "Error decoding stored file", "Done"}));
        EXPECT_NE(ran.err.find("src\\b-large"), std::string::npos) << ran.err;
        EXPECT_EQ(read_bytes(run_dir / "src/a-small"), "small content, new");
        EXPECT_TRUE(read_bytes(run_dir / "src/b-large") == pattern(100000)) << "the old bytes are gone";
        EXPECT_EQ(read_bytes(run_dir / "src/c-last"), "last");
        EXPECT_EQ(names_in(run_dir / "src"), (std::vector<std::string>{"a-small", "b-large", "c-last"}));
    }
    if (!missing.empty() && !HasFailure())
        GTEST_SKIP() << missing;
}

// --check-first: every content is read and checked before anything is
// made, so a damaged last entry leaves nothing at all.
TEST_F(DamagedContent, CheckFirstMakesNothing)
{
    if (qelpak({"create", "--help"}, dir.path()).out.find("--check-first") == std::string::npos)
        GTEST_SKIP() << "not landed yet: create has no --check-first";
    // The walk that checks first is the one that makes links.
    if (const std::string &why = links_not_landed(); !why.empty())
        GTEST_SKIP() << why;
    const std::string good = make("s.run", {"--check-first"});
    EXPECT_EQ(run_in_fresh_directory(dir / "s.run").status, 0);
    const fs::path file = damaged(good, 2, "bad.run");
    for (const bool by_extract : {false, true}) {
        SCOPED_TRACE(by_extract ? "qelpak extract" : "the stub");
        TempDir run_dir;
        fs::copy_file(file, run_dir / "x.run");
        const Outcome ran = by_extract ? qelpak({"extract", "-q", "x.run"}, run_dir.path())
                                       : run({run_dir / "x.run", {"./x.run"}, run_dir.path(), {}, {}});
        EXPECT_EQ(ran.status, 1);
        std::string why;
        const auto messages = after_banner(ran.out, why);
        ASSERT_TRUE(messages) << why;
        EXPECT_EQ(messages->find("Creating directory"), std::string::npos) << *messages;
        EXPECT_NE(messages->find("Error decoding stored file\n"), std::string::npos) << *messages;
        EXPECT_NE(ran.err.find(names[2]), std::string::npos) << ran.err;
        EXPECT_EQ(names_in(run_dir.path()), std::vector<std::string>{"x.run"});
    }
}

}  // namespace
}  // namespace qelpak::e2e
