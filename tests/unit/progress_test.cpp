// The progress bar's pieces that need no terminal: one line of the bar at
// a given width, the summary line, and the rate over the last seconds.
#include "tool/progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qelpak::tool::BarState;
using qelpak::tool::Progress;
using qelpak::tool::RateMeter;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t GiB = 1 << 30;

BarState halfway()
{
    BarState state;
    state.done = 512 * MiB;
    state.total = GiB;
    state.rate = 100.0 * MiB;
    state.elapsed = 5.2;
    return state;
}

std::string bar(std::size_t filled, std::size_t width)
{
    return " [" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

struct LineCase {
    const char *name;
    BarState state;
    unsigned columns;
    std::string expected;
};

TEST(ProgressLine, ShowsWhatFitsAndLeavesOutWholeFields)
{
    BarState finishing = halfway();
    finishing.done = GiB;
    finishing.finishing = true;
    BarState almost = halfway();
    almost.done = GiB - 1;
    BarState early = halfway();
    early.done = 3 * MiB;
    early.total = 10 * GiB;
    early.rate.reset();
    early.elapsed = 0.1;
    BarState stalled = halfway();
    stalled.rate = 0.0;
    const std::vector<LineCase> cases = {
        // The bar takes all the room the fields leave, short of the last column.
        {"wide", halfway(), 100,
         " 50%" + bar(21, 42) + "  512.0 MiB / 1.0 GiB  100.0 MiB/s  0:05  ETA 0:06"},
        {"bar_at_its_narrowest", halfway(), 68,
         " 50%" + bar(5, 10) + "  512.0 MiB / 1.0 GiB  100.0 MiB/s  0:05  ETA 0:06"},
        // The bar goes first, then the time left, the rate, the time taken.
        {"no_room_for_the_bar", halfway(), 67, " 50%  512.0 MiB / 1.0 GiB  100.0 MiB/s  0:05  ETA 0:06"},
        {"no_time_left", halfway(), 50, " 50%  512.0 MiB / 1.0 GiB  100.0 MiB/s  0:05"},
        {"forty", halfway(), 40, " 50%  512.0 MiB / 1.0 GiB  0:05"},
        {"sizes_only", halfway(), 30, " 50%  512.0 MiB / 1.0 GiB"},
        {"ten", halfway(), 10, " 50%"},
        {"five", halfway(), 5, " 50%"},
        {"four", halfway(), 4, ""},
        // One byte short is not 100%, and the bar is not full.
        {"one_byte_left", almost, 100,
         " 99%" + bar(43, 44) + "  1.0 GiB / 1.0 GiB  100.0 MiB/s  0:05  ETA 0:01"},
        {"finishing", finishing, 100, "100%" + bar(56, 56) + "  1.0 GiB / 1.0 GiB  0:05  finishing"},
        // Waiting for the disk is what the line must still say when narrow.
        {"finishing_narrow", finishing, 20, "100%  finishing"},
        // The done part as wide as the total, so the rest does not shift.
        {"no_rate_yet", early, 40, "  0%   3.0 MiB / 10.0 GiB  0:00"},
        {"stalled_has_no_time_left", stalled, 70,
         " 50%" + bar(14, 28) + "  512.0 MiB / 1.0 GiB  0 B/s  0:05"},
    };
    for (const LineCase &c : cases)
        EXPECT_EQ(Progress::render(c.state, c.columns), c.expected) << c.name;
}

std::vector<std::string> fields_of(std::string line)
{
    const std::size_t open = line.find(" [");
    if (open != std::string::npos)
        line.erase(open, line.find(']') + 1 - open);
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at <= line.size() && !line.empty()) {
        const std::size_t gap = line.find("  ", at);
        fields.push_back(line.substr(at, gap - at));
        if (gap == std::string::npos)
            break;
        at = gap + 2;
    }
    return fields;
}

