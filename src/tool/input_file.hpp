#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace qelpak::tool {

// A file the tool reads as input: an archive to attach, a stub, a file of
// the folder being stored.  It is opened without waiting (O_NONBLOCK: a
// FIFO does not wait for a writer), never as our terminal (O_NOCTTY) and not
// for programs we start (O_CLOEXEC), and what the descriptor itself is
// decides: anything but a regular file is refused before a byte is read,
// with a Failure naming it (control bytes shown as '?'), so a FIFO, a
// socket or a device can neither block us nor feed us without end.  Reads
// then block as usual.
class InputFile {
  public:
    explicit InputFile(const std::filesystem::path &path);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    int fd() const { return fd_; }
    // Its size when it was opened.
    std::uint64_t size() const { return size_; }
    // The path as messages show it.
    const std::string &shown() const { return shown_; }

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string shown_;
};

// Reads exactly `size` bytes of the file `source` (`shown` in messages),
// each read into the memory `room` offers and handed to `took`: a read
// that ends short or finds more than `size` (the file shrank or grew since
// its size was taken) is a Failure.  Each read asks for one byte more than
// is left: getting it means the file grew, and a read that stops short has
// found the end, so no separate read is needed to make sure.
void read_exactly(int source, const std::string &shown, std::uint64_t size,
                  const std::function<std::span<char>()> &room,
                  const std::function<void(std::span<const char>)> &took);

// Why a file of this mode is not one the tool reads, as the messages say
// it: "a FIFO", "a socket", "a device", ...
std::string_view kind_of_special_file(unsigned mode);

// The whole of a regular file that must be small: one over `limit` bytes
// is refused, whether its size says so when it is opened or reading finds
// more (a file still growing), and never more than `limit` + 1 bytes are
// read.  `what` names such a file in the refusal ("a stub").
std::vector<char> read_small_file(const std::filesystem::path &path, std::uint64_t limit,
                                  std::string_view what);

// A read-only stream buffer over an open descriptor, with seeking, for the
// readers that take a std::istream.  It reads at a position of its own
// (pread), so that several buffers over one descriptor read apart, each
// where it is; a seek inside what it holds reads nothing again, and a read
// larger than its block goes straight into the reader's memory.  Read
// errors are thrown as Failure naming `shown`, so they are never taken for
// the end of the file.
class DescriptorBuffer : public std::streambuf {
  public:
    DescriptorBuffer(int fd, std::string shown, std::size_t block = 1 << 16)
        : fd_(fd), shown_(std::move(shown)), block_(block)
    {
        setg(block_.data(), block_.data(), block_.data());
    }

  protected:
    int_type underflow() override;
    std::streamsize xsgetn(char *to, std::streamsize count) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

  private:
    // Up to `count` bytes at end_ into `to`; 0 at the file's end.
    std::size_t read_at_end(char *to, std::size_t count);

    int fd_;
    std::string shown_;
    std::vector<char> block_;
    std::uint64_t end_ = 0;  // the file offset of egptr()
};

// An input stream over a DescriptorBuffer of its own.
class DescriptorStream : public std::istream {
  public:
    DescriptorStream(int fd, std::string shown, std::size_t block = 1 << 16)
        : std::istream(nullptr), buffer_(fd, std::move(shown), block)
    {
        rdbuf(&buffer_);
    }

  private:
    DescriptorBuffer buffer_;
};

}  // namespace qelpak::tool
