// Deflate blocks: what the encoder writes decodes back at every level, and
// a block that is anything but one zlib stream of exactly its stored size
// is damage, with nothing written past the buffer it was given.
#include "format/codec_deflate.h"
#include "format/deflate_encoder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes data(size);
    for (auto &b : data)
        b = static_cast<std::uint8_t>(random());
    return data;
}

// Something like source code: words repeated, in no short period.
Bytes text_bytes(std::size_t size)
{
    static const char *const words[] = {"template", "typename", "const", "return", "std::vector",
                                        "operator", "{", "}", "\n", "    ", "size_t", "noexcept"};
    std::mt19937 random(7);
    Bytes data;
    while (data.size() < size) {
        const std::string word = words[random() % std::size(words)];
        data.insert(data.end(), word.begin(), word.end());
        data.push_back(' ');
    }
    data.resize(size);
    return data;
}

Bytes encoded(const Bytes &stored, int level = 6)
{
    qelpak::format::DeflateEncoder encoder(level);
    Bytes out;
    encoder.encode(stored, out);
    return out;
}

constexpr std::uint8_t guard = 0xA5;
constexpr std::size_t guard_size = 64;

// Decodes `block` into `stored` bytes followed by guard bytes, which must
// stay as they were whatever the block holds.
Deflate_Result decode(const Bytes &block, std::size_t stored, Bytes *out = nullptr)
{
    Bytes buffer(stored + guard_size, guard);
    const Deflate_Result result = Deflate_Decode(buffer.data(), static_cast<dword>(stored), block.data(),
                                                 static_cast<dword>(block.size()));
    for (std::size_t k = stored; k < buffer.size(); k++)
        EXPECT_EQ(buffer[k], guard) << "written past the block's stored size, at " << k;
    buffer.resize(stored);
    if (out)
        *out = buffer;
    return result;
}

struct RoundTrip {
    const char *name;
    Bytes stored;
};

TEST(Deflate, RoundTripsAtEveryLevel)
{
    const RoundTrip cases[] = {
        {"one byte", {'x'}},
        {"text, 300 KB", text_bytes(300 * 1024)},
        {"random, past a window", random_bytes(100 * 1000, 1)},
        {"zeros, 4 MiB", Bytes(4u << 20, 0)},
    };
    qelpak::format::DeflateEncoder fast(1), best(9);
    for (const auto &c : cases)
        for (int level : {1, 6, 9}) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            const Bytes block = encoded(c.stored, level);
            Bytes back;
            EXPECT_EQ(decode(block, c.stored.size(), &back), DEFLATE_DECODED);
            EXPECT_EQ(back, c.stored);
        }
    // One encoder, block after block, starts each stream afresh.
    Bytes first, second;
    best.encode(cases[1].stored, first);
    best.encode(cases[0].stored, second);
    EXPECT_EQ(second, encoded(cases[0].stored, 9));
    const Bytes text = text_bytes(1u << 20);
    EXPECT_LT(encoded(text, 9).size(), text.size() / 3);
    EXPECT_LE(encoded(text, 9).size(), encoded(text, 1).size());
}

TEST(Deflate, EncoderRefusesLevelsZlibHasNot)
{
    EXPECT_THROW(qelpak::format::DeflateEncoder(0), std::invalid_argument);
    EXPECT_THROW(qelpak::format::DeflateEncoder(10), std::invalid_argument);
}

// zlib's own compress2 with `dictionary` preset: a stream that needs it.
Bytes with_dictionary(const Bytes &stored, const std::string &dictionary)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, 6), Z_OK);
    deflateSetDictionary(&stream, reinterpret_cast<const Bytef *>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
    Bytes out(deflateBound(&stream, static_cast<uLong>(stored.size())));
    stream.next_in = const_cast<Bytef *>(stored.data());
    stream.avail_in = static_cast<uInt>(stored.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

// The same stream behind another wrapper: windowBits 31 is gzip's, -15
// raw deflate's.
Bytes wrapped(const Bytes &stored, int window_bits)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&stream, static_cast<uLong>(stored.size())) + 32);
    stream.next_in = const_cast<Bytef *>(stored.data());
    stream.avail_in = static_cast<uInt>(stored.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

struct Damage {
    const char *name;
    Bytes block;
    std::size_t stored;
};

TEST(Deflate, AnythingButOneStreamOfItsStoredSizeIsDamage)
{
    const Bytes stored = text_bytes(200 * 1000);
    const Bytes good = encoded(stored);
    auto flipped = [&](std::size_t at) {
        Bytes b = good;
        b[at] ^= 0x10;
        return b;
    };
    auto cut = [&](std::size_t drop) { return Bytes(good.begin(), good.end() - static_cast<long>(drop)); };
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes twice = good;
    twice.insert(twice.end(), good.begin(), good.end());
    const Damage cases[] = {
        {"decoding to one byte more than the row says", good, stored.size() - 1},
        {"decoding to one byte less", good, stored.size() + 1},
        {"a byte behind the stream", trailing, stored.size()},
        {"a second stream behind the first", twice, stored.size()},
        {"cut inside the Adler-32", cut(1), stored.size()},
        {"cut inside the data", cut(good.size() / 2), stored.size()},
        {"the Adler-32 flipped", flipped(good.size() - 2), stored.size()},
        {"a byte of the data flipped", flipped(good.size() / 2), stored.size()},
        {"the header's check bits wrong", flipped(1), stored.size()},
        {"a preset dictionary", with_dictionary(stored, "typename const"), stored.size()},
        {"gzip's wrapper", wrapped(stored, 31), stored.size()},
        {"raw deflate, no wrapper", wrapped(stored, -15), stored.size()},
        {"no bytes at all", {}, stored.size()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.block, c.stored), DEFLATE_DAMAGED);
    }
    EXPECT_EQ(decode(good, stored.size()), DEFLATE_DECODED);
}

}  // namespace
