// The writing side of deflate blocks (QELPAK_CODEC_DEFLATE; codec_deflate.cpp
// decodes them): one zlib stream a block, compressed with zlib's deflate,
// for the block writer.  One encoder a thread; it keeps zlib's state from
// block to block.
#pragma once

#include "block_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct z_stream_s;

namespace qelpak::format {

class DeflateEncoder : public BlockEncoder {
  public:
    // `level` 1 (fastest) to 9 (smallest), as zlib's.  Throws
    // std::bad_alloc when zlib has no memory, std::invalid_argument for
    // another level.
    explicit DeflateEncoder(int level);
    ~DeflateEncoder() override;
    DeflateEncoder(const DeflateEncoder &) = delete;
    DeflateEncoder &operator=(const DeflateEncoder &) = delete;

    // `stored` (at most QELPAK_BLOCK_MAX bytes) as one zlib stream,
    // replacing what `frame` held.
    void encode(std::span<const char> stored, std::vector<char> &frame) override;

  private:
    z_stream_s *stream_;
};

}  // namespace qelpak::format
