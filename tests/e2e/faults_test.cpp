// Faults that come from the machine rather than the archive: a full disk,
// a file size limit, standard output closed or on a full device, and two
// runs racing for the same directory.  Each runs the built programs as a
// user would; the ones that need a mount are skipped where mounting is not
// allowed.
#include "support.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace qelpak::e2e {
namespace {

// The two ways of extracting a file: running it, and `qelpak extract`.
// Both must print the same and leave the same.
struct Extractor {
    const char *name;
    std::function<Command(const fs::path &sfx, const fs::path &cwd)> command;
    // What its reason lines on stderr start with.
    const char *program;
};

const std::vector<Extractor> extractors = {
    {"stub", [](const fs::path &sfx, const fs::path &cwd) {
         return Command{sfx, {sfx.string()}, cwd, {}, {}};
     }, "x.run: "},
    {"tool_extract", [](const fs::path &sfx, const fs::path &cwd) {
         return Command{tool_path(), {"qelpak", "extract", "-q", sfx.string()}, cwd, {}, {}};
     }, "qelpak: "},
};

// A self-extracting file at `path` holding the directory record `name`
// and `files` in order (stored name -> content).
void make_sfx(const fs::path &path, const std::string &name,
              const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string archive = format::encode_name(name);
    for (const auto &[stored, content] : files)
        archive += entry(stored, content);
    make_sfx_file(path, archive);
}

std::string messages_of(const Outcome &outcome)
{
    std::string why;
    const auto messages = after_banner(outcome.out, why);
    EXPECT_TRUE(messages) << why;
    return messages.value_or("");
}

// A tmpfs of `bytes` mounted on a fresh directory for the test's lifetime.
class SmallDisk {
  public:
    SmallDisk(const fs::path &where, std::size_t bytes, std::size_t inodes = 0) : path_(where)
    {
        fs::create_directory(path_);
        std::string options = "size=" + std::to_string(bytes);
        if (inodes)
            options += ",nr_inodes=" + std::to_string(inodes);
        if (::mount("qelpak-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.c_str()) == 0)
            mounted_ = true;
        else
            why_ = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }
    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
    bool mounted_ = false;
    std::string why_;
};

#define SKIP_UNLESS_MOUNTED(disk)                                                                 \
    if (!(disk).mounted())                                                                         \
    GTEST_SKIP() << "cannot mount a small tmpfs to fill (" << (disk).why()                         \
                 << "); this test needs root, as in CI"

struct DiskFullCase {
    const char *label;
    std::size_t disk_size;
    std::size_t inodes;  // 0: tmpfs's default
    std::vector<std::pair<std::string, std::string>> files;
    std::string failing;  // the entry that hits the full disk
    std::string message;  // what it gets, before its name
};

// 64 KiB first fills the disk to the last page, so the small file after
// it fails only when its buffered bytes are written at the close; 300 KB
// fails inside the copy.  Three inodes hold the root, the directory and
// one file.
const std::vector<DiskFullCase> disk_full_cases = {
    {"full_inside_the_copy", 256 << 10, 0,
     {{"big\\a.bin", pattern(100000)}, {"big\\b.bin", pattern(300000)}, {"big\\c.txt", "c"}},
     "big\\b.bin", "Error writing file: "},
    {"full_at_the_close", 64 << 10, 0,
     {{"big\\a.bin", pattern(65536)}, {"big\\b.txt", "hello"}, {"big\\c.txt", "c"}},
     "big\\b.txt", "Error writing file: "},
    {"out_of_inodes", 1 << 20, 3,
     {{"big\\a.bin", pattern(65536)}, {"big\\b.txt", "hello"}, {"big\\c.txt", "c"}},
     "big\\b.txt", "Error creating file: "},
};

// The entry that hit the full disk gets its message, the run stops after
// it, and every earlier file is complete.  What the failing file holds, if
// it could be made, is a prefix of its content.
TEST(Faults, DiskFull)
{
    for (const Extractor &extractor : extractors)
        for (const DiskFullCase &c : disk_full_cases) {
            SCOPED_TRACE(std::string(extractor.name) + " " + c.label);
            TempDir root;
            SmallDisk disk(root / "disk", c.disk_size, c.inodes);
            SKIP_UNLESS_MOUNTED(disk);
            make_sfx(root / "x.run", "big", c.files);

            const Outcome outcome = run(extractor.command(root / "x.run", disk.path()));
            ASSERT_TRUE(outcome.exited) << describe(outcome);
            std::string expected = "Creating directory: big\n";
            std::size_t failing = 0;
            while (c.files[failing].first != c.failing)
                expected += "Extracting: " + c.files[failing++].first + "\n";
            expected += "Extracting: " + c.failing + "\n" + c.message + c.failing + "\nDone\n";
            EXPECT_EQ(messages_of(outcome), expected);
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.err,
                      extractor.program + c.failing + ": No space left on device\n");

            Tree tree = snapshot(disk.path());
            for (std::size_t k = 0; k < failing; ++k) {
                const std::string path = "big/" + c.files[k].first.substr(4);
                EXPECT_EQ(tree[path].content, c.files[k].second) << path << " is not complete";
            }
            const auto it = tree.find("big/" + c.failing.substr(4));
            const bool made = it != tree.end();
            const std::string partial = made ? it->second.content : "";
            EXPECT_EQ(c.files[failing].second.substr(0, partial.size()), partial);
            EXPECT_LT(partial.size(), c.files[failing].second.size());
            EXPECT_EQ(tree.size(), failing + 1 + made) << "files after the failing one were written";
        }
}

// A file that `create` cannot finish leaves nothing behind: no output, no
// temporary file, and one message.
void expect_create_failed_cleanly(const Outcome &outcome, const fs::path &dir)
{
    ASSERT_TRUE(outcome.exited) << describe(outcome);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.err.starts_with("qelpak: ")) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    for (const auto &e : fs::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().starts_with("out.run"))
            << e.path() << " was left behind";
}

TEST(Faults, CreateOnAFullDisk)
{
    TempDir root;
    SmallDisk disk(root / "disk", 64 << 10);
    SKIP_UNLESS_MOUNTED(disk);
    make_folder(root.path(), "big", {{"a.bin", pattern(100000)}});
    const Outcome outcome = qelpak({"create", "-q", "out.run", (root / "big").string()}, disk.path());
    expect_create_failed_cleanly(outcome, disk.path());
    EXPECT_EQ(outcome.err, "qelpak: cannot write out.run: No space left on device\n");
}

// With a file size limit the kernel sends SIGXFSZ; the tool must fail the
// write instead of dying with its temporary file in place.  (Running and
// `qelpak extract` under a limit are cases of the table.)
TEST(Faults, CreateUnderFileSizeLimit)
{
    TempDir root;
    make_folder(root.path(), "big", {{"a.bin", pattern(100000)}});
    const Outcome outcome = run({tool_path(),
                                 {"qelpak", "create", "-q", "out.run", (root / "big").string()},
                                 root.path(), {}, rlim_t{8192}});
    expect_create_failed_cleanly(outcome, root.path());
    EXPECT_EQ(outcome.err, "qelpak: cannot write out.run: File too large\n");
}

// A large input for create (the folder big) and for attach (raw.qpk):
// large enough that the copy is still under way when the run is stopped;
// sparse, so that making it costs nothing.
void make_large_inputs(const fs::path &root)
{
    constexpr std::uintmax_t large = 256 << 20;
    fs::create_directory(root / "big");
    write_bytes(root / "big" / "a.bin", "");
    fs::resize_file(root / "big" / "a.bin", large);
    const auto size = format::encode_size(static_cast<std::uint32_t>(large));
    write_bytes(root / "raw.qpk", format::encode_name("big") + format::encode_name("big\\a.bin") +
                                      std::string(size.begin(), size.end()));
    fs::resize_file(root / "raw.qpk", fs::file_size(root / "raw.qpk") + large);
}

const std::vector<std::vector<std::string>> large_commands = {
    {"create", "-q", "out.run", "big"}, {"attach", "out.run", "raw.qpk"}};

// The files in `dir` whose names start with "out.run".
std::vector<fs::path> outputs_in(const fs::path &dir)
{
    std::vector<fs::path> found;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("out.run"))
            found.push_back(e.path());
    return found;
}

