// A file system too small for the archive, in bytes or in files: the run
// says so with both figures before it makes anything, the stub and
// `qelpak extract` alike.  The file system is a tmpfs of its own, mounted
// in a mount namespace of the test's (as root, or as a user where user
// namespaces work).
#include "software_tree.hpp"
#include "support.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

namespace qelpak::e2e {
namespace {

struct Mounted {
    bool mounted = false;
    std::string why;  // when not mounted
    Outcome outcome;  // the program's
    std::uint64_t block = 0, free_blocks = 0, free_files = 0;
    std::vector<std::string> left;  // what the program left on the file system
};

// Runs `command` (an absolute program and its arguments) with its current
// directory on a fresh tmpfs mounted with `options`, and what statvfs said
// of it first.
Mounted run_on_tmpfs(const fs::path &dir, const std::string &options, const std::vector<std::string> &command)
{
    const std::string script = "mount -t tmpfs -o " + options +
                               " tmpfs mnt || exit 99\n"
                               "cd mnt || exit 99\n"
                               "stat -f -c '%S %a %d' . > ../statfs\n"
                               "\"$@\" > ../out 2> ../err\n"
                               "echo $? > ../status\n"
                               "find . -mindepth 1 > ../left\n";
    fs::create_directory(dir / "mnt");
    std::vector<std::string> args{"unshare", ::geteuid() == 0 ? "-m" : "-rm", "sh", "-c", script, "sh"};
    args.insert(args.end(), command.begin(), command.end());
    const Outcome shell = run({"/usr/bin/unshare", args, dir, {}, {}});
    Mounted m;
    if (!shell.exited || shell.status != 0) {
        m.why = "cannot mount a tmpfs here (" + describe(shell) + "): " + shell.err;
        return m;
    }
    m.mounted = true;
    m.outcome.exited = true;
    m.outcome.status = std::stoi(read_bytes(dir / "status"));
    m.outcome.out = read_bytes(dir / "out");
    m.outcome.err = read_bytes(dir / "err");
    std::istringstream(read_bytes(dir / "statfs")) >> m.block >> m.free_blocks >> m.free_files;
    m.left = split_lines(read_bytes(dir / "left"));
    for (const char *name : {"status", "out", "err", "statfs", "left"})
        fs::remove(dir / name);
    return m;
}

class Space : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!stub_says("Error not enough space"))
            GTEST_SKIP() << "not landed yet: the stub does not check the space first";
        // And the Linux host's part: the one that makes links.
        if (const std::string &why = links_not_landed(); !why.empty())
            GTEST_SKIP() << why;
    }

    // `count` files of `size` bytes each, made into pkg.run, stored.
    void make(int count, std::size_t size)
    {
        std::map<std::string, std::string> files;
        for (int k = 0; k < count; ++k)
            files["f" + std::to_string(10 + k)] = pattern(size + k).substr(k);
        make_folder(dir.path(), "pkg", files);
        const Outcome made = qelpak({"create", "--compression=none", "pkg.run", "pkg"}, dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // The stub, then extract, each on a fresh tmpfs of `options`: both stop
    // with the message `expected` makes of the file system's figures, and
    // leave it empty.
    void expect_stopped(const std::string &options, const std::function<std::string(const Mounted &)> &expected)
    {
        const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
            {"the stub", {(dir / "pkg.run").string()}},
            {"qelpak extract", {tool_path().string(), "extract", "-q", (dir / "pkg.run").string()}}};
        for (const auto &[label, command] : runs) {
            SCOPED_TRACE(label);
            const Mounted m = run_on_tmpfs(dir.path(), options, command);
            if (!m.mounted)
                GTEST_SKIP() << m.why;
            EXPECT_EQ(m.outcome.status, 1) << m.outcome.err;
            std::string why;
            const auto messages = after_banner(m.outcome.out, why);
            ASSERT_TRUE(messages) << why;
            EXPECT_EQ(*messages, expected(m));
            EXPECT_TRUE(m.left.empty()) << printable(lines(m.left));
        }
    }

    TempDir dir;
};

// 572 KB of files for 256 KiB: each size rounded up to the file system's
// block, against the blocks free.
TEST_F(Space, TooFewBytes)
{
    ASSERT_NO_FATAL_FAILURE(make(10, 57200));
    expect_stopped("size=256k", [](const Mounted &m) {
        std::uint64_t needed = 0;
        for (int k = 0; k < 10; ++k)
            needed += (57200 + m.block - 1) / m.block * m.block;
        return "Error not enough space: " + std::to_string(needed) + " bytes needed, " +
               std::to_string(m.free_blocks * m.block) + " free\n";
    });
    // The stub's --check there says so, before it reads a content.
    const Mounted checked = run_on_tmpfs(dir.path(), "size=256k", {(dir / "pkg.run").string(), "--check"});
    ASSERT_TRUE(checked.mounted) << checked.why;
    EXPECT_EQ(checked.outcome.status, 1);
    EXPECT_NE(checked.outcome.err.find("not enough space here: "), std::string::npos) << checked.outcome.err;
    EXPECT_NE(checked.outcome.err.find(" bytes needed, "), std::string::npos) << checked.outcome.err;
    // The same file fits a file system twice as large.
    const Mounted fits = run_on_tmpfs(dir.path(), "size=1m", {(dir / "pkg.run").string()});
    ASSERT_TRUE(fits.mounted) << fits.why;
    EXPECT_EQ(fits.outcome.status, 0) << fits.outcome.out << fits.outcome.err;
    EXPECT_EQ(fits.left.size(), 11u);
}

// Ten small files for a file system with room for fewer.
TEST_F(Space, TooFewFiles)
{
    ASSERT_NO_FATAL_FAILURE(make(10, 10));
    expect_stopped("nr_inodes=6", [](const Mounted &m) {
        return "Error not enough space: 10 files needed, " + std::to_string(m.free_files) + " free\n";
    });
}

}  // namespace
}  // namespace qelpak::e2e
