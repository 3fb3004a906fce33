/*
 * Reads files through raw descriptors and reports failed opens and reads as a Failure naming the
 * file. InputFile admits regular files only and owns the descriptor; read_small_file() uses one to
 * load a bounded file whole, while read_exactly() streams a promised number of bytes from a
 * descriptor it is given. DescriptorBuffer is a seekable stream buffer that reads at an offset of
 * its own, kept in end_, so it does not depend on the descriptor's position. Reads interrupted by
 * a signal are retried.
 */
#include "input_file.hpp"

#include "failure.hpp"
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelpak::tool {

// Directories and regular files would fall through to the last answer, so the constructor rules
// both out before asking.
std::string_view kind_of_special_file(unsigned mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "a special file";
}

InputFile::InputFile(const std::filesystem::path &path) : shown_(quoted(path))
{
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Nonblocking mode is taken off again once the
    // file proves regular.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        // A socket cannot be opened at all; say what it is rather than
        // "No such device or address".
        const int why = errno;
        struct stat st {};
        if (why == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            throw Failure(shown_ + " is not a regular file (a socket)");
        // stat() may have changed errno; the message must give the reason open() failed.
        errno = why;
        throw Failure(system_error_text("cannot open " + shown_));
    }
    // Asks about the descriptor, not the path, which may name another file by now.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // The text is made before close(), which may overwrite errno. A constructor that throws
        // runs no destructor, so the descriptor is closed by hand, here and for a refusal below.
        const auto text = system_error_text("cannot examine " + shown_);
        ::close(fd_);
        throw Failure(text);
    }
    std::string refusal;
    if (S_ISDIR(st.st_mode))
        refusal = shown_ + " is a directory";
    else if (!S_ISREG(st.st_mode))
        refusal = shown_ + " is not a regular file (" +
                  std::string(kind_of_special_file(st.st_mode)) + ")";
    else if (const int flags = ::fcntl(fd_, F_GETFL);
             flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)
        refusal = system_error_text("cannot read " + shown_);
    if (!refusal.empty()) {
        ::close(fd_);
        throw Failure(refusal);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

InputFile::~InputFile() { ::close(fd_); }

// Each round gets space from room() and hands the bytes read to took(). The file must end right
// after `size` bytes, so even a size of 0 makes one read, into `spare`. room() must give at least
// one byte: an empty span would be reported as a file that shrank.
void read_exactly(int source, const std::string &shown, std::uint64_t size,
                  const std::function<std::span<char>()> &room,
                  const std::function<void(std::span<const char>)> &took)
{
    std::uint64_t left = size;
    bool end_seen = false;
    char spare;
    while (left > 0 || !end_seen) {
        const std::span<char> into = left > 0 ? room() : std::span<char>(&spare, 1);
        // Asks for one byte too many where there is room, so growth shows at once: with 10 left
        // and room for 64 it asks for 11, and getting 11 throws.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left + 1, into.size()));
        const ssize_t n = ::read(source, into.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure(system_error_text("cannot read " + shown));
        const auto got = static_cast<std::uint64_t>(n);
        if (got > left)
            throw Failure(shown + ": file grew while being read");
        if (got == 0 && left > 0)
            throw Failure(shown + ": file shrank while being read");
        // A short read counts as the end, but only once nothing is left; until then the loop goes
        // on and sets this anew.
        end_seen = got < want;
        if (got > 0)
            took(into.first(static_cast<std::size_t>(got)));
        left -= got;
    }
}

std::vector<char> read_small_file(const std::filesystem::path &path, std::uint64_t limit,
                                  std::string_view what)
{
    const InputFile file(path);
    const std::string refusal = file.shown() + " is larger than " + std::string(what) +
                                " can be (over " + std::to_string(limit) + " bytes)";
    if (file.size() > limit)
        throw Failure(refusal);
    // Reading goes on to one byte more than the limit at most: getting it
    // means the file is over the limit, whatever its size said.  The room
    // starts at the size it had, and grows while the file goes on.
    const auto most = static_cast<std::size_t>(limit) + 1;
    // The extra byte lets a file of unchanged size reach its end without a resize.
    std::vector<char> bytes(static_cast<std::size_t>(file.size()) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got == most)
                break;
            // With a limit of 100 and a size seen as 30, the room goes 31, 62, 101. It starts at
            // one byte or more, so doubling always gains.
            bytes.resize(std::min(most, 2 * got));
        }
        const ssize_t n = ::read(file.fd(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure(system_error_text("cannot read " + file.shown()));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit)
        throw Failure(refusal);
    bytes.resize(got);
    return bytes;
}

// Moves end_, the file offset behind the last byte read, so callers must set the get area to
// match. Returns 0 at the end of the file.
std::size_t DescriptorBuffer::read_at_end(char *to, std::size_t count)
{
    ssize_t n;
    do
        n = ::pread(fd_, to, count, static_cast<off_t>(end_));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        throw Failure(system_error_text("cannot read " + shown_));
    end_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
}

DescriptorBuffer::int_type DescriptorBuffer::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    const std::size_t n = read_at_end(block_.data(), block_.size());
    setg(block_.data(), block_.data(), block_.data() + n);
    if (n == 0)
        return traits_type::eof();
    return traits_type::to_int_type(*gptr());
}

std::streamsize DescriptorBuffer::xsgetn(char *to, std::streamsize count)
{
    std::streamsize done = 0;
    while (done < count) {
        const std::streamsize held = egptr() - gptr();
        if (held > 0) {
            const std::streamsize n = std::min(held, count - done);
            std::copy(gptr(), gptr() + n, to + done);
            gbump(static_cast<int>(n));
            done += n;
            continue;
        }
        const auto left = static_cast<std::size_t>(count - done);
        // What fits the block goes through it, for the next seek into it.
        if (left <= block_.size()) {
            // underflow() fills the block without consuming anything; the next round copies from
            // it.
            if (traits_type::eq_int_type(underflow(), traits_type::eof()))
                break;
            continue;
        }
        // Nothing held: a large read is not copied through the block.
        const std::size_t n = read_at_end(to + done, left);
        // The block's old bytes no longer end at end_, and seekoff() would misplace them if they
        // stayed.
        setg(block_.data(), block_.data(), block_.data());
        if (n == 0)
            break;
        done += static_cast<std::streamsize>(n);
    }
    return done;
}

DescriptorBuffer::pos_type DescriptorBuffer::seekoff(off_type offset,
                                                     std::ios_base::seekdir direction,
                                                     std::ios_base::openmode which)
{
    if (!(which & std::ios_base::in))
        return pos_type(off_type(-1));
    // The file offset of the block's first byte: with end_ at 5000 and 1000 bytes in the block it
    // is 4000, so a seek to 4200 only moves the pointer, while 3999 drops the block.
    const auto held_from = static_cast<off_type>(end_) - (egptr() - eback());
    off_type target = offset;
    if (direction == std::ios_base::cur) {
        // end_ is ahead of the reader by the unread bytes: 5000 with 300 unread means position
        // 4700.
        target += static_cast<off_type>(end_) - (egptr() - gptr());
    } else if (direction == std::ios_base::end) {
        const off_t size = ::lseek(fd_, 0, SEEK_END);
        if (size < 0)
            return pos_type(off_type(-1));
        target += size;
    }
    if (target < 0)
        return pos_type(off_type(-1));
    if (target >= held_from && target <= static_cast<off_type>(end_)) {
        // Inside the block: nothing is read again.
        setg(eback(), eback() + (target - held_from), egptr());
    } else {
        // Nothing is read until asked for, so a target past the end is accepted and the next read
        // finds no bytes.
        setg(block_.data(), block_.data(), block_.data());
        end_ = static_cast<std::uint64_t>(target);
    }
    return pos_type(target);
}

DescriptorBuffer::pos_type DescriptorBuffer::seekpos(pos_type position,
                                                     std::ios_base::openmode which)
{
    return seekoff(off_type(position), std::ios_base::beg, which);
}

}  // namespace qelpak::tool
