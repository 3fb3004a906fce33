// A compressed archive as the tool reads it: its block index, checked by
// the one block source (block_source.h) that the stubs decode with, and
// the stored stream the blocks decode to as a C++ stream, which the
// tool's readers read exactly as they read a stored archive behind
// data_offset.  No second decoder: every byte comes through the C source.
#pragma once

#include "block_source.h"
#include "sfx_file.hpp"

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>

namespace qelpak::format {

class StreamSource;

// A codec by its number in the index (systems.hpp's word): "zstd",
// "deflate", "codec 7".
std::string codec_name(std::uint32_t codec);

// The index of a file located as `sfx`, as the block source opened it.
struct BlocksInfo {
    bool present = false;  // the extension's blocks slot is set
    std::uint32_t offset = 0;
    // Why the source refused the index (damaged, a codec this build does
    // not decode, a lead byte that is not the empty directory record), in
    // the decoder's words; nullopt where it opened.
    std::optional<std::string> problem;
    Block_Fault fault = BLOCK_OK;
    // What the index says, where it opened.
    std::uint32_t codec = 0;
    std::uint32_t largest = 0;
    std::uint32_t count = 0;
    std::uint64_t stored_length = 0;
    // The blocks' bytes behind the lead byte, to the file's end.
    std::uint64_t compressed_length = 0;
    bool sound() const { return present && !problem; }
    // The index's own bytes, its checksum included.
    std::uint64_t size() const
    {
        return QELPAK_INDEX_HEADER_SIZE + std::uint64_t{count} * QELPAK_INDEX_ROW_SIZE + QELPAK_TABLE_CHECKSUM_SIZE;
    }
    std::uint64_t end() const { return std::uint64_t{offset} + size(); }
};

// Reads and checks the index of the file read through `in` (a stream of
// its own, which it leaves anywhere).  Throws FormatError when the file
// cannot be read.
BlocksInfo read_blocks(std::istream &in, const std::string &shown, const SfxFile &sfx);

// The stored stream of a sound index, read through `file` (owned):
// offsets from 0, the directory record's first byte, to the stored
// length.  A block that fails ends the stream where it begins, as a cut
// archive ends; fault() says why.  It decodes on up to `workers` of the
// host's `threads` (null: on the reader's own) ahead of the reader.
class StoredStream : public std::istream {
  public:
    StoredStream(std::unique_ptr<std::istream> file, const SfxFile &sfx, const Block_Threads *threads = nullptr,
                 unsigned workers = 0);
    ~StoredStream() override;
    StoredStream(const StoredStream &) = delete;
    StoredStream &operator=(const StoredStream &) = delete;

    // The first fault met, BLOCK_OK while none, and the block (0 first).
    Block_Fault fault() const;
    std::uint32_t fault_block() const;
    // Where the stream ended at the fault: the failed block's first
    // stored byte.
    std::uint64_t fault_at() const;
    // How far the stream holds bytes, as far as it is known: the stored
    // length, or less once a fault ended it.
    std::uint64_t held() const;
    // "block 3 of 12: ..." in the decoder's words; empty while no fault.
    std::string fault_text() const;

  private:
    class Buffer;
    std::unique_ptr<std::istream> file_;
    std::unique_ptr<StreamSource> file_source_;
    std::unique_ptr<Block_Source> blocks_;
    std::unique_ptr<Buffer> buffer_;
};

// The stored stream of a stored archive behind its lead byte: the file
// read through `file` (owned) from `base` (data_offset + 1) on, offsets
// counted from there, so that its records read as a compressed file's
// stored stream reads.
class ShiftedStream : public std::istream {
  public:
    ShiftedStream(std::unique_ptr<std::istream> file, std::uint64_t base, std::size_t block = 1 << 16);
    ~ShiftedStream() override;
    ShiftedStream(const ShiftedStream &) = delete;
    ShiftedStream &operator=(const ShiftedStream &) = delete;

  private:
    class Buffer;
    std::unique_ptr<std::istream> file_;
    std::unique_ptr<Buffer> buffer_;
};

}  // namespace qelpak::format
