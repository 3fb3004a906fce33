#include "compression.hpp"

#include "../format/deflate_encoder.hpp"
#include "failure.hpp"

#include <lzma.h>
#include <zstd.h>

#include "../format/systems.hpp"

#include <algorithm>
#include <array>

namespace qelpak::tool {

namespace {

constexpr std::array<std::pair<Compression, std::string_view>, 4> names{{
    {Compression::none, "none"},
    {Compression::fast, "fast"},
    {Compression::normal, "default"},
    {Compression::best, "best"},
}};

// The smallest log2 that holds `bytes`: a frame's window, which the stub
// caps at the block's size.
int window_log(std::uint32_t bytes)
{
    int log = 10;  // zstd's smallest window
    while ((std::uint64_t{1} << log) < bytes)
        ++log;
    return log;
}

class ZstdEncoder : public format::BlockEncoder {
  public:
    explicit ZstdEncoder(const CodecSettings &settings) : context_(ZSTD_createCCtx())
    {
        if (!context_)
            throw Failure("cannot compress: out of memory for a zstd compressor");
        set(ZSTD_c_compressionLevel, settings.level);
        set(ZSTD_c_windowLog, window_log(settings.largest));
        // The stub checks a block against its index's sizes and its
        // CRC-32C; a frame checksum would only cost bytes.
        set(ZSTD_c_checksumFlag, 0);
        set(ZSTD_c_contentSizeFlag, 1);
        set(ZSTD_c_dictIDFlag, 0);
    }
    ~ZstdEncoder() override { ZSTD_freeCCtx(context_); }
    ZstdEncoder(const ZstdEncoder &) = delete;
    ZstdEncoder &operator=(const ZstdEncoder &) = delete;

    void encode(std::span<const char> stored, std::vector<char> &frame) override
    {
        frame.resize(ZSTD_compressBound(stored.size()));
        const std::size_t size =
            ZSTD_compress2(context_, frame.data(), frame.size(), stored.data(), stored.size());
        if (ZSTD_isError(size))
            throw Failure(std::string("cannot compress a block: ") + ZSTD_getErrorName(size));
        frame.resize(size);
    }

  private:
    void set(ZSTD_cParameter parameter, int value)
    {
        const std::size_t result = ZSTD_CCtx_setParameter(context_, parameter, value);
        if (ZSTD_isError(result))
            throw Failure(std::string("cannot set up the zstd compressor: ") + ZSTD_getErrorName(result));
    }

    ZSTD_CCtx *context_;
};

// LZMA2 as codec_lzma.cpp decodes it: one raw stream a block, ended by
// its end marker, preset 9 with LZMA_PRESET_EXTREME.  The dictionary is
// the block's own size (at least 4 KiB), no larger than the index's
// largest block that the decoder takes for its own, so that a small file
// does not cost a compressor of the largest dictionary's memory.
class LzmaEncoder : public format::BlockEncoder {
  public:
    explicit LzmaEncoder(const CodecSettings &settings)
    {
        if (lzma_lzma_preset(&options_, static_cast<std::uint32_t>(settings.level) | LZMA_PRESET_EXTREME))
            throw Failure("cannot set up the LZMA2 compressor: no preset " + std::to_string(settings.level));
    }

    void encode(std::span<const char> stored, std::vector<char> &frame) override
    {
        lzma_options_lzma options = options_;
        options.dict_size = std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, static_cast<std::uint32_t>(stored.size()));
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        frame.resize(QELPAK_BLOCK_COMPRESSED_MAX(stored.size()));
        std::size_t size = 0;
        const lzma_ret result =
            lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t *>(stored.data()),
                                   stored.size(), reinterpret_cast<std::uint8_t *>(frame.data()), &size, frame.size());
        if (result == LZMA_MEM_ERROR)
            throw Failure("cannot compress a block: out of memory for the LZMA2 compressor");
        if (result != LZMA_OK)
            throw Failure("cannot compress a block with LZMA2 (liblzma's error " + std::to_string(result) + ")");
        frame.resize(size);
    }

  private:
    lzma_options_lzma options_{};
};

}  // namespace