// A signal that ends create or attach halfway takes the temporary file
// with it, and the process still ends as the signal ends it: every signal
// whose default action ends the process, the core-dumping ones among them
// (no core is written: the limit is 0).  Each run is stopped while its
// temporary file exists, sent the signal and let go.
TEST(Faults, SignalRemovesTheTemporaryFile)
{
    const struct rlimit no_core {0, RLIM_INFINITY};
    struct rlimit core_before {};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core_before), 0);
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
    TempDir root;
    make_large_inputs(root.path());
    const std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP,  SIGABRT,
                                      SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2,  SIGPIPE,
                                      SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF,  SIGIO,
                                      SIGSYS,  SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMAX};
    for (const auto &args : large_commands)
        for (const int sig : signals) {
            SCOPED_TRACE(args[0] + " " + std::to_string(sig) + " " + strsignal(sig));
            std::vector<std::string> argv = {"qelpak"};
            argv.insert(argv.end(), args.begin(), args.end());
            Command command{tool_path(), argv, root.path(), {}, {}};
            command.timeout = std::chrono::seconds(30);
            bool stopped = false;
            command.while_running = [&](pid_t pid) {
                stopped = while_stopped_at_file(pid, root.path(), "out.run.",
                                                [&] { ::kill(pid, sig); });
            };
            const Outcome outcome = run(command);
            ASSERT_TRUE(stopped) << "the run was not caught with its temporary file: "
                                 << describe(outcome);
            EXPECT_FALSE(outcome.exited) << describe(outcome);
            EXPECT_EQ(outcome.status, sig) << describe(outcome);
            EXPECT_EQ(outcome.err, "");
            for (const fs::path &path : outputs_in(root.path())) {
                ADD_FAILURE() << path << " was left behind";
                fs::remove(path);
            }
        }
    ::setrlimit(RLIMIT_CORE, &core_before);
}

