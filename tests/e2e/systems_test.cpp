// A folder made into a self-extracting file for another system by
// `qelpak create --target SYSTEM`, with the stub qelpak carries, then run
// there as its user would: the Windows file under Wine, the arm64 Linux file
// under qemu-user.  The same folder comes back, with the messages of the
// Linux stub's run on this host (the way each system ends its lines aside).
#include "cross.hpp"
#include "support.hpp"
#include "tool_support.hpp"
#include "wine.hpp"

#include <gtest/gtest.h>

namespace qelpak::e2e {
namespace {

// Subfolders, an empty directory, a name outside ASCII, a content large
// enough for the Linux stubs' kernel copy, an executable and a read-only
// file.
fs::path make_payload(const fs::path &root)
{
    std::string big;
    for (int k = 0; k < 300000; ++k)
        big += static_cast<char>(k * 31 % 253);
    const fs::path app = root / "App";
    for (const char *folder : {"bin", "data", "docs", "empty"})
        fs::create_directories(app / folder);
    write_bytes(app / "README.txt", "read me\n");
    write_bytes(app / "bin/start.sh", "#!/bin/sh\necho started\n");
    write_bytes(app / "data/big.bin", big);
    write_bytes(app / "docs/R\xc3\xa9sum\xc3\xa9.txt", "cv\n");
    write_bytes(app / "locked.txt", "keep\n");
    fs::permissions(app / "bin/start.sh", fs::perms(0755));
    fs::permissions(app / "locked.txt", fs::perms(0444));
    return app;
}

const std::string expected_messages = lines({
    "Creating directory: App",
    "Extracting: App\\README.txt",
    "Creating directory: App\\bin",
    "Extracting: App\\bin\\start.sh",
    "Creating directory: App\\data",
    "Extracting: App\\data\\big.bin",
    "Creating directory: App\\docs",
    "Extracting: App\\docs\\R\xc3\xa9sum\xc3\xa9.txt",
    "Extracting: App\\locked.txt",
    "Creating directory: App\\empty",
    "Done",
});

// What the run left, compared with the folder itself; `modes` where the
// system keeps permission bits, else only whether a file is read-only.
void expect_same_folder(const fs::path &made, const fs::path &original, bool modes)
{
    Tree expected = snapshot(original);
    Tree actual = snapshot(made);
    for (auto *tree : {&expected, &actual})
        for (auto &[path, node] : *tree) {
            if (node.kind == Node::Kind::directory)
                node.mode.reset();
            else if (!modes && node.mode)
                node.mode = (*node.mode & 0222) ? 0666u : 0444u;
        }
    const std::string differences = compare_trees(expected, actual);
    EXPECT_TRUE(differences.empty()) << differences;
}

class MadeFor : public ::testing::Test {
  protected:
    void make(const std::string &target, const std::string &file)
    {
        const fs::path app = make_payload(root.path());
        const Outcome made = qelpak({"create", "--target", target, file, "App"}, root.path());
        ASSERT_EQ(made.status, 0) << made.err;
        const Outcome verified = qelpak({"verify", file}, root.path());
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        fs::create_directory(work);
        fs::copy_file(root / file, work / file);
        fs::permissions(work / file, fs::perms(0755));
    }
    TempDir root;
    const fs::path work = root / "work";
};

TEST_F(MadeFor, WindowsUnderWine)
{
    if (const std::string why = windows_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    make("windows", "app.exe");
    const Outcome run = run_wine(work / "app.exe", {}, work);
    ASSERT_TRUE(run.exited && !run.timed_out) << describe(run);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string why;
    const std::string out = strip_crlf(run.out, why);
    EXPECT_EQ(why, "");
    const auto messages = after_banner(out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, expected_messages);
    EXPECT_EQ(run.err, "");
    fs::remove(work / "app.exe");
    expect_same_folder(work / "App", root / "App", false);
}

TEST_F(MadeFor, Arm64LinuxUnderQemu)
{
    if (const std::string why = cross_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    make("linux-arm64", "app.run");
    const Outcome run = e2e::run(cross_command("./app.run", {}, work));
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
