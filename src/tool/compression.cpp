#include "compression.hpp"

#include "../format/deflate_encoder.hpp"
#include "failure.hpp"

#include <zstd.h>

#include "../format/systems.hpp"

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
// 4 to 5 s on 15 cores, a quarter below gzip -9's 14.4% and 28.4%; zstd 22
// on 32 MiB blocks 9.4% and 20.0% in 8 and 24 s.  A level 22 compressor
// takes some 400 MiB with its 32 MiB window, so fewer of them run at once.
// Deflate's window is 32 KiB whatever the block: 4 MiB blocks come within
// 0.1% of 8 MiB ones on both trees, and let a stub keep twice as many in
// flight in the same memory.  Its levels are zlib's 1, 9 and 9: level 9 is
// 1% smaller than 6 (14.7% against 14.8% on the headers, 28.5% against
// 28.7% on Wine's 64-bit programs), takes about twice as long, spread over
// the cores (0.2 s and 1 s), and decodes no slower (docs/windows.md).
CodecSettings codec_settings(std::uint32_t codec, Compression compression)
{
    if (codec == QELPAK_CODEC_DEFLATE)
        return {codec, 4u << 20, compression == Compression::fast ? 1 : 9, 16};
    if (compression == Compression::fast)
        return {codec, 8u << 20, 3, 16};
    if (compression == Compression::best)
        return {codec, 32u << 20, 22, 4};
    return {codec, 8u << 20, 19, 16};
}

bool can_compress(std::uint32_t codec) { return codec == QELPAK_CODEC_ZSTD || codec == QELPAK_CODEC_DEFLATE; }

std::unique_ptr<format::BlockEncoder> make_encoder(const CodecSettings &settings)
{
    if (settings.codec == QELPAK_CODEC_ZSTD)
        return std::make_unique<ZstdEncoder>(settings);
    if (settings.codec == QELPAK_CODEC_DEFLATE)
        return std::make_unique<format::DeflateEncoder>(settings.level);
    throw Failure("this qelpak cannot compress with " + codec_name(settings.codec));
}

std::string codec_name(std::uint32_t codec)
{
    const format::Codec *known = format::codec_of(codec);
    return known ? std::string(known->word) : "codec " + std::to_string(codec);
}

}  // namespace qelpak::tool
