// Every case of cases.json, run by every runner.
//
// A runner is one way of extracting an archive: it gets the case and an
// empty working directory, puts there whatever it needs, runs the
// extraction with that directory as the current one and reports what
// happened.  The checks are the same for all runners.  To add one, write a
// function like run_with_stub and add it to runners().
#include "case_table.hpp"
#include "format/archive.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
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
};

// The self-extracting file as users get it: the built qelpak-sfx with its
// data_offset patched (unless the case keeps it as built), the archive
// behind it, made executable.  Not run yet.
RunResult make_sfx_file(const Case &c, const fs::path &work)
{
    std::string stub = read_bytes(sfx_path());
    if (c.data_offset)
        format::patch_data_offset(stub, static_cast<std::uint32_t>(stub.size() + *c.data_offset));
    const std::string file = "sfx.run";
    write_bytes(work / file, stub + c.archive, fs::perms(0755));
    return {{}, {file}};
}

// That file run as ./sfx.run.
RunResult run_with_stub(const Case &c, const fs::path &work)
{
    RunResult made = make_sfx_file(c, work);
    const std::string &file = *made.own_files.begin();
    made.outcome = run({work / file, {"./" + file}, work, std::nullopt, c.file_size_limit});
    return made;
}

// `qelpak extract`, which runs the same walk on the file without executing
// it, into the current directory.
RunResult run_with_tool_extract(const Case &c, const fs::path &work)
{
    RunResult made = make_sfx_file(c, work);
    Command command{tool_path(), {"qelpak", "extract", "--quiet", *made.own_files.begin()}, work,
                    std::nullopt, c.file_size_limit};
    made.outcome = run(command);
    return made;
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
         }},
    };
    return all;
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

    const RunResult result = runner.run(c, work);
    const Outcome &outcome = result.outcome;

    ASSERT_TRUE(outcome.exited && !outcome.timed_out) << describe(outcome);
    std::string why;
    const auto messages = after_banner(outcome.out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, c.expected_stdout);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, c.expected_exit);

    // The exit status tells failure from success on its own: 1 exactly
    // when a failure line was printed.
    bool failed = false;
    for (std::size_t at = 0; at < messages->size();) {
        const auto end = messages->find('\n', at);
        const std::string_view line(messages->data() + at,
                                    (end == std::string::npos ? messages->size() : end) - at);
        failed = failed || line.starts_with("Error") || line.starts_with("Unexpected");
        at = end == std::string::npos ? messages->size() : end + 1;
    }
    EXPECT_EQ(outcome.status, failed ? 1 : 0) << "the exit status disagrees with the messages";

    Tree expected;
    expected["work"] = Node{Node::Kind::directory, "", std::nullopt};
    for (const auto &[path, node] : c.expected_tree)
        expected["work/" + path] = node;
    Tree actual = snapshot(root.path());
    for (const std::string &own : result.own_files)
        actual.erase("work/" + own);
    const std::string differences = compare_trees(expected, actual);
    EXPECT_TRUE(differences.empty()) << "the directory tree differs:\n" << differences;

    for (const std::string &path : c.absent) {
        std::error_code ec;
        const bool there = fs::exists(fs::symlink_status(path, ec));
        EXPECT_FALSE(there) << path << " was created outside the working directory";
        if (there)
            fs::remove_all(path, ec);
    }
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
