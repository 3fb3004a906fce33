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

void DeflateEncoder::encode(std::span<const char> stored, std::vector<char> &frame)
{
    if (stored.size() > QELPAK_BLOCK_MAX)
        throw std::invalid_argument("a block of " + std::to_string(stored.size()) + " bytes");
    const auto size = static_cast<uLong>(stored.size());
    // deflateBound is what any input can come to: one call finishes.
    frame.resize(deflateBound(stream_, size));
    deflateReset(stream_);
    stream_->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stored.data()));
    stream_->avail_in = static_cast<uInt>(size);
    stream_->next_out = reinterpret_cast<Bytef *>(frame.data());
    stream_->avail_out = static_cast<uInt>(frame.size());
    if (deflate(stream_, Z_FINISH) != Z_STREAM_END)
        throw std::logic_error("deflate did not finish within its bound");
    frame.resize(frame.size() - stream_->avail_out);
}

}  // namespace qelpak::format