std::string_view compression_name(Compression compression)
{
    for (const auto &[value, name] : names)
        if (value == compression)
            return name;
    return "?";
}

std::optional<Compression> compression_named(std::string_view name)
{
    for (const auto &[value, known] : names)
        if (known == name)
            return value;
    return std::nullopt;
}

std::string compression_names()
{
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k)
        text += (k == 0 ? "" : k + 1 == names.size() ? " or " : ", ") + std::string(names[k].second);
    return text;
}

// Measured on /usr/include/c++ (13 MB) and /usr/lib/python3.11 (53 MB):
// zstd 19 on 8 MiB blocks gives 9.8% and 21.3% of the stored stream in
// 4 to 5 s on 15 cores, a quarter below gzip -9's 14.4% and 28.4%; on
// one block the headers' 9.4%, which the zstd stub's 189 KB need to stay
// a fifth below gzip -9's whole file there (1.36 MB against 1.41 MB): a
// stream of up to 16 MiB is one block, decoded as it is read, and a
// longer one keeps 8 MiB blocks, which more cores decode ahead (on 16 MiB
// blocks the python tree extracted in 2.3 times its stored file's time,
// on 8 MiB in 1.2 times); zstd 22
// on 32 MiB blocks 9.4% and 20.0% in 8 and 24 s.  A level 22 compressor
// takes some 400 MiB with its 32 MiB window, so fewer of them run at once.
// Deflate's window is 32 KiB whatever the block: 4 MiB blocks come within
// 0.1% of 8 MiB ones on both trees, and let a stub keep twice as many in
// flight in the same memory.  Its levels are zlib's 1, 9 and 9: level 9 is
// 1% smaller than 6 (14.7% against 14.8% on the headers, 28.5% against
// 28.7% on Wine's 64-bit programs), takes about twice as long, spread over
// the cores (0.2 s and 1 s), and decodes no slower (docs/windows.md).
// LZMA2, tried at best alone: preset 9e (xz -9e) gives 18.9% of the
// python stream on 16 MiB blocks, 18.3% on 32 MiB and 17.1% on 64 MiB,
// its one block (9.1% of the C++ headers, one block at each size); only
// the largest block reaches 1.05 times the smallest peer there.  Its
// compressor takes some 10.5 times its dictionary (about 690 MiB), so
// four at most run at once; the stub decodes a block of 64 MiB in one
// slot (block_source.h), within 256 MiB.
CodecSettings codec_settings(std::uint32_t codec, Compression compression, std::uint64_t stored_length)
{
    if (codec == QELPAK_CODEC_LZMA2)
        return {codec, QELPAK_BLOCK_MAX, 9, 4};
    if (codec == QELPAK_CODEC_DEFLATE)
        return {codec, 4u << 20, compression == Compression::fast ? 1 : 9, 16};
    if (compression == Compression::fast)
        return {codec, 8u << 20, 3, 16};
    if (compression == Compression::best)
        return {codec, 32u << 20, 22, 4};
    const std::uint32_t one_block = 16u << 20;
    return {codec, stored_length != 0 && stored_length <= one_block ? one_block : 8u << 20, 19, 16};
}

bool can_compress(std::uint32_t codec)
{
    return codec == QELPAK_CODEC_ZSTD || codec == QELPAK_CODEC_DEFLATE || codec == QELPAK_CODEC_LZMA2;
}

std::unique_ptr<format::BlockEncoder> make_encoder(const CodecSettings &settings)
{
    if (settings.codec == QELPAK_CODEC_ZSTD)
        return std::make_unique<ZstdEncoder>(settings);
    if (settings.codec == QELPAK_CODEC_DEFLATE)
        return std::make_unique<format::DeflateEncoder>(settings.level);
    if (settings.codec == QELPAK_CODEC_LZMA2)
        return std::make_unique<LzmaEncoder>(settings);
    throw Failure("this qelpak cannot compress with " + codec_name(settings.codec));
}

std::string codec_name(std::uint32_t codec)
{
    const format::Codec *known = format::codec_of(codec);
    return known ? std::string(known->word) : "codec " + std::to_string(codec);
}

}  // namespace qelpak::tool
