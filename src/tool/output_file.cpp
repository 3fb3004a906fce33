#include "output_file.hpp"

#include "../format/checksum.h"
#include "failure.hpp"
#include "input_file.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelpak::tool {

namespace {

constexpr std::size_t buffer_limit = 1 << 20;

// With someone watching, the kernel copies at most this much per call, so
// that progress is reported between calls.
constexpr std::uint64_t watched_copy_chunk = 8 << 20;

// Below this a copy through the buffer is cheaper than a flush and a
// copy_file_range of its own.
constexpr std::uint64_t kernel_copy_threshold = 1 << 16;

// The temporary file of the OutputFile in existence, for the signal
// handler, which may use nothing but async-signal-safe calls: a fixed
// buffer, empty when there is nothing to remove.  It changes only while
// the signals are held.
char pending_temporary[PATH_MAX];

// Every signal whose default action ends the process, with or without a
// core dump; the real-time signals (SIGRTMIN to SIGRTMAX) end it too and
// are added where the set is made.  SIGKILL cannot be caught, and SIGSTOP,
// SIGTSTP, SIGTTIN and SIGTTOU only stop the process.  The tool ignores
// SIGXFSZ itself (a file size limit fails the write instead), so there it
// stays ignored like any other ignored signal.
constexpr int ending_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
    SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,
    SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

sigset_t cleanup_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : ending_signals)
        sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&set, signal);
    return set;
}

void remove_temporary_and_end(int signal)
{
    // The other cleanup signals are held while this runs, and the name is
    // cleared so that one handled after this cannot remove a file that
    // took the name since.
    if (pending_temporary[0] != '\0')
        ::unlink(pending_temporary);
    pending_temporary[0] = '\0';
    // SA_RESETHAND has put back the default action: raised again, the
    // signal ends us with its own status (and its core dump, where the
    // default makes one) once this handler returns and unblocks it.  A
    // fault (SIGSEGV, SIGBUS, ...) would also come back by itself from the
    // instruction that caused it.
    ::raise(signal);
}

// Holds the cleanup signals back for its lifetime, so that the handler
// never sees a temporary file that exists without its name, or a name
// half written.  A fault while they are held ends the process by the
// kernel's default action, as if there were no handler.
class SignalsHeld {
  public:
    SignalsHeld()
    {
        const sigset_t set = cleanup_signals();
        ::sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

  private:
    sigset_t previous_;
};

// The handler's own stack, so that it still runs when a SIGSEGV comes from
// an overflowed stack.
alignas(16) char handler_stack[1 << 16];

// Once per process.  A signal ignored by then (inherited ignored, as
// under nohup, or ignored by the tool itself) stays ignored; main() keeps
// an inherited SIGPIPE ignored for the same reason.
void install_cleanup_handlers()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    stack_t stack {};
    stack.ss_sp = handler_stack;
    stack.ss_size = sizeof handler_stack;
    const bool own_stack = ::sigaltstack(&stack, nullptr) == 0;
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_end;
    action.sa_mask = cleanup_signals();
    action.sa_flags = SA_RESETHAND | (own_stack ? SA_ONSTACK : 0);
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        struct sigaction current {};
        if (!sigismember(&action.sa_mask, signal) || ::sigaction(signal, nullptr, &current) != 0 ||
            current.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
}

mode_t current_umask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

OutputFile::OutputFile(std::filesystem::path target, bool executable, bool replace)
    : target_(std::move(target)), replace_(replace)
{
    std::string pattern = target_.string() + ".XXXXXX";
    // A path this long would fail to open anyway.
    if (pattern.size() >= sizeof pending_temporary) {
        errno = ENAMETOOLONG;
        throw Failure(system_error_text("cannot create " + target_.string()));
    }
    install_cleanup_handlers();
    int why = 0;
    {
        const SignalsHeld held;
        fd_ = ::mkstemp(pattern.data());
        why = errno;
        if (fd_ >= 0)
            std::memcpy(pending_temporary, pattern.c_str(), pattern.size() + 1);
    }
    if (fd_ < 0) {
        errno = why;
        throw Failure(system_error_text("cannot create " + target_.string()));
    }
    temporary_ = pattern;
    const mode_t mode = (executable ? 0777 : 0666) & ~current_umask();
    if (::fchmod(fd_, mode) != 0) {
        const auto text = system_error_text("cannot set the mode of " + temporary_.string());
        ::close(fd_);
        const SignalsHeld held;
        ::unlink(temporary_.c_str());
        pending_temporary[0] = '\0';
        throw Failure(text);
    }
    buffer_.reserve(buffer_limit);
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    const SignalsHeld held;
    if (!committed_ && !temporary_.empty())
        ::unlink(temporary_.c_str());
    pending_temporary[0] = '\0';
}

void OutputFile::flush()
{
    if (!write_all(fd_, buffer_.data(), buffer_.size()))
        throw Failure(system_error_text("cannot write " + target_.string()));
    buffer_.clear();
}

void OutputFile::write(std::span<const char> bytes)
{
    if (buffer_.size() + bytes.size() > buffer_limit)
        flush();
    if (bytes.size() >= buffer_limit) {
        buffer_.assign(bytes.begin(), bytes.end());
        flush();
    } else {
        buffer_.append(bytes.begin(), bytes.end());
    }
    written_ += bytes.size();
}

void OutputFile::copy_from(int source, const std::string &source_name, std::uint64_t size,
                           std::uint32_t *checksum)
{
    std::uint64_t left = size;
    // The kernel copies page cache to page cache where it can.  Small files
    // go through the buffer instead, so that many of them cost one write;
    // so does every content whose checksum is wanted, which only our own
    // reading can see.
    if (size >= kernel_copy_threshold && !checksum) {
        flush();
        while (left > 0) {
            const std::uint64_t want = on_copied_ ? std::min(left, watched_copy_chunk) : left;
            const ssize_t n = ::copy_file_range(source, nullptr, fd_, nullptr, want, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF))
                break;  // not possible between these files: copy through user space
            // The kernel's copy fails for the side at fault: a full disk,
            // a quota or a size limit is the output's, the rest the source's.
            if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
                throw Failure(system_error_text("cannot write " + target_.string()));
            if (n < 0)
                throw Failure(system_error_text("cannot read " + source_name));
            if (n == 0)
                throw Failure(source_name + ": file shrank while being read");
            left -= static_cast<std::uint64_t>(n);
            written_ += static_cast<std::uint64_t>(n);
            if (on_copied_)
                on_copied_(static_cast<std::uint64_t>(n));
        }
    }
    copy_through_memory(source, source_name, left, checksum);
}

