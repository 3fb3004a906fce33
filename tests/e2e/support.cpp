#include "support.hpp"

#include "format/archive.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace qelpak::e2e {

std::string sfx_bytes(std::string_view archive, std::optional<std::uint64_t> shift,
                      const fs::path &stub, std::string_view table)
{
    std::string bytes = read_bytes(stub);
    if (!table.empty())
        format::patch_extension_slot(bytes, format::data_offset_field(bytes), QELPAK_EXTENSION_TABLE_AT,
                                     static_cast<std::uint32_t>(bytes.size()));
    bytes.append(table);
    if (shift)
        format::patch_data_offset(bytes, static_cast<std::uint32_t>(bytes.size() + *shift));
    bytes.append(archive);
    return bytes;
}

fs::path make_sfx_file(const fs::path &path, std::string_view archive,
                       std::optional<std::uint64_t> shift, const fs::path &stub, std::string_view table)
{
    write_bytes(path, sfx_bytes(archive, shift, stub, table), fs::perms(0755));
    return path;
}

std::string entry(const std::string &name, const std::string &content)
{
    const auto size = format::encode_size(static_cast<std::uint32_t>(content.size()));
    return format::encode_name(name) + std::string(size.begin(), size.end()) + content;
}

std::string archive_of(const std::string &directory,
                       const std::vector<std::pair<std::string, std::string>> &entries)
{
    std::string archive = format::encode_name(directory);
    for (const auto &[name, content] : entries)
        archive += entry(name, content);
    return archive;
}

TableFileBytes table_file(const fs::path &stub, const std::string &directory,
                     const std::vector<StoredFile> &files,
                     const std::vector<std::string> &empty_directories, bool with_table,
                     std::uint32_t setup_entry, const format::TableFormat &table_format)
{
    std::vector<format::TableEntry> rows;
    std::string archive = format::encode_name(directory);
    std::vector<std::size_t> ends;
    for (const StoredFile &file : files) {
        rows.push_back({format::checksum_of(file.content), file.mode,
                        format::record_checksum(file.name, static_cast<std::uint32_t>(file.content.size()))});
        archive += entry(file.name, file.content);
        ends.push_back(archive.size());
    }
    const std::string table =
        with_table ? format::encode_entry_table(table_format, directory, rows, empty_directories) : std::string();
    TableFileBytes made;
    made.bytes = read_bytes(stub);
    made.table_at = made.bytes.size();
    made.archive_at = made.table_at + table.size();
    const std::size_t field = format::data_offset_field(made.bytes);
    format::patch_data_offset(made.bytes, static_cast<std::uint32_t>(made.archive_at));
    if (with_table)
        format::patch_extension_slot(made.bytes, field, QELPAK_EXTENSION_TABLE_AT,
                                     static_cast<std::uint32_t>(made.table_at));
    if (setup_entry)
        format::patch_extension_slot(made.bytes, field, QELPAK_EXTENSION_SETUP_AT, setup_entry);
    made.bytes += table + archive;
    for (std::size_t end : ends)
        made.entry_ends.push_back(made.archive_at + end);
    return made;
}

Extraction run_in_fresh_directory(const fs::path &file)
{
    TempDir dir;
    fs::copy_file(file, dir / "x.run");
    Extraction result;
    result.outcome = run({dir / "x.run", {"./x.run"}, dir.path(), {}, {}});
    EXPECT_TRUE(result.outcome.exited) << describe(result.outcome);
    result.status = result.outcome.status;
    std::string why;
    const auto messages = after_banner(result.outcome.out, why);
    EXPECT_TRUE(messages) << why;
    result.messages = messages.value_or("");
    result.tree = snapshot(dir.path());
    result.tree.erase("x.run");
    return result;
}

fs::path sfx_path() { return QELPAK_E2E_SFX; }
fs::path tool_path() { return QELPAK_E2E_TOOL; }

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "qelpak-e2e-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // A test may leave directories without write permission behind.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path &path, std::string_view bytes, fs::perms mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot create " + path.string());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush())
            throw std::runtime_error("cannot write " + path.string());
    }
    fs::permissions(path, mode);
}

void write_sparse_file(const fs::path &path, std::string_view head,
                       const std::vector<std::pair<std::string, std::uint32_t>> &entries)
{
    write_bytes(path, head, fs::perms(0755));
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path.string());
    off_t at = static_cast<off_t>(head.size());
    bool written = true;
    for (const auto &[name, size] : entries) {
        std::string record = name + '\0';
        for (int k = 0; k < 4; ++k)
            record += static_cast<char>(size >> (8 * k) & 0xff);
        written = written && ::pwrite(fd, record.data(), record.size(), at) == static_cast<ssize_t>(record.size());
        at += static_cast<off_t>(record.size()) + size;
    }
    written = written && ::ftruncate(fd, at) == 0;
    ::close(fd);
    if (!written)
        throw std::runtime_error("cannot write " + path.string());
}

