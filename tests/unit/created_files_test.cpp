// The table of paths a run makes in its new directory, which verify and
// attach judge paths by and the simulated disk runs on: a file replaced, a
// file where a directory would have to be, a directory where a file would,
// and the same judgement for DOS's 8.3 names.
#include "platform/sim/sim_world.hpp"

#include "format/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelpak::sim {
namespace {

using Kind = CreatedFiles::Outcome::Kind;

constexpr unsigned dos_rules = QELPAK_RULES_FOLD_CASE | QELPAK_RULES_DOS_DEVICES;

struct Step {
    std::string name;
    Kind kind;
    std::uint64_t other = 0;       // the entry replaced, or whose path is in the way
    std::size_t parent_length = 0;
    bool cut = false;
};

void run_steps(unsigned rules, const std::vector<Step> &steps)
{
    CreatedFiles files(rules);
    std::uint64_t index = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        const auto outcome = files.create(step.name, ++index);
        EXPECT_EQ(outcome.kind, step.kind);
        EXPECT_EQ(outcome.other, step.other);
        EXPECT_EQ(outcome.parent_length, step.parent_length);
        EXPECT_EQ(outcome.cut, step.cut);
    }
}

TEST(CreatedFiles, ReplacedFilesAndFilesInTheWay)
{
    run_steps(0, {
                         {"d\\a", Kind::created},
                         {"d/a", Kind::replaced, 1},  // either separator
                         {"d\\A", Kind::created},     // case counts
                         {"d\\a", Kind::replaced, 2},  // the entry that wrote it last
                         {"d\\a\\b", Kind::file_in_the_way, 4, 3},
                         {"d\\x\\y\\z", Kind::created},  // makes x and x/y
                         {"d/x/y/w", Kind::created},
                         {"d\\x\\y", Kind::directory_in_the_way, 6, 5},
                         {"d\\x", Kind::directory_in_the_way, 6, 3},
                         {"d\\x\\y\\z\\q", Kind::file_in_the_way, 6, 7},
                         {"d\\a.b", Kind::created},
                     });
}

TEST(CreatedFiles, DosFoldsCaseAndCutsTo8Dot3)
{
    run_steps(dos_rules, {
                        {"D\\README.TXT", Kind::created},
                        {"d\\readme.txt", Kind::replaced, 1},  // case alone: no cut
                        {"D\\LONGFILENAME.TXT", Kind::created},
                        {"D\\LONGFILEXX.TXT", Kind::replaced, 3, 0, true},
                        {"D\\LONGFILE.TXT", Kind::replaced, 4, 0, true},  // the stored name was cut
                        {"D\\LONGFILE.TXTX\\A", Kind::file_in_the_way, 5, 15, true},
                        {"D\\README.TXT\\A", Kind::file_in_the_way, 2, 12, false},
                        {"D\\SUB\\A", Kind::created},
                        {"d\\sub", Kind::directory_in_the_way, 8, 5},
                        {"D\\SUBDIRECTORY\\B", Kind::created},  // SUBDIREC
                        {"D\\SUBDIREC", Kind::directory_in_the_way, 10, 10, true},
                    });
}

// Windows ignores case, beyond ASCII too, but keeps long names whole.
TEST(CreatedFiles, WindowsFoldsCaseOnly)
{
    run_steps(QELPAK_RULES_WINDOWS_HOST,
              {
                  {"d\\A.txt", Kind::created},
                  {"D\\a.TXT", Kind::replaced, 1},  // the directory's part too
                  {"d\\LongFileName.txt", Kind::created},
                  {"d\\LongFileNameToo.txt", Kind::created},  // no 8.3 cut
                  {"d\\\xC3\xA9t\xC3\xA9", Kind::created},     // "été"
                  {"d\\\xC3\x89T\xC3\x89", Kind::replaced, 5},  // "ÉTÉ"
                  {"d\\\xD0\xB4\xD0\xB0", Kind::created},     // Cyrillic "да"
                  {"d\\\xD0\x94\xD0\x90\\x", Kind::file_in_the_way, 7, 6},  // "ДА"
                  {"d\\Sub\\f", Kind::created},
                  {"d\\SUB", Kind::directory_in_the_way, 9, 5},
              });
}

// The simulated disk's steps, one directory level or one file at a time,
// as the walk takes them.
TEST(CreatedFiles, StepsOfTheWalk)
{
    CreatedFiles paths(0);
    EXPECT_EQ(paths.make_directory("d\\a", 1), 0);
    EXPECT_EQ(paths.make_directory("d/a", 1), 1) << "there already, in either spelling";
    EXPECT_EQ(paths.make_directory("d\\b\\c", 1), -1) << "the parent was never made";
    EXPECT_TRUE(paths.create_file("d\\a\\f", 1));
    EXPECT_TRUE(paths.create_file("d\\a\\f", 2)) << "a file is replaced";
    EXPECT_FALSE(paths.create_file("d\\a", 3)) << "a directory is in the way";
    EXPECT_FALSE(paths.create_file("d\\x\\f", 3)) << "no such directory";
    EXPECT_EQ(paths.make_directory("d\\a\\f", 3), -1) << "a file is in the way";
    EXPECT_FALSE(paths.create_file("d\\a\\f\\g", 3)) << "a file is no directory";
    EXPECT_EQ(paths.size(), 2u);

    CreatedFiles dos(dos_rules);
    EXPECT_EQ(dos.make_directory("D\\LONGNAME1", 1), 0);
    EXPECT_EQ(dos.make_directory("d\\longname2", 1), 1) << "both are LONGNAME";
}

// Many files: the table grows and still finds every one, in a few bytes
// per file.
TEST(CreatedFiles, GrowsAndKeepsEveryFile)
{
    CreatedFiles files(0);
    constexpr std::uint64_t count = 200000;
    for (std::uint64_t k = 1; k <= count; ++k)
        ASSERT_EQ(files.create("d\\" + std::to_string(k), k).kind, Kind::created) << k;
    EXPECT_EQ(files.size(), count);
    EXPECT_LE(files.footprint(), 48 * count);
    for (std::uint64_t k = 1; k <= count; ++k) {
        const auto outcome = files.create("d/" + std::to_string(k), count + k);
        ASSERT_EQ(outcome.kind, Kind::replaced) << k;
        ASSERT_EQ(outcome.other, k);
    }
    EXPECT_EQ(files.size(), count);
}

}  // namespace
}  // namespace qelpak::sim
