// How create compresses: the levels a user picks from, and for each codec
// what a level means (block size, the codec's own level) and its
// compressor.
#pragma once

#include "../format/block_writer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qelpak::tool {

enum class Compression { none, fast, normal, best };

// "none", "fast", "default", "best".
std::string_view compression_name(Compression compression);
std::optional<Compression> compression_named(std::string_view name);
// "none, fast, default or best", for messages.
std::string compression_names();

// What a level means for one codec.
struct CodecSettings {
    std::uint32_t codec = 0;    // QELPAK_CODEC_*
    std::uint32_t largest = 0;  // stored bytes of a block
    int level = 0;              // the codec's own
    // The most threads to compress on: each holds a compressor, whose
    // memory grows with the level and the block.
    unsigned most_threads = 1;
};

// The settings of `codec` at `compression` (not none), for a stored
// stream of `stored_length` bytes (0: not known).
CodecSettings codec_settings(std::uint32_t codec, Compression compression, std::uint64_t stored_length = 0);

// Whether this qelpak compresses with `codec`.
bool can_compress(std::uint32_t codec);

// A compressor for one thread, by `settings`; throws Failure where this
// qelpak cannot compress with the codec.
std::unique_ptr<format::BlockEncoder> make_encoder(const CodecSettings &settings);

// "zstd", "deflate", or "codec N".
std::string codec_name(std::uint32_t codec);

}  // namespace qelpak::tool
