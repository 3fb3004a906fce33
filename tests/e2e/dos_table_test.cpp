// Every case of cases.json, run by the DOS stub under DOSBox.
//
// The case is made the way a DOS user would meet it: the self-extracting
// file T.EXE in the working directory C:\WORK, run from a batch file with
// its output redirected to a file and its exit status caught with IF
// ERRORLEVEL.  What is checked is what the other runners check, adjusted
// only where DOS itself differs: standard output ends lines with CR LF, and
// DOS stores names in upper case, so the tree's paths (the setup's as well)
// are upper case.  A case whose names DOS reads as others says what the
// DOS stub does instead ("dos").
//
// Each case is one DOSBox run of about a second; CTest runs them in
// parallel.  A case with a read-only file runs DOSBox as an unprivileged
// user, for whom the host's permissions hold.
#include "case_table.hpp"
#include "format/archive.hpp"
#include "format/names.h"
#include "format/dos_names.hpp"
#include "format/layout.h"
#include "dosbox.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace qelpak::e2e {
namespace {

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
    std::istringstream again(c.archive);
    const format::Scan as_dos =
        format::scan_archive(again, 0, c.archive.size(), QELPAK_RULES_FOLD_CASE);
    if (as_dos.problems.size() != scan.problems.size())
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

std::string upper_path(const std::string &path) { return format::dos_upper_case(path); }

bool needs_unprivileged_run(const Case &c)
{
    for (const TreeItem &item : c.setup)
        if (item.node.mode && (*item.node.mode & 0222) == 0)
            return true;
    return false;
}

class DosTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DosTable, Case)
{
    const Case &c = table()[GetParam()];
    if (const std::string why = dos_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (auto why = dos_cannot_run(c))
        GTEST_SKIP() << *why;
    const std::string &expected_stdout = c.dos ? c.dos->expected_stdout : c.expected_stdout;
    const int expected_exit = c.dos ? c.dos->expected_exit : c.expected_exit;
    const Tree &expected_tree = c.dos ? c.dos->expected_tree : c.expected_tree;

    // C: is root; root/WORK is the working directory.
    TempDir root;
    const fs::path work = root / "WORK";
    fs::create_directory(work);
    std::vector<TreeItem> setup = c.setup;
    for (TreeItem &item : setup)
        item.path = upper_path(item.path);
    apply_setup(setup, work);

    write_bytes(work / "T.EXE", sfx_bytes(c.archive, c.data_offset, dos_stub_path(), c.table));
    const Tree before = snapshot(root.path());

    const Outcome dosbox =
        run_dosbox(root.path(), "CD WORK\n" + run_and_record("T.EXE"), needs_unprivileged_run(c));
    ASSERT_TRUE(dosbox.exited && !dosbox.timed_out && dosbox.status == 0)
        << "DOSBox: " << describe(dosbox) << "\n" << dosbox.err;

    ASSERT_TRUE(fs::exists(work / "STATUS.TXT")) << "the batch file did not finish";
    const std::string status = read_bytes(work / "STATUS.TXT");
    const std::string out = read_bytes(work / "OUT.TXT");

    // The banner, then the case's lines, every one ending in CR LF.
    std::string plain;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (out[k] == '\n') {
            ASSERT_TRUE(k > 0 && out[k - 1] == '\r') << "a line ends without CR: " << printable(out);
        }
        if (out[k] != '\r' || k + 1 >= out.size() || out[k + 1] != '\n')
            plain += out[k];
    }
    std::string why;
    const auto messages = after_banner(plain, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, expected_stdout);
    EXPECT_EQ(status, expected_exit ? "1\r\n" : "0\r\n");

    // Outside WORK nothing changes; inside it, the case's tree.
    Tree expected;
    for (auto [path, node] : before)
        if (!path.starts_with("WORK/")) {
            node.mode.reset(); // the run may open folders to another user
            expected[path] = node;
        }
    for (const auto &[path, node] : expected_tree)
        expected["WORK/" + upper_path(path)] = node;
    Tree actual = snapshot(root.path());
    for (const char *own : {"WORK/T.EXE", "WORK/OUT.TXT", "WORK/STATUS.TXT"})
        actual.erase(own);
    const std::string differences = compare_trees(expected, actual);
    EXPECT_TRUE(differences.empty()) << "the directory tree differs:\n" << differences;
}

// `qelpak verify` of the DOS file predicts the DOS run: it fails exactly
// where the DOS stub would, quoting the same failure.  Like the Linux
// runner of verify it predicts a fresh directory and knows no limits.
TEST_P(DosTable, Verify)
{
    const Case &c = table()[GetParam()];
    if (dos_stub_path().empty())
        GTEST_SKIP() << "this build has no DOS stub";
    if (auto why = dos_cannot_run(c))
        GTEST_SKIP() << *why;
    if (!c.data_offset || !c.setup.empty())
        GTEST_SKIP() << "verify predicts a run of an attached archive in a fresh directory";
    const std::string &expected_stdout = c.dos ? c.dos->expected_stdout : c.expected_stdout;
    const int expected_exit = c.dos ? c.dos->expected_exit : c.expected_exit;

    TempDir work;
    write_bytes(work / "T.EXE", sfx_bytes(c.archive, c.data_offset, dos_stub_path(), c.table));
    const Outcome verify =
        run({tool_path(), {"qelpak", "verify", "T.EXE"}, work.path(), std::nullopt, std::nullopt});
    ASSERT_TRUE(verify.exited) << describe(verify);
    EXPECT_EQ(verify.status, expected_exit) << "verify disagrees with the DOS run:\n" << verify.out;
    for (std::string_view line : split_lines(expected_stdout))
        if (is_failure_line(line)) {
            EXPECT_NE(verify.out.find("would stop with \"" + std::string(line) + "\""), std::string::npos)
                << "verify quotes another failure than the DOS run's " << printable(line) << ":\n"
                << verify.out;
            break;
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, DosTable, ::testing::Range<std::size_t>(0, table().size()),
                         [](const ::testing::TestParamInfo<std::size_t> &param) {
                             return table()[param.param].name + "_by_dos_stub";
                         });

}  // namespace
}  // namespace qelpak::e2e
