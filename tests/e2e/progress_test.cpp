// The progress bar as a user sees it: qelpak create and qelpak extract run
// on a pseudo-terminal of a given width, and what they leave on its screen
// once every carriage return has done its work.
#include "support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace qelpak::e2e {
namespace {

struct TerminalRun {
    int status = -1;    // exit status; -1: did not exit normally
    std::string bytes;  // everything that reached the terminal
};

// Runs `args` (the program first) in `cwd` with a pseudo-terminal of
// `columns` as stdin, stdout and stderr; stdout goes to `stdout_file`
// instead when one is given.  `env` is added to the environment.
TerminalRun run_in_terminal(const std::vector<std::string> &args, const fs::path &cwd,
                            unsigned short columns, const fs::path &stdout_file = {},
                            const std::vector<std::string> &env = {})
{
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        return {};
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        if (!stdout_file.empty()) {
            const int fd = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
                ::_exit(126);
            ::close(fd);
        }
        for (const std::string &setting : env)
            ::putenv(const_cast<char *>(setting.c_str()));
        std::vector<char *> argv;
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    TerminalRun result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char block[4096];
    for (;;) {
        pollfd poll_fd{master, POLLIN, 0};
        const int ready = ::poll(&poll_fd, 1, 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (ready == 0)
            continue;
        const ssize_t n = ::read(master, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)  // EIO: every descriptor of the terminal's other side is closed
            break;
        result.bytes.append(block, static_cast<std::size_t>(n));
    }
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    ::close(master);
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    return result;
}

// The rows a terminal shows after `bytes`: "\r" takes the cursor back to
// the row's start and what follows overwrites it; "\n" (which the terminal
// sends as "\r\n") starts the next row.  Trailing blanks are dropped, and
// so is a last row left empty.  `longest` is the most columns any stretch
// between two carriage returns or newlines took: one reaching the last
// column would have wrapped, and "\r" no longer reaches its start.
std::vector<std::string> screen(const std::string &bytes, std::size_t &longest)
{
    std::vector<std::string> rows(1);
    std::size_t column = 0, stretch = 0;
    longest = 0;
    for (const char c : bytes) {
        if (c == '\r' || c == '\n') {
            column = 0;
            stretch = 0;
            if (c == '\n')
                rows.emplace_back();
            continue;
        }
        std::string &row = rows.back();
        if (column >= row.size())
            row.resize(column + 1, ' ');
        row[column++] = c;
        longest = std::max(longest, ++stretch);
    }
    for (std::string &row : rows)
        row.erase(row.find_last_not_of(' ') + 1);
    if (!rows.empty() && rows.back().empty())
        rows.pop_back();
    return rows;
}

std::string joined(const std::vector<std::string> &rows)
{
    std::string text;
    for (const std::string &row : rows)
        text += (text.empty() ? "" : " ") + row;
    return text;
}

// Bytes that do not compress and differ from run to run of nothing.
std::string noise(std::size_t size)
{
    std::mt19937_64 random(2026);
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, 8);
    }
    return bytes;
}

class ProgressAtATerminal : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        folder = new TempDir;
        // Over the size that shows the bar from the start.
        fs::create_directories(*folder / "big");
        write_bytes(*folder / "big" / "data.bin", noise(24 << 20));
        write_bytes(*folder / "big" / "a.txt", "hello\n");
    }
    static void TearDownTestSuite()
    {
        delete folder;
        folder = nullptr;
    }
    static TempDir *folder;
};

TempDir *ProgressAtATerminal::folder = nullptr;

struct WidthCase {
    unsigned short columns;     // the terminal's width; 0: it tells none
    std::vector<std::string> env;
    std::size_t room;           // the widest a line may be
};

const std::vector<WidthCase> width_cases = {
    {100, {}, 99},
    {40, {}, 39},
    {10, {}, 9},
    // A terminal that tells no width: $COLUMNS says it.
    {0, {"COLUMNS=40"}, 39},
};