void OutputFile::copy_through_memory(int source, const std::string &source_name,
                                     std::uint64_t left, std::uint32_t *checksum)
{
    // A large content is read in large blocks and written from there, past
    // the buffer: one copy in memory fewer, and few calls.  A small one
    // joins the buffer, so that many of them cost one write.
    const bool direct = left >= kernel_copy_threshold;
    std::array<char, 1 << 16> small_block;  // uninitialised: only what a read delivered is used
    std::span<char> block(small_block);
    if (direct) {
        flush();
        if (large_block_.empty())
            large_block_.resize(buffer_limit);
        block = large_block_;
    }
    read_exactly(
        source, source_name, left, [block] { return block; },
        [&](std::span<const char> bytes) {
            if (checksum)
                *checksum = Checksum_Update(*checksum, bytes.data(), bytes.size());
            if (!direct) {
                write(bytes);
            } else {
                if (!write_all(fd_, bytes.data(), bytes.size()))
                    throw Failure(system_error_text("cannot write " + target_.string()));
                written_ += bytes.size();
            }
            if (on_copied_)
                on_copied_(bytes.size());
        });
}

void OutputFile::patch(std::uint64_t offset, std::span<const char> bytes)
{
    if (offset + bytes.size() > written_)
        throw Failure("cannot write " + target_.string() + ": a patch past its end");
    flush();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Failure(system_error_text("cannot write " + target_.string()));
        done += static_cast<std::size_t>(n);
    }
}

namespace {

// fsync, where the file system keeps its data safe without it: EINVAL
// says the descriptor cannot be synchronised at all.
bool synced(int fd)
{
    int status;
    do
        status = ::fsync(fd);
    while (status != 0 && errno == EINTR);
    return status == 0 || errno == EINVAL;
}

// Makes the directory of `path` hold its entries on the disk: after a
// rename, the new name is only in memory until then.
bool directory_synced(const std::filesystem::path &path)
{
    const std::filesystem::path parent = path.parent_path();
    const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = synced(fd);
    const int why = errno;
    ::close(fd);
    errno = why;
    return ok;
}

}  // namespace

void OutputFile::commit()
{
    flush();
    // The bytes reach the disk before the name does: after a crash of the
    // machine the target is the old file or the whole new one, never a
    // new name over blocks that were never written.  Replacing a file
    // would make some file systems (ext4) flush the data at the rename
    // anyway; here it is done, and its time spent, before.
    if (!synced(fd_))
        throw Failure(system_error_text("cannot write " + target_.string()));
    if (::close(fd_) != 0) {
        fd_ = -1;
        throw Failure(system_error_text("cannot write " + target_.string()));
    }
    fd_ = -1;
    // What was checked before the work began may have been swapped since.
    if (auto why = never_replaced(target_))
        throw Failure(*why);
    const SignalsHeld held;
    // Without leave to replace, a file that appeared at the target since it
    // was checked stays: the kernel refuses the rename instead.
    const int moved = replace_ ? ::rename(temporary_.c_str(), target_.c_str())
                               : ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD,
                                             target_.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && !replace_ && errno == EEXIST)
        throw Failure(quoted(target_) +
                      " appeared while it was being made; use --force to replace it");
    if (moved != 0)
        throw Failure(system_error_text("cannot rename " + temporary_.string() + " to " +
                                        target_.string()));
    committed_ = true;
    pending_temporary[0] = '\0';
    if (!directory_synced(target_))
        throw Failure(system_error_text(quoted(target_) + " is complete, but its directory "
                                        "could not be written to the disk"));
}

std::optional<std::string> never_replaced(const std::filesystem::path &target)
{
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return std::nullopt;
    const std::string what = S_ISLNK(st.st_mode)   ? "is a symbolic link"
                             : S_ISDIR(st.st_mode) ? "is a directory"
                                                   : "is not a regular file (" +
                                                         std::string(kind_of_special_file(
                                                             st.st_mode)) +
                                                         ")";
    return quoted(target) + " " + what +
           "; it is never replaced, even with --force";
}

}  // namespace qelpak::tool
