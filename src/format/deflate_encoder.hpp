// The writing side of deflate blocks (QELPAK_CODEC_DEFLATE, codec_deflate.h
// decodes them): one zlib stream per block, compressed with zlib's
// deflate.  One encoder per thread; it keeps zlib's state between blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct z_stream_s;

namespace qelpak::format {

class DeflateEncoder {
  public:
    // `level` 1 (fastest) to 9 (smallest), as zlib's.  Throws
    // std::bad_alloc when zlib has no memory, std::invalid_argument for
    // another level.
    explicit DeflateEncoder(int level);
    ~DeflateEncoder();
    DeflateEncoder(const DeflateEncoder &) = delete;
    DeflateEncoder &operator=(const DeflateEncoder &) = delete;

    // `stored` (at most QELPAK_BLOCK_MAX bytes) as one zlib stream,
    // replacing what `frame` held.
    void encode(std::span<const char> stored, std::vector<char> &frame);

  private:
    z_stream_s *stream_;
};

}  // namespace qelpak::format