namespace {

// Pointers into `strings` for execve, null-terminated.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (auto &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

Outcome run(const Command &command)
{
    // Everything the child needs is prepared here: between fork and exec it
    // only makes system calls.
    std::vector<std::string> args = command.args;
    std::string program = command.program.string();
    if (const char *wrapper = std::getenv("QELPAK_E2E_WRAPPER"); wrapper && *wrapper) {
        std::vector<std::string> words;
        std::istringstream in(wrapper);
        for (std::string word; in >> word;)
            words.push_back(word);
        words.push_back(program);
        if (!args.empty())
            words.insert(words.end(), args.begin() + 1, args.end());
        program = words.front();
        args = std::move(words);
    }
    std::vector<std::string> env;
    if (command.env)
        env = *command.env;
    else
        for (char **e = environ; *e; ++e)
            env.emplace_back(*e);
    std::vector<char *> argv = pointers(args);
    std::vector<char *> envp = pointers(env);
    const std::string stdout_file = command.stdout_file ? command.stdout_file->string() : "";
    const std::string cwd = command.cwd.string();

    int out_pipe[2], err_pipe[2], exec_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(exec_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        auto fail = [&](int code) {
            const int e = errno;
            (void)!::write(exec_pipe[1], &e, sizeof e);
            ::_exit(code);
        };
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 ||
            ::dup2(err_pipe[1], 2) < 0)
            fail(126);
        if (!stdout_file.empty()) {
            const int file_fd = ::open(stdout_file.c_str(), O_WRONLY);
            if (file_fd < 0 || ::dup2(file_fd, 1) < 0)
                fail(126);
            ::close(file_fd);
        }
        if (null_fd > 2)
            ::close(null_fd);
        if (command.stdout_pipe_closed) {
            int gone[2];
            if (::pipe(gone) != 0 || ::dup2(gone[1], 1) < 0)
                fail(126);
            ::close(gone[0]);
            ::close(gone[1]);
        }
        if (command.close_stdin)
            ::close(0);
        if (command.close_stdout)
            ::close(1);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            fail(126);
        ::umask(022);
        // Whatever the test runner ignores, the child starts as from a shell.
        for (const int sig : {SIGXFSZ, SIGPIPE, SIGINT, SIGTERM, SIGHUP})
            ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (command.file_size_limit) {
            const struct rlimit limit {*command.file_size_limit, *command.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                fail(126);
        }
        if (command.address_space_limit) {
            const struct rlimit limit {*command.address_space_limit, *command.address_space_limit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                fail(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        fail(127);
    }

    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(exec_pipe[1]);

    Outcome outcome;
    int exec_errno = 0;
    const bool exec_failed = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno) ==
                             static_cast<ssize_t>(sizeof exec_errno);
    ::close(exec_pipe[0]);

    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string *sinks[2] = {&outcome.out, &outcome.err};
    const auto deadline = std::chrono::steady_clock::now() + command.timeout;
    if (command.while_running && !exec_failed)
        command.while_running(pid);
    while (fds[0] >= 0 || fds[1] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            outcome.timed_out = true;
            break;
        }
        pollfd polls[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        const int ready = ::poll(polls, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
        for (int k = 0; k < 2; ++k) {
            if (fds[k] < 0 || polls[k].revents == 0)
                continue;
            char block[65536];
            const ssize_t n = ::read(fds[k], block, sizeof block);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                close_fd(fds[k]);
            else
                sinks[k]->append(block, static_cast<std::size_t>(n));
        }
    }
    close_fd(fds[0]);
    close_fd(fds[1]);

    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (exec_failed)
        throw std::runtime_error("cannot run " + program + ": " + std::strerror(exec_errno));
    if (WIFEXITED(wstatus)) {
        outcome.exited = true;
        outcome.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        outcome.status = WTERMSIG(wstatus);
    }
    return outcome;
}

std::string describe(const Outcome &outcome)
{
    if (outcome.timed_out)
        return "killed after running past its time limit";
    if (!outcome.exited)
        return std::string("killed by signal ") + strsignal(outcome.status);
    return "exit status " + std::to_string(outcome.status);
}

Tree snapshot(const fs::path &root)
{
    Tree tree;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).generic_string();
        const auto status = entry.symlink_status();
        Node node;
        node.mode = static_cast<unsigned>(status.permissions()) & 07777;
        switch (status.type()) {
        case fs::file_type::directory:
            node.kind = Node::Kind::directory;
            break;
        case fs::file_type::regular:
            node.kind = Node::Kind::file;
            node.content = read_bytes(entry.path());
            break;
        case fs::file_type::fifo:
            node.kind = Node::Kind::fifo;
            break;
        case fs::file_type::symlink:
            node.kind = Node::Kind::symlink;
            node.content = fs::read_symlink(entry.path()).string();
            break;
        default:
            node.kind = Node::Kind::other;
            break;
        }
        tree.emplace(name, std::move(node));
    }
    return tree;
}

std::string printable(std::string_view bytes)
{
    constexpr std::size_t limit = 120;
    auto escape = [](std::string_view chunk) {
        std::string text;
        for (const char ch : chunk) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '\\') {
                text += "\\\\";
            } else if (c >= 0x20 && c < 0x7f) {
                text += ch;
            } else if (c == '\n') {
                text += "\\n";
            } else {
                static const char digits[] = "0123456789abcdef";
                text += "\\x";
                text += digits[c >> 4];
                text += digits[c & 15];
            }
        }
        return text;
    };
    if (bytes.size() <= limit)
        return "\"" + escape(bytes) + "\"";
    return "\"" + escape(bytes.substr(0, limit / 2)) + "\"...(" + std::to_string(bytes.size()) +
           " bytes)...\"" + escape(bytes.substr(bytes.size() - limit / 2)) + "\"";
}