// A signal the parent left ignored (nohup, a shell's trap '') stays
// ignored: sent halfway, it neither ends the run nor loses its output.
// SIGXFSZ, which the tool ignores itself, is ignored as well.
TEST(Faults, IgnoredSignalsStayIgnored)
{
    TempDir root;
    make_large_inputs(root.path());
    const std::vector<int> signals = {SIGHUP, SIGPIPE, SIGUSR1, SIGTERM, SIGXFSZ};
    for (const auto &args : large_commands) {
        SCOPED_TRACE(args[0]);
        // The shell sets the signals ignored and becomes qelpak.
        std::vector<std::string> argv = {"sh", "-c", "trap '' HUP PIPE USR1 TERM; exec \"$@\"",
                                         "sh", tool_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        Command command{"/bin/sh", argv, root.path(), {}, {}};
        command.timeout = std::chrono::seconds(30);
        bool stopped = false;
        command.while_running = [&](pid_t pid) {
            stopped = while_stopped_at_file(pid, root.path(), "out.run.", [&] {
                for (const int sig : signals)
                    ::kill(pid, sig);
            });
        };
        const Outcome outcome = run(command);
        ASSERT_TRUE(stopped) << "the run was not caught with its temporary file: "
                             << describe(outcome);
        EXPECT_TRUE(outcome.exited) << describe(outcome);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outputs_in(root.path()), std::vector<fs::path>{root / "out.run"});
        EXPECT_EQ(qelpak({"verify", "out.run"}, root.path()).status, 0);
        fs::remove(root / "out.run");
    }
}

