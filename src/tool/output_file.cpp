#include "output_file.hpp"

#include "failure.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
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

mode_t current_umask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

OutputFile::OutputFile(std::filesystem::path target, bool executable) : target_(std::move(target))
{
    std::string pattern = target_.string() + ".XXXXXX";
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0)
        throw Failure(system_error_text("cannot create " + target_.string()));
    temporary_ = pattern;
    const mode_t mode = (executable ? 0777 : 0666) & ~current_umask();
    if (::fchmod(fd_, mode) != 0) {
        const auto text = system_error_text("cannot set the mode of " + temporary_.string());
        ::close(fd_);
        ::unlink(temporary_.c_str());
        throw Failure(text);
    }
    buffer_.reserve(buffer_limit);
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_ && !temporary_.empty())
        ::unlink(temporary_.c_str());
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

void OutputFile::copy_from(int source, const std::string &source_name, std::uint64_t size)
{
    std::uint64_t left = size;
    // The kernel copies page cache to page cache where it can.  Small files
    // go through the buffer instead, so that many of them cost one write.
    if (size >= kernel_copy_threshold) {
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
    // Each read asks for one byte more than is left: getting it means the
    // file grew, and a read that stops short has found its end, so no
    // separate read is needed to make sure.
    // Left uninitialised: only the bytes a read delivered are used, and
    // clearing 64 KiB per file would cost more than reading a small one.
    std::array<char, 1 << 16> block;
    bool end_seen = false;
    while (left > 0 || !end_seen) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left + 1, block.size()));
        const ssize_t n = ::read(source, block.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure(system_error_text("cannot read " + source_name));
        const auto got = static_cast<std::uint64_t>(n);
        if (got > left)
            throw Failure(source_name + ": file grew while being read");
        if (got == 0 && left > 0)
            throw Failure(source_name + ": file shrank while being read");
        end_seen = got < want;
        write(std::span<const char>(block.data(), static_cast<std::size_t>(got)));
        left -= got;
        if (on_copied_ && got > 0)
            on_copied_(got);
    }
}

void OutputFile::commit()
{
    flush();
    if (::close(fd_) != 0) {
        fd_ = -1;
        throw Failure(system_error_text("cannot write " + target_.string()));
    }
    fd_ = -1;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0)
        throw Failure(system_error_text("cannot rename " + temporary_.string() + " to " +
                                        target_.string()));
    committed_ = true;
}

}  // namespace qelpak::tool
