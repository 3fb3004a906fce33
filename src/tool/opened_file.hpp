// A self-extracting file as list, info, verify and extract read it: opened
// once, and what they need of it read from that one descriptor once each,
// when first asked for.
#pragma once

#include "../format/sfx_file.hpp"
#include "../format/stored_stream.hpp"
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
    // this qelpak carries and the listed ones; a sound table's and a sound
    // block index's bytes in the gap count as theirs.
    const format::StubIdentity &identity();
    // The block index of a compressed file, as the block source checked it
    // (format::read_blocks); not present for a stored file.
    const format::BlocksInfo &blocks();
    bool compressed() { return sfx().has_blocks(); }
    // Whether a stored file's records begin behind the lead byte, at
    // data_offset + 1: its sound table requires a column that a reader of
    // records alone gets wrong (layout.h, QELPAK_LEAD_COLUMNS).
    bool behind_lead() { return !compressed() && table().requires_lead(); }
    // Whether the records' offsets count in a stored stream (from its
    // directory record at 0) rather than in the file: a compressed file's,
    // and a stored one's behind its lead byte.
    bool stored_stream() { return compressed() || behind_lead(); }

    // The archive's records as every reader reads them: for a stored file
    // the file itself from data_offset to its end (behind a lead byte, the
    // file from data_offset + 1 as a stream of its own, from 0); for a compressed one
    // the stored stream its blocks decode to, from 0 to its length, which
    // every offset of a record then counts in (none where the index is
    // not sound).  The stream is the file's own for a stored file.
    struct Records {
        std::istream &in;
        std::uint64_t start;
        std::uint64_t end;
    };
    Records records();
    // A stream of its own over the same records, for a reader that goes
    // along beside the scan (the contents).
    std::unique_ptr<std::istream> records_reader(std::size_t block = 1 << 16);
    // Reads the stored stream through to its end, every block decoded
    // and checked, for block_fault() to say what it met (verify).
    void read_every_block();
    // The first fault of a block met, by read_every_block() where it ran
    // and otherwise by the stream records() gives: BLOCK_OK while none.
    struct BlockFault {
        Block_Fault fault = BLOCK_OK;
        std::uint32_t block = 0;  // 0 first
        std::uint64_t at = 0;     // the stored stream ends there
        std::string text;         // the decoder's words
    };
    Block_Fault block_fault() const { return block_fault_met().fault; }
    BlockFault block_fault_met() const;

  private:
    std::filesystem::path path_;
    std::string shown_;
    int fd_ = -1;
    std::unique_ptr<DescriptorStream> stream_;
    std::optional<format::SfxFile> sfx_;
    std::optional<format::EntryTableInfo> table_;
    std::optional<format::StubIdentity> identity_;
    std::optional<format::BlocksInfo> blocks_;
    std::unique_ptr<std::istream> stored_;
    std::optional<BlockFault> every_block_;
};

// A C stream of its own over the file behind `fd`, for the walk, which
// reads it as it would the file it opened: a duplicate descriptor, read
// from the file's start, through `buffer` where one is given.  Null, errno
// set, where it cannot be made.
FILE *duplicate_stream(int fd, char *buffer = nullptr, std::size_t size = 0);

}  // namespace qelpak::tool