// Two copies of one file started at once in one directory: mkdir decides,
// so exactly one extracts everything and the other stops at the directory.
TEST(Faults, TwoRunsAtOnce)
{
    const std::vector<std::pair<std::string, std::string>> files = {
        {"pkg\\large.bin", pattern(8 << 20)}, {"pkg\\small.txt", "small\n"}};
    const std::string winner =
        "Creating directory: pkg\nExtracting: pkg\\large.bin\nExtracting: pkg\\small.txt\nDone\n";
    const std::string loser = "Creating directory: pkg\nError creating directory\n";
    for (const Extractor &extractor : extractors)
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(extractor.name) + " round " + std::to_string(round));
            TempDir root;
            make_sfx(root / "x.run", "pkg", files);
            const Command command = extractor.command(root / "x.run", root.path());
            Outcome outcomes[2];
            std::thread second([&] { outcomes[1] = run(command); });
            outcomes[0] = run(command);
            second.join();

            const int won = outcomes[0].status == 0 ? 0 : 1;
            for (const Outcome &outcome : outcomes)
                ASSERT_TRUE(outcome.exited) << describe(outcome);
            EXPECT_EQ(outcomes[won].status, 0);
            EXPECT_EQ(messages_of(outcomes[won]), winner);
            EXPECT_EQ(outcomes[1 - won].status, 1);
            EXPECT_EQ(messages_of(outcomes[1 - won]), loser);
            Tree tree = snapshot(root.path());
            EXPECT_EQ(tree["pkg/large.bin"].content, files[0].second);
            EXPECT_EQ(tree["pkg/small.txt"].content, files[1].second);
        }
}

struct OutputCase {
    const char *label;
    bool close_stdout;
    std::optional<fs::path> stdout_file;
    bool stdout_pipe_closed = false;
};

const std::vector<OutputCase> output_cases = {
    {"stdout_closed", true, std::nullopt},
    {"stdout_on_dev_full", false, fs::path("/dev/full")},
    {"stdout_pipe_without_reader", false, std::nullopt, true},
};

// Messages that cannot be written do not stop the extraction, and the exit
// status is the extraction's own: 0 when every file is there, 1 when one
// failed.
TEST(Faults, StandardOutputLost)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "this system has no /dev/full";
    const std::string a = "a\n", b = pattern(200000);
    for (const Extractor &extractor : extractors)
        for (const OutputCase &c : output_cases)
            for (const bool failing : {false, true}) {
                SCOPED_TRACE(std::string(extractor.name) + " " + c.label +
                             (failing ? " failing" : " intact"));
                TempDir root;
                // The failing archive's second entry goes through the
                // file the first one made.
                make_sfx(root / "x.run", "pkg",
                         {{"pkg\\a.txt", a}, {failing ? "pkg\\a.txt\\b.bin" : "pkg\\b.bin", b}});
                Command command = extractor.command(root / "x.run", root.path());
                command.close_stdout = c.close_stdout;
                command.stdout_file = c.stdout_file;
                command.stdout_pipe_closed = c.stdout_pipe_closed;
                const Outcome outcome = run(command);
                ASSERT_TRUE(outcome.exited) << describe(outcome);
                EXPECT_EQ(outcome.status, failing ? 1 : 0);
                // The reason reaches stderr, whatever became of stdout.
                EXPECT_EQ(outcome.err, failing ? extractor.program + std::string("pkg\\a.txt: File exists\n")
                                               : "");
                Tree tree = snapshot(root.path());
                EXPECT_EQ(tree["pkg/a.txt"].content, a);
                EXPECT_EQ(tree.count("pkg/b.bin"), failing ? 0u : 1u);
                if (!failing) {
                    EXPECT_EQ(tree["pkg/b.bin"].content, b);
                }
            }
}

