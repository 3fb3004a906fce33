#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qelpak::tool {

// A file that appears at its path only once it is complete: written to a
// temporary file beside the target and renamed over it by commit().  If it
// is destroyed uncommitted, the temporary file goes and the target is as it
// was.  Every signal that would end the process (SIGINT, SIGTERM, SIGHUP,
// SIGPIPE, SIGQUIT, SIGUSR1, a fault, ...; all but SIGKILL) removes the
// temporary file too, and then ends the process as it would have, core
// dump included; one that is ignored stays ignored.  One exists at a time:
// the signal handler knows one temporary file.
// A target that is not a regular file is never replaced: see
// never_replaced(), which commit() checks once more just before the rename.
class OutputFile {
  public:
    // `replace`: a file at the target may be replaced (--force).
    OutputFile(std::filesystem::path target, bool executable, bool replace);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(std::span<const char> bytes);
    // Copies exactly `size` bytes from the open descriptor `source`, which
    // `source_name` names in messages.  Fails when the source holds fewer or
    // more bytes than that (it changed while we read it).  With `checksum`,
    // the bytes copied are folded into it (CRC-32C), which takes them
    // through our own memory instead of the kernel's copy.
    void copy_from(int source, const std::string &source_name, std::uint64_t size,
                   std::uint32_t *checksum = nullptr);
    // Overwrites bytes written before, from `offset` on: for what is known
    // only once the rest is written (an entry table placed before the
    // contents it describes).  The bytes must lie within what was written.
    void patch(std::uint64_t offset, std::span<const char> bytes);
    // Writes what is buffered, makes the file's bytes durable (fsync),
    // renames it over the target and makes the directory durable too; it
    // may take seconds on a large file.
    void commit();

    // Called during copy_from() with the number of bytes just copied, often
    // enough for a progress display (every few MiB at most).
    void on_copied(std::function<void(std::uint64_t)> callback) { on_copied_ = std::move(callback); }

    std::uint64_t bytes_written() const { return written_; }

  private:
    void flush();
    void copy_through_memory(int source, const std::string &source_name, std::uint64_t left,
                             std::uint32_t *checksum);

    std::filesystem::path target_;
    bool replace_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    std::string buffer_;
    std::uint64_t written_ = 0;
    bool committed_ = false;
    std::function<void(std::uint64_t)> on_copied_;
    std::vector<char> large_block_;  // for large contents read through memory
};

// Why `target` must never be replaced by a rename: it exists and is not a
// regular file (a symbolic link, a directory, a FIFO, a device), which the
// rename would replace itself instead of writing where it leads.  The whole
// message, naming `target`; nullopt when it may be replaced.
std::optional<std::string> never_replaced(const std::filesystem::path &target);

}  // namespace qelpak::tool
