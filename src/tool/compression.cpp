#include "compression.hpp"

#include "failure.hpp"

#include <zstd.h>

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
    for (const auto &[value, name] : names)
        text += (text.empty() ? "" : ", ") + std::string(name);
    return text;
}

// Measured on /usr/include/c++ (13 MB) and /usr/lib/python3.11 (53 MB):
// zstd 19 on 8 MiB blocks gives 9.8% and 21.3% of the stored stream in
// 4 to 5 s on 15 cores, a quarter below gzip -9's 14.4% and 28.4%; zstd 22
// on 32 MiB blocks 9.4% and 20.0% in 8 and 24 s.  A level 22 compressor
// takes some 400 MiB with its 32 MiB window, so fewer of them run at once.
CodecSettings codec_settings(std::uint32_t codec, Compression compression)
{
    CodecSettings settings{codec, 8u << 20, 19, 16};
    if (compression == Compression::fast)
        settings.level = 3;
    else if (compression == Compression::best)
        settings = {codec, 32u << 20, 22, 4};
    return settings;
}

bool can_compress(std::uint32_t codec) { return codec == QELPAK_CODEC_ZSTD; }

std::unique_ptr<format::BlockEncoder> make_encoder(const CodecSettings &settings)
{
    if (settings.codec == QELPAK_CODEC_ZSTD)
        return std::make_unique<ZstdEncoder>(settings);
    throw Failure("this qelpak cannot compress with " + codec_name(settings.codec));
}

std::string codec_name(std::uint32_t codec)
{
    switch (codec) {
    case QELPAK_CODEC_ZSTD:
        return "zstd";
    case QELPAK_CODEC_DEFLATE:
        return "deflate";
    default:
        return "codec " + std::to_string(codec);
    }
}

}  // namespace qelpak::tool
