// A folder made into a self-extracting file for Linux on another processor
// by `qelpak create --target linux-PROCESSOR`, with the stub qelpak
// carries, then run under qemu-user as its user would.  The same folder
// comes back, with the same messages as the Linux stub's run on this host.
#include "loaders.hpp"
#include "support.hpp"
#include "systems.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

namespace qelpak::e2e {
namespace {

TEST_F(MadeFor, LinuxUnderQemu)
{
    if (const std::string why = unavailable(loader(QELPAK_E2E_SYSTEM)); !why.empty())
        GTEST_SKIP() << why;
    make(std::string("linux-") + QELPAK_E2E_SYSTEM, "app.run");
    const Outcome run = run_program(loader(QELPAK_E2E_SYSTEM), {work, "app.run"});
    ASSERT_TRUE(run.exited && !run.timed_out) << describe(run);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string why;
    const auto messages = after_banner(run.out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, expected_messages);
    EXPECT_EQ(run.err, "");
    fs::remove(work / "app.run");
    expect_same_folder(work / "App", root / "App", true);
}

}  // namespace
}  // namespace qelpak::e2e