// At every width: never wider than the room, only whole fields of the
// widest line, fewer as the room shrinks, and the percentage down to 5.
TEST(ProgressLine, EveryWidthFromWideToNone)
{
    BarState long_job = halfway();
    long_job.total = 3 * 1024 * GiB + 5;
    long_job.done = 1234567890123;
    long_job.elapsed = 4000;
    BarState finishing = halfway();
    finishing.done = GiB;
    finishing.finishing = true;
    for (const BarState &state : {halfway(), long_job, finishing}) {
        const std::vector<std::string> all = fields_of(Progress::render(state, 300));
        const std::set<std::string> known(all.begin(), all.end());
        std::set<std::string> wider(known);
        for (unsigned columns = 300; columns > 0; --columns) {
            const std::string line = Progress::render(state, columns);
            ASSERT_LT(line.size(), std::max(columns, 1u)) << columns;
            const std::vector<std::string> shown = fields_of(line);
            const std::set<std::string> now(shown.begin(), shown.end());
            for (const std::string &field : now)
                ASSERT_TRUE(wider.count(field)) << "'" << field << "' at " << columns << ": " << line;
            if (columns >= 5) {
                ASSERT_TRUE(!shown.empty() && shown.front() == all.front()) << columns << ": " << line;
            }
            wider = now;
        }
    }
}

TEST(ProgressSummary, CountsSizeAndTime)
{
    EXPECT_EQ(Progress::summary("extracted", 1204, 2 * GiB + 1, 1.26, 100),
              "extracted 1,204 files, 2.0 GiB in 1.3 s\n");
    EXPECT_EQ(Progress::summary("stored", 1, 24 * MiB, 0.04, 80), "stored 1 file, 24.0 MiB in 0.0 s\n");
    EXPECT_EQ(Progress::summary("stored", 0, 0, 75.2, 80), "stored 0 files, 0 B in 1:15\n");
    EXPECT_EQ(Progress::summary("extracted", 1234567, 5 * GiB, 3725, 80),
              "extracted 1,234,567 files, 5.0 GiB in 1:02:05\n");
    // A compressed file: what it came to, as a share of the contents.
    EXPECT_EQ(Progress::summary("compressed", 3, 24 * MiB, 3.04, 80, Progress::Outcome{24 * MiB / 8, "zstd"}),
              "compressed 3 files, 24.0 MiB to 3.0 MiB (12.5%, zstd) in 3.0 s\n");
    EXPECT_EQ(Progress::summary("compressed", 3, 24 * MiB, 3.04, 30, Progress::Outcome{24 * MiB / 8, "zstd"}),
              "compressed 3 files, 24.0 MiB\nto 3.0 MiB (12.5%, zstd)\nin 3.0 s\n");
}

// Narrower than the line, it breaks between values, never inside one.
TEST(ProgressSummary, BreaksBetweenValues)
{
    EXPECT_EQ(Progress::summary("extracted", 1204, 2 * GiB, 1.3, 30),
              "extracted 1,204 files,\n2.0 GiB in 1.3 s\n");
    EXPECT_EQ(Progress::summary("extracted", 2, 24 * MiB, 1.3, 10),
              "extracted\n2 files,\n24.0 MiB\nin 1.3 s\n");
}

using Clock = RateMeter::Clock;

TEST(RateMeter, FollowsTheLastSecondsNotTheAverage)
{
    RateMeter meter;
    const Clock::time_point start{};
    EXPECT_FALSE(meter.rate());
    meter.add(start, 0);
    meter.add(start + std::chrono::milliseconds(100), 10 * MiB);
    EXPECT_FALSE(meter.rate()) << "a rate from 100 ms";
    // 100 MiB/s for 20 s...
    for (int second = 1; second <= 20; ++second)
        meter.add(start + std::chrono::seconds(second), second * 100 * MiB);
    ASSERT_TRUE(meter.rate());
    EXPECT_DOUBLE_EQ(*meter.rate(), 100.0 * MiB);
    // ... then 10 MiB/s: within the window the rate is the new one.
    for (int second = 21; second <= 30; ++second)
        meter.add(start + std::chrono::seconds(second), (2000 + (second - 20) * 10) * MiB);
    EXPECT_DOUBLE_EQ(*meter.rate(), 10.0 * MiB);
    // A stall shows as nothing done.
    for (int second = 31; second <= 40; ++second)
        meter.add(start + std::chrono::seconds(second), 2100 * MiB);
    EXPECT_DOUBLE_EQ(*meter.rate(), 0.0);
}

}  // namespace
