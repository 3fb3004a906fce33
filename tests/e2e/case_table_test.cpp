// Every case of cases.json, run on one system: by its stub under its
// loader (loaders.hpp), and on this host also by the tool.  The build makes
// one program of these tests for each system (QELPAK_E2E_SYSTEM), under the
// suite name its tests have always had (QELPAK_E2E_TABLE_SUITE).
//
// A runner is one way of extracting an archive: it gets the case and an
// empty working directory, puts there whatever it needs, runs the
// extraction with that directory as the current one and reports what
// happened.  The checks are the same for all runners that extract.  To add
// one, write a function like run_with_stub and add it to runners().  On
// this host one of them first puts the archive behind the stub with
// `qelpak attach`.
//
// `qelpak verify` runs here too, as a runner that only predicts: its
// verdict must be the case's exit status, and it must leave the disk alone.
//
// What the other systems' runs check is what the host stub's run is
// checked for, adjusted only where the system itself differs:
// - the Linux of another processor runs under qemu-user, which passes the
//   program's system calls to this host's kernel: nothing differs.
// - Windows runs under Wine, the file sfx.exe started from the working
//   directory.  Standard output and error end their lines in CR LF (every
//   line must).  Wine shows the working directory, a Linux directory, as
//   drive Z:; a directory's symbolic link there is a reparse point to a
//   Windows program, a FIFO is not a FIFO, and there is no file size limit
//   to give the program.
// - DOS runs under DOSBox as a DOS user would meet the case: the file T.EXE
//   in the working directory C:\WORK, run from a batch file with its output
//   redirected to a file and its exit status caught with IF ERRORLEVEL (so
//   only failure or success).  Standard output ends lines with CR LF, its
//   reasons go to the console, and DOS stores names in upper case, so the
//   tree's paths (the setup's as well) are upper case.  A case whose names
//   DOS reads as others says what the DOS stub does instead ("dos").  A
//   case with a read-only file runs DOSBox as an unprivileged user, for
//   whom the host's permissions hold.
// Each case under an emulator is one run of about a second; CTest runs
// them in parallel.
#include "case_table.hpp"
#include "format/archive.hpp"
#include "format/dos_names.hpp"
#include "format/layout.h"
#include "format/names.h"
#include "loaders.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace qelpak::e2e {
namespace {

const Loader &system_loader() { return loader(QELPAK_E2E_SYSTEM); }

bool on_dos() { return system_loader().kind == LoaderKind::dosbox; }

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

// Why DOS cannot run the case as the table states it, or nullopt.
std::optional<std::string> dos_cannot_run(const Case &c)
{
    if (c.file_size_limit)
        return "DOS has no file size limit";
    for (const TreeItem &item : c.setup) {
        if (item.node.kind == Node::Kind::fifo)
            return "DOS has no FIFOs";
        if (item.node.kind == Node::Kind::symlink)
            return "DOS has no symbolic links";
    }
    // The names the stub hands to DOS must be ones DOS keeps as they are;
    // it would cut a longer one short and write another file.  An empty
    // component DOS refuses by itself; an unsafe or over-long name (by the
    // DOS stub's rules) the stub refuses before DOS sees it.
    std::istringstream in(c.archive);
    const format::Scan scan = format::scan_archive(in, 0, c.archive.size());
    if (problems_under(c, QELPAK_RULES_FOLD_CASE) != scan.problems.size())
        return "DOS ignores case in names, so the case's names mean other paths there";
    std::vector<std::string> names = {scan.directory};
    for (const format::Entry &entry : scan.entries)
        names.push_back(entry.name);
    if (Is_Unsafe_Directory_Name(scan.directory.c_str(), QELPAK_RULES_DOS_HOST))
        return std::nullopt;  // no name reaches DOS
    for (const std::string &name : names) {
        if (name.size() > QELPAK_MAX_NAME_LENGTH || Is_Unsafe_Path(name.c_str()) ||
            (&name != &names[0] &&
             Is_Unsafe_Entry_Name(scan.directory.c_str(), name.c_str(), QELPAK_RULES_DOS_HOST)))
            continue;
        for (std::size_t at = 0; at <= name.size();) {
            std::size_t end = name.find_first_of("\\/", at);
            if (end == std::string::npos)
                end = name.size();
            const std::string component = name.substr(at, end - at);
            if (!component.empty())
                if (auto why = format::dos_name_problem(component))
                    return printable(name) + " is not a DOS name (" + *why + ")";
            at = end + 1;
        }
    }
    return std::nullopt;
}

// Why the system's stub cannot run the case, or nullopt.
std::optional<std::string> stub_cannot_run(const Case &c)
{
    if (const std::string why = unavailable(system_loader()); !why.empty())
        return why;
    switch (system_loader().kind) {
    case LoaderKind::wine:
        return windows_cannot_run(c);
    case LoaderKind::dosbox:
        return dos_cannot_run(c);
    default:
        return std::nullopt;
    }
}

// The case as the system states it: on DOS, DOS's outcome where the case
// gives one, and every path in upper case.
Case on_system(const Case &c)
{
    if (!on_dos())
        return c;
    Case stated = c;
    if (c.dos) {
        stated.expected_stdout = c.dos->expected_stdout;
        stated.expected_exit = c.dos->expected_exit;
        stated.expected_tree = c.dos->expected_tree;
    }
    for (TreeItem &item : stated.setup)
        item.path = format::dos_upper_case(item.path);
    Tree upper;
    for (const auto &[path, node] : stated.expected_tree)
        upper[format::dos_upper_case(path)] = node;
    stated.expected_tree = std::move(upper);
    return stated;
}

// The working directory's name, and the self-extracting file's in it.
std::string work_name() { return on_dos() ? "WORK" : "work"; }

std::string sfx_name()
{
    switch (system_loader().kind) {
    case LoaderKind::wine:
        return "sfx.exe";
    case LoaderKind::dosbox:
        return "T.EXE";
    default:
        return "sfx.run";
    }
}

bool needs_unprivileged_run(const Case &c)
{
    for (const TreeItem &item : c.setup)
        if (item.node.mode && (*item.node.mode & 0222) == 0)
            return true;
    return false;
}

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

// The self-extracting file as users get it: the system's stub with its
// data_offset patched (unless the case keeps it as built), the archive
// behind it, made executable.  Not run yet.
RunResult place_sfx_file(const Case &c, const fs::path &work)
{
    const std::string file = sfx_name();
    make_sfx_file(work / file, c.archive, c.data_offset, system_loader().stub, c.table);
    return {{}, {file}};
}

// That file run from the working directory, as its user starts it.
RunResult run_with_stub(const Case &c, const fs::path &work)
{
    RunResult made = place_sfx_file(c, work);
    made.outcome = run_program(system_loader(), {work, *made.own_files.begin(), {},
                                                 c.file_size_limit, needs_unprivileged_run(c)});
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

// verify of the DOS file predicts the DOS run, where DOS can run the case,
// of an attached archive in a fresh directory.  It needs the DOS stub, not
// DOSBox.
std::optional<std::string> dos_verify_cannot_run(const Case &c)
{
    if (system_loader().stub.empty())
        return "this build has no DOS stub";
    if (auto why = dos_cannot_run(c))
        return why;
    if (!c.data_offset || !c.setup.empty())
        return "verify predicts a run of an attached archive in a fresh directory";
    return std::nullopt;
}

const std::vector<Runner> &runners()
{
    static const std::vector<Runner> all = []() -> std::vector<Runner> {
        const Loader &system = system_loader();
        // A stub that decodes is run alone: the tool's runners are the
        // store-only stub's.
        if (system.kind == LoaderKind::native && !system.decodes.empty())
            return {{"stub", run_with_stub, stub_cannot_run, false, sfx_name()}};
        switch (system.kind) {
        case LoaderKind::native:
            return {
                {"stub", run_with_stub},
                {"tool_extract", run_with_tool_extract,
                 [](const Case &c) -> std::optional<std::string> {
                     if (!c.data_offset)
                         return "qelpak extract reports a stub with no archive attached in its own "
                                "words";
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
        case LoaderKind::dosbox:
            return {{"dos_stub", run_with_stub, stub_cannot_run, false, sfx_name()},
                    {"dos_tool_verify", run_with_tool_verify, dos_verify_cannot_run, true, "qelpak"}};
        default: {
            // "arm64_zstd_stub": a test's name takes no '-'.
            std::string name = system.system + "_stub";
            std::replace(name.begin(), name.end(), '-', '_');
            return {{name, run_with_stub, stub_cannot_run, false, sfx_name()}};
        }
        }
    }();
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

// Why the case is not one for the runner's system ("systems"), or for
// the stubs of this build, which read no table of links.
std::optional<std::string> system_leaves_out(const Case &c, const Runner &runner)
{
    if (c.tree_table && !walk_makes_trees)
        return "the walk of this build reads no table of links, times and sizes";
    if (c.systems.empty())
        return std::nullopt;
    const LoaderKind kind = system_loader().kind;
    const std::string system = kind == LoaderKind::wine                                  ? "windows"
                               : kind == LoaderKind::dosbox || runner.name == "dos_tool_verify" ? "dos"
                                                                                         : "linux";
    if (std::find(c.systems.begin(), c.systems.end(), system) == c.systems.end())
        return "the case is not run on " + system;
    return std::nullopt;
}

using Param = std::tuple<std::size_t, std::size_t>;  // case, runner

void check_case(const Param &param)
{
    const Case &c = table()[std::get<0>(param)];
    const Runner &runner = runners()[std::get<1>(param)];
    if (runner.cannot_run)
        if (auto why = runner.cannot_run(c))
            GTEST_SKIP() << *why;
    if (auto why = system_leaves_out(c, runner))
        GTEST_SKIP() << *why;
    Case stated = on_system(c);

    // The run happens in root/work; root itself must stay as it is, so a
    // name that climbs out of the working directory shows up.
    TempDir root;
    const fs::path work = root / work_name();
    fs::create_directory(work);
    apply_setup(stated.setup, work);

    if (runner.predicts) {
        const Tree before = snapshot(root.path());
        const RunResult result = runner.run(c, work);
        Tree after = snapshot(root.path());
        for (const std::string &own : result.own_files)
            after.erase(work_name() + "/" + own);
        check_verdict(stated, result.outcome);
        const std::string differences = compare_trees(before, after);
        EXPECT_TRUE(differences.empty()) << "the prediction changed the disk:\n" << differences;
        return;
    }

    // Behind attach's entry table, the run reads each size field before
    // it makes anything for the entry.
    if (runner.writes_table && c.attached) {
        stated.expected_stdout = c.attached->expected_stdout;
        stated.expected_tree = c.attached->expected_tree;
    }
    const RunResult result = runner.run(c, work);
    const Outcome &outcome = result.outcome;
    ASSERT_TRUE(outcome.exited && !outcome.timed_out) << describe(outcome) << "\n" << outcome.err;

    std::string why;
    std::string out = outcome.out, err = outcome.err;
    if (system_loader().crlf_text()) {
        out = strip_crlf(outcome.out, why);
        EXPECT_EQ(why, "") << "standard output";
        err = strip_crlf(outcome.err, why);
        EXPECT_EQ(why, "") << "standard error";
    }
    const auto messages = after_banner(out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, stated.expected_stdout);
    if (on_dos()) {
        // Reasons go to the console, and ERRORLEVEL tells only failure.
        EXPECT_EQ(outcome.status, stated.expected_exit ? 1 : 0);
    } else {
        // Each failure that the system reported, with its reason.
        EXPECT_EQ(err, expected_reasons(stated, runner.program));
        expect_status(stated, outcome.status, *messages);
    }

    expect_left_as_stated(stated, root.path(), work_name(), result.own_files);
}

std::vector<Param> all_params()
{
    std::vector<Param> params;
    for (std::size_t c = 0; c < table().size(); ++c)
        for (std::size_t r = 0; r < runners().size(); ++r)
            params.emplace_back(c, r);
    return params;
}

std::string param_name(const ::testing::TestParamInfo<Param> &param)
{
    return table()[std::get<0>(param.param)].name + "_by_" + runners()[std::get<1>(param.param)].name;
}

// The suite takes its name from the build; the indirection expands it
// before the test macros paste it into their names.
#define QELPAK_CASE_TABLE_TESTS(suite)                                                             \
    class suite : public ::testing::TestWithParam<Param> {};                                      \
    TEST_P(suite, Case) { check_case(GetParam()); }                                               \
    INSTANTIATE_TEST_SUITE_P(Cases, suite, ::testing::ValuesIn(all_params()), param_name)

QELPAK_CASE_TABLE_TESTS(QELPAK_E2E_TABLE_SUITE);

}  // namespace
}  // namespace qelpak::e2e