namespace {

const char *kind_name(Node::Kind kind)
{
    switch (kind) {
    case Node::Kind::directory:
        return "directory";
    case Node::Kind::file:
        return "file";
    case Node::Kind::fifo:
        return "FIFO";
    case Node::Kind::symlink:
        return "symbolic link";
    case Node::Kind::other:
        break;
    }
    return "special file";
}

std::string describe_node(const Node &node)
{
    std::string text = kind_name(node.kind);
    if (node.kind == Node::Kind::file)
        text += " " + printable(node.content);
    if (node.kind == Node::Kind::symlink)
        text += " to " + printable(node.content);
    return text;
}

std::string content_difference(const std::string &expected, const std::string &actual)
{
    std::size_t k = 0;
    while (k < expected.size() && k < actual.size() && expected[k] == actual[k])
        ++k;
    std::ostringstream text;
    text << "content differs: " << actual.size() << " bytes, expected " << expected.size()
         << "; first difference at byte " << k << "\n      expected " << printable(expected)
         << "\n      actual   " << printable(actual);
    return text.str();
}

}  // namespace

std::string compare_trees(const Tree &expected, const Tree &actual)
{
    std::ostringstream text;
    for (const auto &[name, node] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end()) {
            text << "  missing: " << printable(name) << " (" << describe_node(node) << ")\n";
            continue;
        }
        const Node &got = found->second;
        if (got.kind != node.kind)
            text << "  " << printable(name) << ": a " << kind_name(got.kind) << ", expected a "
                 << kind_name(node.kind) << "\n";
        else if ((node.kind == Node::Kind::file || node.kind == Node::Kind::symlink) &&
                 got.content != node.content)
            text << "  " << printable(name) << ": " << content_difference(node.content, got.content)
                 << "\n";
        if (node.mode && got.mode != node.mode)
            text << "  " << printable(name) << ": mode " << std::oct << got.mode.value_or(0)
                 << ", expected " << *node.mode << std::dec << "\n";
    }
    for (const auto &[name, node] : actual)
        if (!expected.count(name))
            text << "  unexpected: " << printable(name) << " (" << describe_node(node) << ")\n";
    return text.str();
}

std::string lines(const std::vector<std::string> &text)
{
    std::string joined;
    for (const auto &line : text)
        joined += line + "\n";
    return joined;
}

std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> result;
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        result.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return result;
}

std::optional<std::string> after_banner(const std::string &out, std::string &why)
{
    static const std::string first = "QELPAK file extraction utility\n";
    if (out.compare(0, first.size(), first) != 0) {
        why = "the output does not start with the banner line: " + printable(out);
        return std::nullopt;
    }
    const auto second_end = out.find('\n', first.size());
    if (second_end == std::string::npos) {
        why = "the output lacks the banner's second line: " + printable(out);
        return std::nullopt;
    }
    return out.substr(second_end + 1);
}

}  // namespace qelpak::e2e
