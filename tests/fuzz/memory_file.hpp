// The fuzzers' input as a file that lives in memory only (memfd): the
// tool's readers take a path, which names it through /proc/self/fd, and
// no disk or tmpfs is written for an input.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace qelpak::fuzz {

class MemoryFile {
  public:
    MemoryFile() : fd_(memfd_create("qelpak-fuzz-input", 0))
    {
        if (fd_ < 0)
            std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    ~MemoryFile() { close(fd_); }

    // The file now holds `bytes` and nothing else.
    void hold(std::string_view bytes)
    {
        if (ftruncate(fd_, 0) != 0)
            std::abort();
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t wrote = pwrite(fd_, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
            if (wrote <= 0)
                std::abort();
            at += static_cast<std::size_t>(wrote);
        }
    }
    const std::string &path() const { return path_; }

  private:
    int fd_;
    std::string path_;
};

// The one input file of this process.
inline MemoryFile &input_file()
{
    static MemoryFile file;
    return file;
}

}  // namespace qelpak::fuzz
