// Every case of cases.json, run by every runner.
//
// A runner is one way of extracting an archive: it gets the case and an
// empty working directory, puts there whatever it needs, runs the
// extraction with that directory as the current one and reports what
// happened.  The checks are the same for all runners that extract.  To add
// one, write a function like run_with_stub and add it to runners().  One of
// them first puts the archive behind the stub with `qelpak attach`.
//
// `qelpak verify` runs here too, as a runner that only predicts: its
// verdict must be the case's exit status, and it must leave the disk alone.
#include "case_table.hpp"
#include "format/archive.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <tuple>

namespace qelpak::e2e {
namespace {

struct RunResult {
    Outcome outcome;
    // Paths, relative to the working directory, that the runner made
    // itself; they are left out of the tree comparison.
    std::set<std::string> own_files;
};

struct Runner {
    std::string name;
    std::function<RunResult(const Case &, const fs::path &work)> run;
    // Why this runner cannot run the case, or nullopt when it can.
    std::function<std::optional<std::string>(const Case &)> cannot_run = nullptr;
    // True for a runner that predicts the run instead of extracting: its
    // exit status is the verdict, its output its own, and it must write
    // nothing.
    bool predicts = false;
    // The name its reason lines on stderr start with.
    std::string program = "sfx.run";
    // True for a runner that puts an entry table of its own in the file
    // (attach): the case's "attached" outcome is its.
    bool writes_table = false;
};

// The self-extracting file as users get it: the built qelpak-sfx with its
// data_offset patched (unless the case keeps it as built), the archive
// behind it, made executable.  Not run yet.
RunResult place_sfx_file(const Case &c, const fs::path &work)
{
    const std::string file = "sfx.run";
    make_sfx_file(work / file, c.archive, c.data_offset, sfx_path(), c.table);
    return {{}, {file}};
}

// That file run as ./sfx.run.
RunResult run_with_stub(const Case &c, const fs::path &work)
{
    RunResult made = place_sfx_file(c, work);
    const std::string &file = *made.own_files.begin();
    made.outcome = run({work / file, {"./" + file}, work, std::nullopt, c.file_size_limit});
    return made;
}

// `qelpak extract`, which runs the same walk on the file without executing
// it, into the current directory.
RunResult run_with_tool_extract(const Case &c, const fs::path &work)
{
    RunResult made = place_sfx_file(c, work);
    Command command{tool_path(), {"qelpak", "extract", "--quiet", *made.own_files.begin()}, work,
                    std::nullopt, c.file_size_limit};
    made.outcome = run(command);
    return made;
}

// The raw archive put behind the stub by `qelpak attach --force` (faulty
// ones too), then run as ./sfx.run: attach passes every archive through
// unchanged, hostile names included.
RunResult run_attached(const Case &c, const fs::path &work)
{
    const std::string archive = "archive.qpk", file = "sfx.run";
    write_bytes(work / archive, c.archive);
    const Outcome attached = run({tool_path(), {"qelpak", "attach", "--force", file, archive}, work,
                                  std::nullopt, std::nullopt});
    if (!attached.exited || attached.status != 0)
        throw std::runtime_error("qelpak attach failed: " + describe(attached) + "\n" + attached.err);
    RunResult result{{}, {archive, file}};
    result.outcome = run({work / file, {"./" + file}, work, std::nullopt, c.file_size_limit});
    return result;
}

// `qelpak verify`: what it predicts for the file run here.
RunResult run_with_tool_verify(const Case &c, const fs::path &work)
{
    RunResult made = place_sfx_file(c, work);
    made.outcome = run({tool_path(), {"qelpak", "verify", *made.own_files.begin()}, work, std::nullopt,
                        std::nullopt});
    return made;
}

// verify predicts a run in a fresh directory: every entry lies inside the
// one directory the archive makes, so nothing else in the working
// directory matters, but the directory itself must be new; and it knows
// nothing of resource limits.
std::optional<std::string> verify_cannot_run(const Case &c)
{
    if (!c.data_offset)
        return "qelpak verify reports a stub with no archive attached in its own words";
    if (c.file_size_limit)
        return "verify does not know the file size limit the run has";
    // The directory record as a path of the tree items: its bytes up to the
    // zero byte, with '/' for either separator.
    std::string made = c.archive.substr(0, c.archive.find('\0'));
    std::replace(made.begin(), made.end(), '\\', '/');
    made = fs::path(made).lexically_normal().string();
    while (made.ends_with('/'))
        made.pop_back();
    for (const TreeItem &item : c.setup)
        if (item.path == made || item.path.starts_with(made + "/"))
            return "the setup holds the directory the archive makes; verify predicts a fresh "
                   "directory";
    return std::nullopt;
}

const std::vector<Runner> &runners()
{
    static const std::vector<Runner> all = {
        {"stub", run_with_stub},
        {"tool_extract", run_with_tool_extract,
         [](const Case &c) -> std::optional<std::string> {
             if (!c.data_offset)
                 return "qelpak extract reports a stub with no archive attached in its own words";
             return std::nullopt;
         },
         false, "qelpak"},
        {"tool_verify", run_with_tool_verify, verify_cannot_run, true, "qelpak"},
        {"attach", run_attached,
         [](const Case &c) -> std::optional<std::string> {
             if (c.data_offset != 0)
                 return "attach points data_offset at the archive it attaches";
             if (!c.table.empty())
                 return "attach writes the entry table of the archive it attaches";
             return std::nullopt;
         },
         false, "sfx.run", true},
    };
    return all;
}

// A prediction agrees with the case: the verdict is its exit status, a
// failing verdict points at the record at fault, and the failure it
// quotes is the one the real run prints.
void check_verdict(const Case &c, const Outcome &outcome)
{
    ASSERT_TRUE(outcome.exited && !outcome.timed_out) << describe(outcome);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, c.expected_exit) << "verify disagrees with the run:\n" << outcome.out;
    const auto printed = split_lines(outcome.out);
    ASSERT_FALSE(printed.empty());
    const std::string_view last = printed.back();
    if (outcome.status == 0) {
        EXPECT_NE(last.find(": OK: "), std::string_view::npos) << last;
        return;
    }
    bool pointed = false;
    for (std::string_view line : printed)
        if (line.starts_with("problem: "))
            pointed = pointed || ((line.find("entry ") != std::string_view::npos ||
                                   line.find("directory record") != std::string_view::npos) &&
                                  line.find(" at byte ") != std::string_view::npos);
    EXPECT_TRUE(pointed) << "no problem line names a record and its offset:\n" << outcome.out;
    EXPECT_NE(last.find(": FAILS: "), std::string_view::npos) << last;
    for (std::string_view line : split_lines(c.expected_stdout))
        if (is_failure_line(line)) {
            // verify shows the line as printable() does; the table's
            // failure lines are plain text.
            EXPECT_NE(last.find("\"" + std::string(line) + "\""), std::string_view::npos)
                << "verify quotes another failure than the run's " << printable(line) << ":\n"
                << last;
            break;
        }
}

using Param = std::tuple<std::size_t, std::size_t>;  // case, runner

class ExtractTable : public ::testing::TestWithParam<Param> {};

TEST_P(ExtractTable, Case)
{
    const Case &c = table()[std::get<0>(GetParam())];
    const Runner &runner = runners()[std::get<1>(GetParam())];
    if (runner.cannot_run)
        if (auto why = runner.cannot_run(c))
            GTEST_SKIP() << *why;

    // The run happens in root/work; root itself must stay as it is, so a
    // name that climbs out of the working directory shows up.
    TempDir root;
    const fs::path work = root / "work";
    fs::create_directory(work);
    apply_setup(c.setup, work);

    if (runner.predicts) {
        const Tree before = snapshot(root.path());
        const RunResult result = runner.run(c, work);
        Tree after = snapshot(root.path());
        for (const std::string &own : result.own_files)
            after.erase("work/" + own);
        check_verdict(c, result.outcome);
        const std::string differences = compare_trees(before, after);
        EXPECT_TRUE(differences.empty()) << "the prediction changed the disk:\n" << differences;
        return;
    }

    // Behind attach's entry table, the run reads each size field before
    // it makes anything for the entry.
    Case stated = c;
    if (runner.writes_table && c.attached) {
        stated.expected_stdout = c.attached->expected_stdout;
        stated.expected_tree = c.attached->expected_tree;
    }
    const RunResult result = runner.run(c, work);
    const Outcome &outcome = result.outcome;

    ASSERT_TRUE(outcome.exited && !outcome.timed_out) << describe(outcome);
    std::string why;
    const auto messages = after_banner(outcome.out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, stated.expected_stdout);
    // Each failure that the system reported, with its reason.
    EXPECT_EQ(outcome.err, expected_reasons(stated, runner.program));
    expect_status(stated, outcome.status, *messages);

    expect_left_as_stated(stated, root.path(), result.own_files);
}

std::vector<Param> all_params()
{
    std::vector<Param> params;
    for (std::size_t c = 0; c < table().size(); ++c)
        for (std::size_t r = 0; r < runners().size(); ++r)
            params.emplace_back(c, r);
    return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtractTable, ::testing::ValuesIn(all_params()),
                         [](const ::testing::TestParamInfo<Param> &param) {
                             return table()[std::get<0>(param.param)].name + "_by_" +
                                    runners()[std::get<1>(param.param)].name;
                         });

}  // namespace
}  // namespace qelpak::e2e
