// The table of files a run creates in its new directory, which verify and
// attach judge paths by: a file replaced, a file where a directory would
// have to be, and the same judgement for DOS's 8.3 names.
#include "platform/sim/sim_world.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelpak::sim {
namespace {

using Kind = CreatedFiles::Outcome::Kind;

struct Step {
    std::string name;
    Kind kind;
    std::uint64_t other = 0;       // the entry replaced, or whose file is in the way
    std::size_t parent_length = 0;
    bool cut = false;
};

void run_steps(bool dos, const std::vector<Step> &steps)
{
    CreatedFiles files(dos);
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
    run_steps(false, {
                         {"d\\a", Kind::created},
                         {"d/a", Kind::replaced, 1},  // either separator
                         {"d\\A", Kind::created},     // case counts
                         {"d\\a", Kind::replaced, 2},  // the entry that wrote it last
                         {"d\\a\\b", Kind::file_in_the_way, 4, 3},
                         {"d\\x\\y\\z", Kind::no_directory, 0, 3},
                         {"d\\a.b", Kind::created},
                     });
}

TEST(CreatedFiles, DosFoldsCaseAndCutsTo8Dot3)
{
    run_steps(true, {
                        {"D\\README.TXT", Kind::created},
                        {"d\\readme.txt", Kind::replaced, 1},  // case alone: no cut
                        {"D\\LONGFILENAME.TXT", Kind::created},
                        {"D\\LONGFILEXX.TXT", Kind::replaced, 3, 0, true},
                        {"D\\LONGFILE.TXT", Kind::replaced, 4, 0, true},  // the stored name was cut
                        {"D\\LONGFILE.TXTX\\A", Kind::file_in_the_way, 5, 15, true},
                        {"D\\README.TXT\\A", Kind::file_in_the_way, 2, 12, false},
                        {"D\\SUB\\A", Kind::no_directory, 0, 5},
                    });
}

// Many files: the table grows and still finds every one, in a few bytes
// per file.
TEST(CreatedFiles, GrowsAndKeepsEveryFile)
{
    CreatedFiles files(false);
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
