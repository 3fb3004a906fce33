#include "deflate_encoder.hpp"

#include "layout.h"

#include <new>
#include <stdexcept>
#include <string>
#include <zlib.h>

namespace qelpak::format {

DeflateEncoder::DeflateEncoder(int level) : stream_(new z_stream{})
{
    if (level < 1 || level > 9) {
        delete stream_;
        throw std::invalid_argument("deflate level " + std::to_string(level) + " is not 1 to 9");
    }
    // A 32 KiB window (15) behind the zlib wrapper, as the stubs decode
    // it; memLevel 9, the most zlib keeps for finding matches (256 KiB).
    if (deflateInit2(stream_, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete stream_;
        throw std::bad_alloc();
    }
}

DeflateEncoder::~DeflateEncoder()
{
    deflateEnd(stream_);
    delete stream_;
}

void DeflateEncoder::encode(std::span<const std::uint8_t> stored, std::vector<std::uint8_t> &out)
{
    if (stored.size() > QELPAK_BLOCK_MAX)
        throw std::invalid_argument("a block of " + std::to_string(stored.size()) + " bytes");
    const auto size = static_cast<uLong>(stored.size());
    // deflateBound is what any input can come to: one call finishes.
    out.resize(deflateBound(stream_, size));
    deflateReset(stream_);
    stream_->next_in = const_cast<Bytef *>(stored.data());
    stream_->avail_in = static_cast<uInt>(size);
    stream_->next_out = out.data();
    stream_->avail_out = static_cast<uInt>(out.size());
    if (deflate(stream_, Z_FINISH) != Z_STREAM_END)
        throw std::logic_error("deflate did not finish within its bound");
    out.resize(out.size() - stream_->avail_out);
}

}  // namespace qelpak::format
