// The table of paths a run makes in its new directory, which verify and
// attach judge paths by and the simulated disk runs on: a file replaced, a
// file where a directory would have to be, a directory where a file would,
// and the same judgement for DOS's 8.3 names.
#include "tool/sim/sim_world.hpp"

#include "format/names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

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
    bool read_only = false;  // the file is made read-only once written
};

// Each step against a table that keeps every path, and against one that
// keeps only the names of the steps (as verify's checks and the simulated
// run keep them): both give every outcome the step expects.
void run_steps(unsigned rules, const std::vector<Step> &steps)
{
    std::vector<std::uint64_t> keys;
    for (const Step &step : steps)
        keys.push_back(CreatedFiles::key(rules, step.name));
    for (const bool kept_only : {false, true}) {
        SCOPED_TRACE(kept_only ? "only the entries' paths kept" : "every path kept");
        CreatedFiles files = kept_only ? CreatedFiles(rules, keys) : CreatedFiles(rules);
        std::uint64_t index = 0;
        for (const Step &step : steps) {
            SCOPED_TRACE(step.name);
            const auto outcome = files.create(step.name, ++index, false, step.read_only);
            EXPECT_EQ(outcome.kind, step.kind);
            EXPECT_EQ(outcome.other, step.other);
            EXPECT_EQ(outcome.parent_length, step.parent_length);
            EXPECT_EQ(outcome.cut, step.cut);
        }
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

// A file made read-only is never replaced, in any spelling the host takes
// for its name; a later writable file of the name replaces as before.
TEST(CreatedFiles, ReadOnlyFilesAreNeverReplaced)
{
    run_steps(0, {
                     {"d\\a", Kind::created, 0, 0, false, true},
                     {"d/a", Kind::read_only, 1},
                     {"d\\a", Kind::read_only, 1},  // still the first one's
                     {"d\\a\\b", Kind::file_in_the_way, 1, 3},
                     {"d\\w", Kind::created},
                     {"d\\w", Kind::replaced, 5, 0, false, true},  // now read-only
                     {"d\\w", Kind::read_only, 6},
                 });
    run_steps(dos_rules, {
                             {"D\\LONGFILENAME.TXT", Kind::created, 0, 0, false, true},
                             {"d\\longfilexx.txt", Kind::read_only, 1, 0, true},
                             {"D\\README.TXT", Kind::created, 0, 0, false, true},
                             {"d\\readme.txt", Kind::read_only, 3},
                         });
    run_steps(QELPAK_RULES_WINDOWS_HOST, {
                                             {"d\\Locked.txt", Kind::created, 0, 0, false, true},
                                             {"D\\LOCKED.TXT", Kind::read_only, 1},
                                         });
}

// Which comes first decides: a file then a path through it, or a path
// through a name then a file of that name; an entry stopped by a file in
// its way makes none of the directories behind it.
TEST(CreatedFiles, TheEarlierNeedDecides)
{
    run_steps(0, {
                     {"d\\x", Kind::created},
                     {"d\\x\\y\\z", Kind::file_in_the_way, 1, 3},
                     {"d\\x\\y", Kind::file_in_the_way, 1, 3},  // x/y was never made
                     {"d\\p\\q\\r", Kind::created},
                     {"d\\p\\q", Kind::directory_in_the_way, 4, 5},
                     {"d\\p", Kind::directory_in_the_way, 4, 3},
                     {"d\\p\\q\\r", Kind::replaced, 4},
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
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(paths.create_file("d\\x\\f", 3)) << "no such directory";
    EXPECT_EQ(paths.make_directory("d\\a\\f", 3), -1) << "a file is in the way";
    EXPECT_FALSE(paths.create_file("d\\a\\f\\g", 3)) << "a file is no directory";
    paths.make_read_only("d/a/f");
    EXPECT_FALSE(paths.create_file("d\\a\\f", 4)) << "a read-only file is left as it was";
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(paths.size(), 2u);

    CreatedFiles dos(dos_rules);
    EXPECT_EQ(dos.make_directory("D\\LONGNAME1", 1), 0);
    EXPECT_EQ(dos.make_directory("d\\longname2", 1), 1) << "both are LONGNAME";
}

// The walk's steps down deep paths, against a table that keeps only the
// entries' names: the directories of one step are not looked up again at
// the next, yet a file is found in the way wherever the path turns off.
TEST(CreatedFiles, StepsOfTheWalkKeepingOnlyTheEntriesPaths)
{
    const std::vector<std::string> names = {"d\\a\\b\\f", "d\\a\\g", "d\\ab\\h", "d\\a\\g\\i"};
    std::vector<std::uint64_t> keys;
    for (const std::string &name : names)
        keys.push_back(CreatedFiles::key(0, name));
    CreatedFiles paths(0, keys);
    EXPECT_EQ(paths.make_directory("d\\a", 1), 0);
    EXPECT_EQ(paths.make_directory("d\\a\\b", 1), 0);
    EXPECT_TRUE(paths.create_file("d\\a\\b\\f", 1));
    EXPECT_TRUE(paths.create_file("d\\a\\g", 2));
    EXPECT_EQ(paths.make_directory("d\\ab", 3), 0) << "'d\\a' is the start of its bytes, not a directory of it";
    EXPECT_TRUE(paths.create_file("d\\ab\\h", 3));
    EXPECT_EQ(paths.make_directory("d\\a\\g", 4), -1) << "the file of entry 2";
    EXPECT_FALSE(paths.create_file("d\\a\\g\\i", 4));
    EXPECT_EQ(errno, ENOTDIR);
    paths.make_read_only("d\\a\\b\\f");
    EXPECT_FALSE(paths.create_file("d\\a\\b\\f", 5));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(paths.size(), names.size()) << "a slot for each name, none for the directories";
}

// The walk's steps for many random names of few components, some of them
// made read-only: a table that keeps only the entries' names fails
// exactly the steps that one keeping every path fails.
TEST(CreatedFiles, KeepingOnlyTheEntriesPathsFailsTheSameSteps)
{
    const std::vector<std::string> parts = {"a", "ab", "A", "b", "longname1", "longname2"};
    for (const unsigned rules : {0u, dos_rules, unsigned{QELPAK_RULES_WINDOWS_HOST}}) {
        SCOPED_TRACE(rules);
        std::uint32_t seed = 12345;
        const auto next = [&](std::uint32_t below) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % below;
        };
        std::vector<std::string> names;
        for (int k = 0; k < 400; ++k) {
            std::string name = "d";
            for (std::uint32_t depth = next(4) + 1; depth > 0; --depth)
                name += (next(2) ? "\\" : "/") + parts[next(static_cast<std::uint32_t>(parts.size()))];
            names.push_back(name);
        }
        std::vector<std::uint64_t> keys;
        for (const std::string &name : names)
            keys.push_back(CreatedFiles::key(rules, name));
        CreatedFiles every(rules);
        CreatedFiles kept(rules, keys);
        std::uint64_t index = 0;
        unsigned refused = 0;
        for (const std::string &name : names) {
            SCOPED_TRACE(name);
            ++index;
            bool made = true;
            for (std::size_t at = name.find_first_of("/\\", 2); made && at != std::string::npos;
                 at = name.find_first_of("/\\", at + 1)) {
                const std::string directory = name.substr(0, at);
                const int result = every.make_directory(directory, index);
                ASSERT_EQ(result < 0, kept.make_directory(directory, index) < 0) << directory;
                made = result >= 0;
            }
            const bool created = made && every.create_file(name, index);
            if (made) {
                ASSERT_EQ(created, kept.create_file(name, index));
            }
            refused += created ? 0 : 1;
            if (created && next(3) == 0) {
                every.make_read_only(name);
                kept.make_read_only(name);
            }
        }
        EXPECT_GT(refused, 50u) << "the names meet each other often enough";
    }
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


// The steps for links, hard links and files not kept, against a table
// that keeps every path and one that keeps only the names the steps give
// (verify adds the section's directories to them): a link occupies its
// path and is never a directory, a file of two names is never rewritten,
// a file not kept leaves its name as it was.
TEST(CreatedFiles, LinksHardLinksAndFilesNotKept)
{
    enum Op { dir, file, drop, link, hard, copy, is_dir };
    struct LinkStep {
        Op op;
        std::string name;
        std::string existing;  // hard, copy
        int result;            // make_directory's, or 1 / 0 for true / false
        int why = 0;           // errno where it fails
    };
    const std::vector<LinkStep> steps = {
        {dir, "d\\a", "", 0},
        {file, "d\\a\\f", "", 1},
        {file, "d\\a\\g", "", 1},
        {drop, "", "", 0},  // g's content failed: never made
        {hard, "d\\a\\h", "d\\a\\g", 0, ENOENT},
        {dir, "d\\a\\g", "", 0},  // the name is free
        {hard, "d\\a\\h", "d\\a\\f", 1},
        {file, "d\\a\\f", "", 0, EMLINK},  // both names see one file
        {file, "d\\a\\h", "", 0, EMLINK},
        {hard, "d\\a\\f", "d\\a\\f", 0, EEXIST},
        {hard, "d\\a\\i", "d\\a", 0, ENOENT},  // a directory
        {hard, "d\\a\\g", "d\\a\\f", 0, EISDIR},
        {copy, "d\\a\\c", "d\\a\\f", 1},
        {file, "d\\a\\c", "", 1},  // a copy is a file of its own
        {link, "d\\l", "", 1},
        {dir, "d\\l", "", -1},
        {file, "d\\l\\x", "", 0, ENOTDIR},  // never through a link
        {file, "d\\l", "", 0, ELOOP},
        {hard, "d\\m", "d\\l", 0, ENOENT},
        {link, "d\\l", "", 1},  // a link replaces a link
        {link, "d\\a\\c", "", 1},  // and a file
        {link, "d\\a", "", 0, EISDIR},
        {is_dir, "d\\a", "", 1},
        {is_dir, "d\\a\\g", "", 1},
        {is_dir, "d\\l", "", 0},
        {is_dir, "d\\a\\f", "", 0},
    };
    std::vector<std::uint64_t> keys;
    for (const LinkStep &step : steps)
        if (!step.name.empty())
            keys.push_back(CreatedFiles::key(0, step.name));
    for (const bool kept_only : {false, true}) {
        SCOPED_TRACE(kept_only ? "only the steps' paths kept" : "every path kept");
        CreatedFiles files = kept_only ? CreatedFiles(0, keys) : CreatedFiles(0);
        std::uint64_t index = 0;
        for (const LinkStep &step : steps) {
            SCOPED_TRACE(step.name + " " + step.existing);
            errno = 0;
            int result = 0;
            switch (step.op) {
            case dir: result = files.make_directory(step.name, ++index); break;
            case file: result = files.create_file(step.name, ++index); break;
            case drop: files.drop_file(); continue;
            case link: result = files.make_link(step.name, ++index); break;
            case hard: result = files.make_hard_link(step.name, step.existing, ++index); break;
            case copy: result = files.make_hard_link(step.name, step.existing, ++index, true); break;
            case is_dir: result = files.is_directory(step.name); break;
            }
            EXPECT_EQ(result, step.result);
            if (step.why) {
                EXPECT_EQ(errno, step.why);
            }
        }
    }
}

// A dropped file that replaced one leaves the earlier entry's file there.
TEST(CreatedFiles, AFileNotKeptLeavesTheEarlierOne)
{
    CreatedFiles files(0);
    ASSERT_TRUE(files.create_file("d\\f", 1));
    files.make_read_only("d\\f");
    ASSERT_FALSE(files.create_file("d\\f", 2));
    files.drop_file();  // nothing pending: the refusal made nothing
    EXPECT_FALSE(files.create_file("d\\f", 3)) << "still the read-only file of entry 1";
    ASSERT_TRUE(files.create_file("d\\g", 4));
    ASSERT_TRUE(files.create_file("d\\g", 5));
    files.drop_file();
    EXPECT_EQ(files.create("d\\g", 6).other, 4u) << "entry 4's file is there, not entry 5's";
}

// Where a link's target lands, from the link's own directory.
TEST(LinkTargetPath, ResolvesFromTheLinksDirectory)
{
    const struct {
        std::string name, target;
        std::optional<std::string> path;
    } cases[] = {
        {"d\\l", "f", "d\\f"},
        {"d\\a\\l", "../f", "d\\f"},
        {"d\\a\\l", "./b//f", "d\\a\\b\\f"},
        {"d/a/l", "..\\b\\f", "d\\b\\f"},
        {"d\\l", "..", std::nullopt},
        {"d\\l", ".", std::nullopt},  // the record's directory itself
        {"d\\a\\l", "../../x", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(link_target_path(c.name, c.target), c.path) << c.name << " -> " << c.target;
}

}  // namespace
}  // namespace qelpak::sim
