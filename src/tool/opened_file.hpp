// A self-extracting file as list, info, verify and extract read it: opened
// once, and what they need of it read from that one descriptor once each,
// when first asked for.
#pragma once

#include "../format/sfx_file.hpp"
#include "../format/stub_identity.hpp"
#include "../format/table_file.hpp"
#include "input_file.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qelpak::tool {

class OpenedFile {
  public:
    // Opens `path` for reading.  Throws FormatError, as finding the archive
    // does, for a directory, a file that is not a regular file (a FIFO
    // would wait for a writer and has neither the size nor the seeking
    // needed) and one that cannot be opened.
    explicit OpenedFile(const std::filesystem::path &path);
    ~OpenedFile();
    OpenedFile(const OpenedFile &) = delete;
    OpenedFile &operator=(const OpenedFile &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // The path as the format module's messages quote it: "'f.run'".
    const std::string &shown() const { return shown_; }
    int fd() const { return fd_; }

    // The file's own stream, for one reader at a time: each seeks where it
    // reads.
    std::istream &stream() { return *stream_; }
    // A stream of its own, for a reader that goes along beside the scan
    // (a table's rows, the contents), reading `block` bytes at a time; it
    // reads the descriptor, so it must not outlive this object.
    std::unique_ptr<std::istream> reader(std::size_t block = 1 << 16) const;

    // Where the archive lies (format::locate_archive).  Throws FormatError
    // when the file is not one of ours.
    const format::SfxFile &sfx();
    // Takes the archive to lie as `sfx` says, for a caller that laid the
    // file out itself (the fuzzers); what was read of the table and the
    // stub is read again.
    void locate_as(const format::SfxFile &sfx);
    // The entry table, checked (format::read_entry_table).
    const format::EntryTableInfo &table();
    // The stub in front (format::identify_stub), compared with the stubs
    // this qelpak carries and the listed ones; a sound table's bytes in the
    // gap count as the table's.
    const format::StubIdentity &identity();

  private:
    std::filesystem::path path_;
    std::string shown_;
    int fd_ = -1;
    std::unique_ptr<DescriptorStream> stream_;
    std::optional<format::SfxFile> sfx_;
    std::optional<format::EntryTableInfo> table_;
    std::optional<format::StubIdentity> identity_;
};

// A C stream of its own over the file behind `fd`, for the walk, which
// reads it as it would the file it opened: a duplicate descriptor, read
// from the file's start, through `buffer` where one is given.  Null, errno
// set, where it cannot be made.
FILE *duplicate_stream(int fd, char *buffer = nullptr, std::size_t size = 0);

}  // namespace qelpak::tool
