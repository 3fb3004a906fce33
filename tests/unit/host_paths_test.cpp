// The names qelpak extract writes for a file of a system that ignores
// case: each path as the first entry to name it spelled it, and a link's
// target spelled as the path it leads to.
#include "format/names.h"
#include "tool/host_paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qelpak::tool::HostPaths;

TEST(HostPaths, LinuxNamesPassAsTheyAre)
{
    HostPaths paths(0);
    EXPECT_STREQ(paths.spelled("App\\Lib\\X"), "App\\Lib\\X");
    EXPECT_EQ(paths.spelled_target("App\\Lib\\l", "..\\LIB\\x"), "..\\LIB\\x");
}

// A later name in other case is the first one's path; a link's target
// takes the spelling of the path it names below its `..`, which stay.
TEST(HostPaths, WindowsSpellsEachPathAsFirstNamed)
{
    HostPaths paths(QELPAK_RULES_FOLD_CASE | QELPAK_RULES_WINDOWS);
    EXPECT_STREQ(paths.spelled("App\\Lib\\Core.dll"), "App/Lib/Core.dll");
    EXPECT_STREQ(paths.spelled("App\\LIB\\Extra.dll"), "App/Lib/Extra.dll");
    struct Case {
        const char *link;
        const char *target;
        const char *expected;
    };
    const Case cases[] = {
        {"App\\Lib\\core", "CORE.DLL", "Core.dll"},
        {"App\\Lib\\up", "..\\lib\\core.dll", "../Lib/Core.dll"},
        {"App\\Lib\\dot", ".\\\\CORE.dll", "Core.dll"},
        {"App\\Bin\\new", "..\\LIB\\Fresh.dll", "../Lib/Fresh.dll"},
        {"App\\top", "lib", "Lib"},
        {"App\\Lib\\self", ".", "."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(paths.spelled_target(c.link, c.target), c.expected) << c.link << " -> " << c.target;
    // A path first named by a link's target keeps that spelling.
    EXPECT_STREQ(paths.spelled("App\\lib\\FRESH.DLL"), "App/Lib/Fresh.dll");
}

}  // namespace
