// What verify says of hard links beyond what the scan and the walk meet:
// the entry a hard link names must be a regular one, its stored content
// that entry's name, and no entry between them may write that name again,
// or the run would link to another file than the listing says.  The files
// are built as the case table builds them (tree_table_for).
#include "case_table.hpp"
#include "loaders.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

namespace qelpak::e2e {
namespace {

struct Item {
    std::string name;
    std::string content;
    dword link = QELPAK_LINK_NONE;
};

// `qelpak verify` of the file of `items` under the directory "demo".
Outcome verify_of(const std::vector<Item> &items, const fs::path &work)
{
    std::string archive = format::encode_name("demo");
    std::vector<TreeRow> rows;
    for (const Item &item : items) {
        archive += entry(item.name, item.content);
        rows.push_back({item.link, {1000, 0}, std::nullopt, true});
    }
    const TreeTable made = tree_table_for(archive, rows, {});
    make_sfx_file(work / "x.run", made.archive, 0, sfx_path(), made.table);
    return qelpak({"verify", "x.run"}, work);
}

TEST(VerifyLinks, HardLinksToWhatTheListingSays)
{
    const struct {
        const char *what;
        std::vector<Item> items;
        const char *problem;  // in the problem line of the last entry; null: none
    } cases[] = {
        {"a second name of a file", {{"demo\\a", "a"}, {"demo\\h", "demo\\a", 1}}, nullptr},
        {"to a hard link",
         {{"demo\\a", "a"}, {"demo\\h1", "demo\\a", 1}, {"demo\\h2", "demo\\h1", 2}},
         "entry 3 'demo\\h2' at byte 35: a hard link to entry 2, which is a link itself, not a regular entry"},
        {"naming another file",
         {{"demo\\a", "a"}, {"demo\\b", "b"}, {"demo\\h", "demo\\b", 1}},
         "entry 3 'demo\\h' at byte 29: a hard link to entry 1 that names another file, 'demo\\b'"},
        {"to a name written again",
         {{"demo\\a", "a"}, {"demo\\a", "b"}, {"demo\\h", "demo\\a", 1}},
         "entry 3 'demo\\h' at byte 29: a hard link to entry 1, whose name entry 2 writes again before it: "
         "the run would link to that file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const Outcome verified = verify_of(c.items, work.path());
        ASSERT_TRUE(verified.exited) << describe(verified);
        const std::string said = verified.out;
        if (!c.problem) {
            EXPECT_EQ(said.find("a hard link to"), std::string::npos) << said;
            continue;
        }
        EXPECT_EQ(verified.status, 1) << said;
        EXPECT_NE(said.find(std::string("problem: ") + c.problem + "\n"), std::string::npos) << said;
    }
}

// The DOS stub keeps no links: it reads no table that requires the link
// column, and stops before it makes anything, as verify says.
TEST(VerifyLinks, TheDosStubReadsNoTableOfLinks)
{
    if (dos_stub_path().empty())
        GTEST_SKIP() << "this build has no DOS stub";
    TempDir work;
    std::string archive = format::encode_name("APP") + entry("APP\\A.TXT", "a") + entry("APP\\H", "APP\\A.TXT");
    const TreeTable made = tree_table_for(archive, {{}, {1, {1000, 0}, std::nullopt, true}}, {});
    make_sfx_file(work / "x.exe", made.archive, 0, dos_stub_path(), made.table);
    const Outcome verified = qelpak({"verify", "x.exe"}, work.path());
    EXPECT_EQ(verified.status, 1);
    EXPECT_NE(verified.out.find("problem: the entry table requires the link column (links or hard links), which "
                                "the stub of qelpak "),
              std::string::npos)
        << verified.out;
    EXPECT_TRUE(verified.out.ends_with("cannot read its entry table: make the file again\n")) << verified.out;
}

}  // namespace
}  // namespace qelpak::e2e
