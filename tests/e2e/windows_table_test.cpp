// Every case of cases.json, run by the Windows stub under Wine.
//
// The case is made as a Windows user would meet it: the self-extracting
// file sfx.exe in the working directory, started from there.  What is
// checked is what the Linux stub's runner checks: standard output byte for
// byte once each CR LF is read as "\n" (and every line must end in CR LF),
// the reasons on standard error, the exit status and the tree left behind.
//
// Wine shows the working directory, a Linux directory, as drive Z:; a
// directory's symbolic link there is a reparse point to a Windows program,
// a FIFO is not a FIFO, and there is no file size limit to give the
// program.  Each case is one Wine run of well under a second once the
// prefix is made; CTest runs them in parallel.
#include "case_table.hpp"
#include "format/archive.hpp"
#include "format/names.h"
#include "support.hpp"
#include "wine.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace qelpak::e2e {
namespace {

std::size_t problems_under(const Case &c, unsigned rules)
{
    std::istringstream in(c.archive);
    return format::scan_archive(in, 0, c.archive.size(), rules).problems.size();
}

// Why Windows cannot run the case as the table states it, or nullopt.
std::optional<std::string> windows_cannot_run(const Case &c)
{
    if (c.file_size_limit)
        return "Windows has no file size limit to start a program with";
    for (const TreeItem &item : c.setup)
        if (item.node.kind == Node::Kind::fifo)
            return "Windows has no FIFOs (Wine shows one as a file)";
    // The table's verdicts are those of a host that tells case apart and
    // takes any name without a '/'.  Where Windows judges a name of the
    // case otherwise, its outcome is another one; those names have cases
    // of their own in windows_test.cpp.
    const std::size_t exact = problems_under(c, 0);
    if (problems_under(c, QELPAK_RULES_FOLD_CASE) != exact)
        return "Windows ignores case in names, so the case's names mean other paths there";
    if (problems_under(c, QELPAK_RULES_WINDOWS_HOST) != exact)
        return "the case's names are ones Windows refuses (reserved characters, devices, a "
               "trailing dot or space, or no UTF-8)";
    return std::nullopt;
}

class WindowsTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WindowsTable, Case)
{
    const Case &c = table()[GetParam()];
    if (const std::string why = windows_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (auto why = windows_cannot_run(c))
        GTEST_SKIP() << *why;

    // The run happens in root/work; root itself must stay as it is.
    TempDir root;
    const fs::path work = root / "work";
    fs::create_directory(work);
    apply_setup(c.setup, work);
    make_sfx_file(work / "sfx.exe", c.archive, c.data_offset, windows_stub_path(), c.table);

    const Outcome outcome = run_wine(work / "sfx.exe", {}, work);
    ASSERT_TRUE(outcome.exited && !outcome.timed_out) << describe(outcome) << "\n" << outcome.err;

    std::string why;
    const std::string out = strip_crlf(outcome.out, why);
    EXPECT_EQ(why, "");
    const auto messages = after_banner(out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, c.expected_stdout);
    EXPECT_EQ(strip_crlf(outcome.err, why), expected_reasons(c, "sfx.exe"));
    EXPECT_EQ(why, "");
    expect_status(c, outcome.status, *messages);

    expect_left_as_stated(c, root.path(), {"sfx.exe"});
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsTable, ::testing::Range<std::size_t>(0, table().size()),
                         [](const ::testing::TestParamInfo<std::size_t> &param) {
                             return table()[param.param].name + "_by_windows_stub";
                         });

}  // namespace
}  // namespace qelpak::e2e
