// What verify and attach judge an archive's paths by: ArchiveChecks after
// EntryKeys' first pass over the same records, each problem in file order
// with the words verify prints, for the rules of each host.
#include "tool/inspection.hpp"

#include "format/archive.hpp"
#include "format/names.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace qelpak::tool {
namespace {

constexpr unsigned dos_rules = QELPAK_RULES_FOLD_CASE | QELPAK_RULES_DOS_DEVICES;

std::string entry(const std::string &name, const std::string &content)
{
    const auto size = format::encode_size(static_cast<std::uint32_t>(content.size()));
    return format::encode_name(name) + std::string(size.begin(), size.end()) + content;
}

// The problems of `archive` (a directory record and entries) and then of
// `empty_directories`, as "problem: entry 3 'name': message", the byte
// left out.
std::vector<std::string> judged(unsigned rules, const std::string &archive,
                                const std::vector<std::string> &empty_directories = {})
{
    EntryKeys keys(rules);
    std::istringstream first(archive);
    format::scan_archive(first, 0, archive.size(), rules, keys);
    std::vector<std::string> lines;
    ArchiveChecks checks(rules, keys.take(), [&](const format::Problem &problem) {
        const std::string record =
            !problem.record.empty() ? problem.record : "entry " + std::to_string(problem.index);
        lines.push_back((problem.warning() ? "warning: " : "problem: ") + record + " '" +
                        problem.name + "': " + problem.message);
    });
    std::istringstream second(archive);
    format::scan_archive(second, 0, archive.size(), rules, checks);
    std::size_t number = 0;
    for (const std::string &name : empty_directories) {
        ++number;
        checks.empty_directory(name, 0, number);
    }
    return lines;
}

TEST(ArchiveChecks, ReportsEachPathProblemInFileOrder)
{
    const std::string archive = format::encode_name("pkg") + entry("pkg\\a.txt", "alpha\n") +
                                entry("pkg\\sub\\b.txt", "x") + entry("pkg\\a.txt", "again") +
                                entry("pkg\\a.txt\\c", "y") + entry("pkg\\sub", "z") + "junk";
    EXPECT_EQ(judged(0, archive, {"pkg\\a.txt\\in", "pkg\\sub\\deeper"}),
              (std::vector<std::string>{
                  "warning: entry 3 'pkg\\a.txt': the same path as entry 1, which it replaces",
                  "problem: entry 4 'pkg\\a.txt\\c': 'pkg\\a.txt' is no directory but the file of "
                  "entry 3",
                  "problem: entry 5 'pkg\\sub': the run makes 'pkg\\sub' a directory for entry 2, "
                  "so it cannot create a file of that name",
                  "problem: entry 6 'junk': 4 bytes after the last entry, without a zero byte: a "
                  "truncated name",
                  "problem: empty directory 1 'pkg\\a.txt\\in': 'pkg\\a.txt' is no directory but "
                  "the file of entry 3",
              }));
}

// The same names are other paths, or the same, as each host compares them.
TEST(ArchiveChecks, JudgesNamesAsTheHostComparesThem)
{
    struct Host {
        const char *label;
        unsigned rules;
        std::vector<std::string> problems;
    };
    const std::string mixed = format::encode_name("d") + entry("d\\A.txt", "1") + entry("d\\a.TXT", "2") +
                              entry("d\\Sub\\f", "3") + entry("d\\sub", "4");
    const std::string long_names = format::encode_name("APP") + entry("APP\\LONGFILENAME.TXT", "1") +
                                   entry("APP\\longfilexx.txt", "2") + entry("APP\\LONGFILE.TXT\\X", "3");
    const std::vector<std::pair<std::string, std::vector<Host>>> archives = {
        {mixed,
         {{"Linux", 0, {}},
          {"Windows",
           QELPAK_RULES_WINDOWS_HOST,
           {"warning: entry 2 'd\\a.TXT': the same path as entry 1, which it replaces",
            "problem: entry 4 'd\\sub': the run makes 'd\\sub' a directory for entry 3, so it "
            "cannot create a file of that name"}}}},
        {long_names,
         {{"Linux", 0, {}},
          {"Windows", QELPAK_RULES_WINDOWS_HOST, {}},
          {"DOS",
           dos_rules,
           {"warning: entry 1 'APP\\LONGFILENAME.TXT': not a DOS name: 'LONGFILENAME.TXT': more "
            "than 8 characters before the extension",
            "warning: entry 2 'APP\\longfilexx.txt': the same path as entry 1 once DOS cuts the "
            "names to 8.3 ('APP\\LONGFILE.TXT'), which it replaces",
            "warning: entry 2 'APP\\longfilexx.txt': not a DOS name: 'longfilexx.txt': more than 8 "
            "characters before the extension",
            "problem: entry 3 'APP\\LONGFILE.TXT\\X': 'APP\\LONGFILE.TXT' is no directory but the "
            "file of entry 2 once DOS cuts the names to 8.3 ('APP\\LONGFILE.TXT')"}}}},
    };
    for (const auto &[archive, hosts] : archives)
        for (const Host &host : hosts) {
            SCOPED_TRACE(host.label);
            EXPECT_EQ(judged(host.rules, archive), host.problems);
        }
}

// A name the scan refused is never made, so it is in nobody's way; the
// scan's problem is the one reported.
TEST(ArchiveChecks, PassesOverNamesTheScanRefused)
{
    const std::string archive = format::encode_name("d") + entry("d\\..\\x", "1") +
                                entry("d\\x", "2") + entry("d\\x\\y", "3");
    const auto problems = judged(0, archive);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_TRUE(problems[0].starts_with("problem: entry 1 'd\\..\\x': unsafe path")) << problems[0];
    EXPECT_EQ(problems[1], "problem: entry 3 'd\\x\\y': 'd\\x' is no directory but the file of entry 2");
}

}  // namespace
}  // namespace qelpak::tool
