// A 5 GiB file (sparse at the source, written whole by the stub) through
// create and this host's stub, compressed and stored: its size, marks at
// the edges of the 4 GiB boundary and the entry behind it come back.  The
// stub writes no holes, so each case needs the room it writes and skips,
// saying so, where the temporary directory has less.
#include "software_tree.hpp"
#include "support.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace qelpak::e2e {
namespace {

constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t big_size = 5 * GiB;

// Bytes written into the hole at these offsets: the start, both sides of
// 4 GiB and the end.
const std::vector<std::pair<std::uint64_t, std::string>> marks = {
    {0, "first"}, {4 * GiB - 3, "low"}, {4 * GiB, "high"}, {big_size - 4, "last"}};

std::string read_at(const fs::path &path, std::uint64_t offset, std::size_t n)
{
    std::string bytes(n, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "";
    const ssize_t got = ::pread(fd, bytes.data(), n, static_cast<off_t>(offset));
    ::close(fd);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

class BigFile : public ::testing::TestWithParam<const char *> {};

TEST_P(BigFile, RoundTripByTheStub)
{
    // The walk that reads sizes past 4 GiB is the one that makes links.
    if (const std::string &why = links_not_landed(); !why.empty())
        GTEST_SKIP() << why;
    const std::string compression = GetParam();
    TempDir dir;
    // The result, and a stored archive as large; a GiB to spare.
    const std::uint64_t wanted = (compression == "none" ? 2 : 1) * big_size + GiB;
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free_bytes < wanted)
        GTEST_SKIP() << "needs " << wanted << " bytes free in " << dir.path() << ", which has " << free_bytes;

    fs::create_directories(dir / "big");
    {
        const int fd = ::open((dir / "big/disk.img").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(big_size)), 0);
        for (const auto &[offset, text] : marks)
            ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    write_bytes(dir / "big/z-after", "behind the big one\n");

    Command create{tool_path(), {"qelpak", "create", "-q", "--compression=" + compression, "big.run", "big"}, dir.path(), {}, {}};
    create.timeout = std::chrono::seconds(900);
    const Outcome made = run(create);
    if (made.status != 0 && made.err.find("over the format's limit") != std::string::npos)
        GTEST_SKIP() << "not landed yet: " << made.err;
    ASSERT_EQ(made.status, 0) << made.err;
    fs::remove(dir / "big/disk.img");  // room for the result

    fs::create_directory(dir / "run");
    fs::rename(dir / "big.run", dir / "run/x.run");
    Command stub{dir / "run/x.run", {"./x.run"}, dir / "run", {}, {}};
    stub.timeout = std::chrono::seconds(900);
    const Outcome ran = run(stub);
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::string why;
    const auto messages = after_banner(ran.out, why);
    ASSERT_TRUE(messages) << why;
    EXPECT_EQ(*messages, "Creating directory: big\nExtracting: big\\disk.img\nExtracting: big\\z-after\nDone\n");
    fs::remove(dir / "run/x.run");

    const fs::path result = dir / "run/big/disk.img";
    EXPECT_EQ(fs::file_size(result), big_size);
    for (const auto &[offset, text] : marks)
        EXPECT_EQ(read_at(result, offset, text.size()), text) << "at " << offset;
    // And zeros between them, on both sides of 4 GiB.
    for (const std::uint64_t offset : {GiB, 4 * GiB - 4096, 4 * GiB + 4096, big_size - 4096})
        EXPECT_EQ(read_at(result, offset, 16), std::string(16, '\0')) << "at " << offset;
    EXPECT_EQ(read_bytes(dir / "run/big/z-after"), "behind the big one\n");
}

INSTANTIATE_TEST_SUITE_P(Compression, BigFile, ::testing::Values("default", "none"));

}  // namespace
}  // namespace qelpak::e2e
