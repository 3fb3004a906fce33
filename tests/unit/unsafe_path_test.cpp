// Is_Unsafe_Path: which stored names would reach outside the directory
// being extracted into.  '\' and '/' both separate.
#include "format/layout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The literals double each backslash, so the case written with four in front is the name
// \\server\share.
struct Path_Case {
    const char *name;
    bool unsafe;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Path_Case. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const Path_Case &c, std::ostream *os)
{
    *os << '"' << c.name << "\" " << (c.unsafe ? "unsafe" : "safe");
}

class Unsafe_Path : public testing::TestWithParam<Path_Case> {};

TEST_P(Unsafe_Path, Classifies)
{
    // Any nonzero answer counts as unsafe, not just 1.
    EXPECT_EQ(Is_Unsafe_Path(GetParam().name) != 0, GetParam().unsafe);
}

INSTANTIATE_TEST_SUITE_P(
    Absolute, Unsafe_Path,
    testing::Values(Path_Case{"/", true}, Path_Case{"/abs", true}, Path_Case{"\\abs", true},
                    Path_Case{"\\\\server\\share", true}, Path_Case{"//x", true}));

// The drive test looks only at the start of the name: "c:" is one with nothing behind it, while
// the C: inside "dir\C:x" is not.
INSTANTIATE_TEST_SUITE_P(
    Drive, Unsafe_Path,
    testing::Values(Path_Case{"C:x", true}, Path_Case{"c:", true}, Path_Case{"Z:\\x", true},
                    // Only a letter before a leading colon makes a drive.
                    Path_Case{"1:x", false}, Path_Case{":x", false}, Path_Case{"ab:c", false},
                    Path_Case{"dir\\C:x", false}));

// No net depth is worked out: "a/../b" would end up inside, yet its ".." alone makes it unsafe.
// Doubled and mixed separators must not hide the component.
INSTANTIATE_TEST_SUITE_P(
    Parent, Unsafe_Path,
    testing::Values(Path_Case{"..", true}, Path_Case{"../x", true}, Path_Case{"..\\x", true},
                    Path_Case{"a/..", true}, Path_Case{"a\\..", true},
                    Path_Case{"a\\..\\b", true}, Path_Case{"a/../b", true},
                    Path_Case{"a/..\\b", true}, Path_Case{"a//..//b", true},
                    Path_Case{"a\\b\\c\\..", true}));

// Dots that do not make a ".." component stay inside.
INSTANTIATE_TEST_SUITE_P(
    Inside, Unsafe_Path,
    testing::Values(Path_Case{"", false}, Path_Case{"a", false}, Path_Case{".", false},
                    Path_Case{"./a", false}, Path_Case{"...", false}, Path_Case{"a..b", false},
                    Path_Case{"..a", false}, Path_Case{"a..", false}, Path_Case{"a\\...\\b", false},
                    Path_Case{"dir\\sub\\file.txt", false}, Path_Case{"dir/", false},
                    Path_Case{"a//b", false}));

}  // namespace