// What the screen must hold at the end: the summary alone (broken between
// its values where the width asks), every row within the room, and 100%
// on the way; the bar otherwise gone without a trace.
void expect_summary_screen(const TerminalRun &run, const WidthCase &c, const std::string &verb,
                           const std::string &shown_as)
{
    SCOPED_TRACE(std::to_string(c.columns) + " columns: " + printable(run.bytes));
    std::size_t longest = 0;
    const std::vector<std::string> rows = screen(run.bytes, longest);
    EXPECT_LE(longest, c.room);
    for (const std::string &row : rows)
        EXPECT_LE(row.size(), c.room) << row;
    EXPECT_TRUE(std::regex_match(joined(rows), std::regex(verb + " 2 files, 24\\.0 MiB in [0-9]+\\.[0-9] s")))
        << shown_as << ":\n" << lines(rows);
    EXPECT_NE(run.bytes.find("100%"), std::string::npos) << "100% never shown";
    // Wide enough, the bar shows more than the percentage.
    if (c.room >= 39) {
        EXPECT_NE(run.bytes.find("24.0 MiB / 24.0 MiB"), std::string::npos);
    }
}

TEST_F(ProgressAtATerminal, CreateEndsInItsSummaryAtEveryWidth)
{
    for (const WidthCase &c : width_cases) {
        const fs::path output = *folder / ("big" + std::to_string(c.columns) + ".run");
        const TerminalRun run = run_in_terminal(
            {tool_path().string(), "create", "-f", output.string(), "big"}, folder->path(),
            c.columns, {}, c.env);
        ASSERT_EQ(run.status, 0) << printable(run.bytes);
        expect_summary_screen(run, c, "stored", "create");
        EXPECT_GT(fs::file_size(output), 24u << 20);
    }
}

TEST_F(ProgressAtATerminal, ExtractEndsInItsSummaryAtEveryWidth)
{
    const TerminalRun made = run_in_terminal(
        {tool_path().string(), "create", "-q", "-f", "big.run", "big"}, folder->path(), 80);
    ASSERT_EQ(made.status, 0) << printable(made.bytes);
    ASSERT_EQ(made.bytes, "");
    for (const WidthCase &c : width_cases) {
        const TempDir into;
        // The stub's messages to a file: at 10 columns their own lines
        // would wrap, as they do when the file runs itself.
        const TerminalRun run = run_in_terminal(
            {tool_path().string(), "extract", "-C", into.path().string(),
             (*folder / "big.run").string()},
            folder->path(), c.columns, into / "messages", c.env);
        ASSERT_EQ(run.status, 0) << printable(run.bytes);
        expect_summary_screen(run, c, "extracted", "extract");
        EXPECT_EQ(read_bytes(into / "big" / "data.bin"), read_bytes(*folder / "big" / "data.bin"));
        EXPECT_NE(read_bytes(into / "messages").find("Extracting: big\\data.bin\n"), std::string::npos);
    }
}

// A failure leaves no summary: the bar goes, and the screen is as blank
// as it was; the failure is told where the stub tells it, on stdout.
TEST_F(ProgressAtATerminal, FailureLeavesNoSummary)
{
    const TerminalRun made = run_in_terminal(
        {tool_path().string(), "create", "-q", "-f", "cut.run", "big"}, folder->path(), 80);
    ASSERT_EQ(made.status, 0);
    const std::string whole = read_bytes(*folder / "cut.run");
    write_bytes(*folder / "cut.run", std::string_view(whole).substr(0, 20 << 20), fs::perms(0755));
    const TempDir into;
    const TerminalRun run = run_in_terminal(
        {tool_path().string(), "extract", "-C", into.path().string(), (*folder / "cut.run").string()},
        folder->path(), 100, into / "messages");
    EXPECT_NE(run.status, 0);
    std::size_t longest = 0;
    const std::vector<std::string> rows = screen(run.bytes, longest);
    EXPECT_TRUE(rows.empty()) << lines(rows);
    EXPECT_NE(run.bytes.find('%'), std::string::npos) << "no bar shown on the way";
    EXPECT_NE(read_bytes(into / "messages").find("Error decoding stored file\n"), std::string::npos);
}

}  // namespace
}  // namespace qelpak::e2e
