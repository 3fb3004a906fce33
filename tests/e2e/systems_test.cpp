// A folder made into a self-extracting file for Windows by `qelpak create
// --target windows`, with the stub qelpak carries, then run under Wine as
// its user would.  The same folder comes back, with the messages of the
// Linux stub's run on this host (the way Windows ends its lines aside).
#include "support.hpp"
#include "systems.hpp"
#include "tool_support.hpp"
#include "loaders.hpp"

#include <gtest/gtest.h>

namespace qelpak::e2e {
namespace {

TEST_F(MadeFor, WindowsUnderWine)
{
    if (const std::string why = windows_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    make("windows", "app.exe");
    const Outcome run = run_wine(work / "app.exe", {}, work);
    ASSERT_TRUE(run.exited && !run.timed_out) << describe(run);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string why;
    const std::string out = strip_crlf(run.out, why);
    EXPECT_EQ(why, "");
    const auto messages = after_banner(out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, expected_messages);
    EXPECT_EQ(run.err, "");
    fs::remove(work / "app.exe");
    expect_same_folder(work / "App", root / "App", false);
}

}  // namespace
}  // namespace qelpak::e2e
