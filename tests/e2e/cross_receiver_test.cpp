// The receiver's options on the Linux stub of another processor: the same
// file, made once with the host's stub and once with the other one, run
// with the same command line in the same kind of directory, must print the
// same bytes on both streams, end with the same status and leave the same
// tree.  What the host's stub does is checked on its own in receiver_test.
#include "format/layout.h"
#include "cross.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qelpak::e2e {
namespace {

std::string file_for(const fs::path &stub)
{
    std::string data;
    for (int k = 0; k < 70000; ++k)
        data += static_cast<char>(k * 7 % 251);
    const std::vector<StoredFile> files = {{"APP\\README.TXT", "read me\n", 0644},
                                           {"APP\\bin\\setup.sh", setup_script, 0755},
                                           {"APP\\data\\table.dat", data, 0600}};
    return table_file(stub, "APP", files, {"APP\\logs"}, true, 2).bytes;
}

struct Result {
    Outcome outcome;
    Tree tree;
};

struct CommandLine {
    const char *label;
    std::vector<std::string> args;
    // Changes the file before it runs (damage), or nullptr.
    std::function<void(std::string &)> change = nullptr;
    // Puts things in the working directory first, or nullptr.
    std::function<void(const fs::path &)> setup = nullptr;
};

Result run_file(std::string bytes, const CommandLine &c, bool cross)
{
    TempDir work;
    if (c.setup)
        c.setup(work.path());
    if (c.change)
        c.change(bytes);
    write_bytes(work / "x.run", bytes, fs::perms(0755));
    std::vector<std::string> argv = {"./x.run"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result result;
    result.outcome = cross ? run(cross_command("./x.run", c.args, work.path()))
                           : run({work / "x.run", argv, work.path(), {}, {}});
    result.tree = snapshot(work.path());
    result.tree.erase("x.run");
    return result;
}

TEST(CrossReceiver, SameAsTheHostStub)
{
    if (const std::string why = cross_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string host_file = file_for(sfx_path());
    const std::string cross_file = file_for(cross_stub_path());
    const auto flip_last_content = [](std::string &bytes) { bytes[bytes.size() - 100] ^= 1; };
    const std::vector<CommandLine> command_lines = {
        {"extract_then_setup", {}},
        {"setup_arguments_and_status", {"--", "status=3", "two words", ""}},
        {"quiet_noexec", {"--quiet", "--noexec"}},
        {"target", {"--target", "deep/er"}},
        {"target_that_cannot_be_made", {"--target", "plain/sub"}, nullptr,
         [](const fs::path &work) { write_bytes(work / "plain", "a file"); }},
        {"directory_exists", {}, nullptr, [](const fs::path &work) { fs::create_directory(work / "APP"); }},
        {"list", {"--list"}},
        {"check", {"--check"}},
        {"check_damaged", {"--check"}, flip_last_content},
        {"extract_damaged", {}, flip_last_content},
        {"help", {"--help"}},
        {"version", {"--version"}},
        {"unknown_option", {"--bogus"}},
    };
    for (const CommandLine &c : command_lines) {
        SCOPED_TRACE(c.label);
        const Result host = run_file(host_file, c, false);
        const Result other = run_file(cross_file, c, true);
        ASSERT_TRUE(host.outcome.exited) << describe(host.outcome);
        ASSERT_TRUE(other.outcome.exited && !other.outcome.timed_out) << describe(other.outcome);
        EXPECT_EQ(other.outcome.status, host.outcome.status);
        EXPECT_EQ(other.outcome.out, host.outcome.out);
        EXPECT_EQ(other.outcome.err, host.outcome.err);
        const std::string differences = compare_trees(host.tree, other.tree);
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

}  // namespace
}  // namespace qelpak::e2e
