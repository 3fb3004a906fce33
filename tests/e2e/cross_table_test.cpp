// Every case of cases.json, run by the Linux stub of another processor
// (arm64, i386, armhf) under qemu-user.
//
// The file is made as for the host's stub (that stub with its data_offset
// patched, the archive behind it) and started as ./sfx.run in the case's
// working directory; qemu passes the program's system calls to the host's
// kernel, so what is checked is all that the host's stub is checked for:
// standard output byte for byte, the reasons on standard error, the exit
// status, the tree left on disk and nothing outside it.
#include "case_table.hpp"
#include "cross.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace qelpak::e2e {
namespace {

class CrossTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CrossTable, Case)
{
    const Case &c = table()[GetParam()];
    if (const std::string why = cross_unavailable(); !why.empty())
        GTEST_SKIP() << why;

    // The run happens in root/work; root itself must stay as it is, so a
    // name that climbs out of the working directory shows up.
    TempDir root;
    const fs::path work = root / "work";
    fs::create_directory(work);
    apply_setup(c.setup, work);
    make_sfx_file(work / "sfx.run", c.archive, c.data_offset, cross_stub_path(), c.table);

    const Outcome outcome = run(cross_command("./sfx.run", {}, work, c.file_size_limit));
    ASSERT_TRUE(outcome.exited && !outcome.timed_out) << describe(outcome) << "\n" << outcome.err;
    std::string why;
    const auto messages = after_banner(outcome.out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, c.expected_stdout);
    EXPECT_EQ(outcome.err, expected_reasons(c, "sfx.run"));
    expect_status(c, outcome.status, *messages);

    expect_left_as_stated(c, root.path(), {"sfx.run"});
}

INSTANTIATE_TEST_SUITE_P(Cases, CrossTable, ::testing::Range<std::size_t>(0, table().size()),
                         [](const ::testing::TestParamInfo<std::size_t> &param) {
                             return table()[param.param].name + "_by_" + cross_system() + "_stub";
                         });

}  // namespace
}  // namespace qelpak::e2e