// With standard input and output both closed the first files the stub
// opens would get descriptors 0 and 1, and a message flushed while an
// output file is open would be written into that file.  The message here
// is "Error reading file size", printed while the last, empty file is
// open; the entry count and the last name's length move where the message
// buffer fills, in steps smaller than that message, across a range that
// holds the stub's 1 KiB buffer.
TEST(Faults, ClosedDescriptorsAreNotReused)
{
    TempDir root;
    for (int count = 10; count <= 20; ++count)
        for (std::size_t pad = 0; pad < 64; pad += 8) {
            SCOPED_TRACE(std::to_string(count) + " entries, last name padded by " +
                         std::to_string(pad));
            std::vector<std::pair<std::string, std::string>> files;
            for (int k = 0; k < count; ++k)
                files.push_back({"d\\file" + std::to_string(100 + k) + std::string(40, 'x'), "hello"});
            const std::string last = "d\\last" + std::string(pad, 'y');
            make_sfx(root / "x.run", "d", files);
            {
                // A name and one byte of its size field.
                std::string bytes = read_bytes(root / "x.run");
                bytes += format::encode_name(last) + std::string(1, '\1');
                write_bytes(root / "x.run", bytes, fs::perms(0755));
            }
            const fs::path work = root / ("work" + std::to_string(count) + "_" + std::to_string(pad));
            fs::create_directory(work);
            Command command{root / "x.run", {"x.run"}, work, {}, {}};
            command.close_stdin = true;
            command.close_stdout = true;
            const Outcome outcome = run(command);
            ASSERT_TRUE(outcome.exited) << describe(outcome);
            EXPECT_EQ(outcome.status, 1);
            Tree tree = snapshot(work);
            ASSERT_EQ(tree.count("d/" + last.substr(2)), 1u);
            EXPECT_EQ(tree["d/" + last.substr(2)].content, "");
            for (const auto &[stored, content] : files)
                EXPECT_EQ(tree["d/" + stored.substr(2)].content, content);
        }
}

// list, info and verify answer on stdout: when that answer is lost the
// exit status says so, whether stdout is full or closed.
TEST(Faults, ReadingCommandsReportLostOutput)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "this system has no /dev/full";
    TempDir root;
    make_sfx(root / "x.run", "pkg", {{"pkg\\a.txt", "a\n"}});
    for (const char *command : {"list", "info", "verify"}) {
        SCOPED_TRACE(command);
        Command full{tool_path(), {"qelpak", command, "x.run"}, root.path(), {}, {}};
        full.stdout_file = "/dev/full";
        const Outcome outcome = run(full);
        ASSERT_TRUE(outcome.exited) << describe(outcome);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "qelpak: cannot write standard output: No space left on device\n");

        Command closed{tool_path(), {"qelpak", command, "x.run"}, root.path(), {}, {}};
        closed.close_stdout = true;
        const Outcome lost = run(closed);
        ASSERT_TRUE(lost.exited) << describe(lost);
        EXPECT_EQ(lost.status, 1);
        EXPECT_EQ(lost.err, "qelpak: cannot write standard output: Bad file descriptor\n");

        // A reader that went away ends them quietly, as it ends other tools.
        Command gone{tool_path(), {"qelpak", command, "x.run"}, root.path(), {}, {}};
        gone.stdout_pipe_closed = true;
        const Outcome ended = run(gone);
        EXPECT_FALSE(ended.exited);
        EXPECT_EQ(ended.status, SIGPIPE) << describe(ended);
        EXPECT_EQ(ended.err, "");
    }

    // create prints nothing, so a closed stdout costs it nothing; nor does
    // the file it writes take the closed descriptor's place.
    make_folder(root.path(), "site", {{"a.txt", "a\n"}});
    Command create{tool_path(), {"qelpak", "create", "out.run", "site"}, root.path(), {}, {}};
    create.close_stdout = true;
    const Outcome created = run(create);
    ASSERT_TRUE(created.exited) << describe(created);
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(qelpak({"verify", "out.run"}, root.path()).status, 0);
}

}  // namespace
}  // namespace qelpak::e2e
