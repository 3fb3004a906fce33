// Deflate blocks: what the encoder writes decodes back at every level, and
// a block that is anything but one zlib stream of exactly its stored size
// is damage, told as the block source tells it, with nothing written past
// the buffer it was given.
#include "format/codecs.h"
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

Bytes encoded_by(qelpak::format::DeflateEncoder &encoder, const Bytes &stored)
{
    std::vector<char> frame;
    encoder.encode({reinterpret_cast<const char *>(stored.data()), stored.size()}, frame);
    return {frame.begin(), frame.end()};
}

Bytes encoded(const Bytes &stored, int level = 6)
{
    qelpak::format::DeflateEncoder encoder(level);
    return encoded_by(encoder, stored);
}

constexpr std::uint8_t guard = 0xA5;
constexpr std::size_t guard_size = 64;

// Decodes `block` into `stored` bytes followed by guard bytes, which must
// stay as they were whatever the block holds.  One context for every
// block, as a worker keeps it.
Block_Fault decode(const Bytes &block, std::size_t stored, Bytes *out = nullptr)
{
    static void *const context = Deflate_Begin(QELPAK_BLOCK_MAX);
    Bytes buffer(stored + guard_size, guard);
    const Block_Fault fault = Deflate_Block(context, buffer.data(), static_cast<dword>(stored), block.data(),
                                             static_cast<dword>(block.size()));
    for (std::size_t k = stored; k < buffer.size(); k++)
        EXPECT_EQ(buffer[k], guard) << "written past the block's stored size, at " << k;
    buffer.resize(stored);
    if (out)
        *out = buffer;
    return fault;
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
    qelpak::format::DeflateEncoder best(9);
    for (const auto &c : cases)
        for (int level : {1, 6, 9}) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            const Bytes block = encoded(c.stored, level);
            Bytes back;
            EXPECT_EQ(decode(block, c.stored.size(), &back), BLOCK_OK);
            EXPECT_EQ(back, c.stored);
        }
    // One encoder, block after block, starts each stream afresh.
    encoded_by(best, cases[1].stored);
    EXPECT_EQ(encoded_by(best, cases[0].stored), encoded(cases[0].stored, 9));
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
    Block_Fault fault;
};

TEST(Deflate, AnythingButOneStreamOfItsStoredSizeIsDamage)
{
    const Bytes stored = text_bytes(200 * 1000);
    const Bytes good = encoded(stored);
    auto flipped = [&](std::size_t at, std::uint8_t bits = 0x10) {
        Bytes b = good;
        b[at] ^= bits;
        return b;
    };
    auto cut = [&](std::size_t drop) { return Bytes(good.begin(), good.end() - static_cast<long>(drop)); };
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes twice = good;
    twice.insert(twice.end(), good.begin(), good.end());
    // The header's window field at 64 KiB, its check bits made right again.
    Bytes wide = good;
    wide[0] = 0x88;
    wide[1] = static_cast<std::uint8_t>((wide[1] & 0xE0) | (31 - ((0x88 << 8) | (wide[1] & 0xE0)) % 31));
    const Damage cases[] = {
        {"decoding to one byte more than the row says", good, stored.size() - 1, BLOCK_SIZE},
        {"decoding to one byte less", good, stored.size() + 1, BLOCK_SIZE},
        {"a byte behind the stream", trailing, stored.size(), BLOCK_FRAMES},
        {"a second stream behind the first", twice, stored.size(), BLOCK_FRAMES},
        {"cut inside the Adler-32", cut(1), stored.size(), BLOCK_CORRUPT},
        {"cut inside the data", cut(good.size() / 2), stored.size(), BLOCK_CORRUPT},
        {"the Adler-32 flipped", flipped(good.size() - 2), stored.size(), BLOCK_CORRUPT},
        {"a byte of the data flipped", flipped(good.size() / 2), stored.size(), BLOCK_CORRUPT},
        {"the header's check bits wrong", flipped(1, 0x01), stored.size(), BLOCK_NOT_A_FRAME},
        {"a window past deflate's 32 KiB", wide, stored.size(), BLOCK_NOT_A_FRAME},
        {"a preset dictionary", with_dictionary(stored, "typename const"), stored.size(), BLOCK_NOT_A_FRAME},
        {"gzip's wrapper", wrapped(stored, 31), stored.size(), BLOCK_NOT_A_FRAME},
        {"raw deflate, no wrapper", wrapped(stored, -15), stored.size(), BLOCK_NOT_A_FRAME},
        {"a header alone", Bytes(good.begin(), good.begin() + 2), stored.size(), BLOCK_NOT_A_FRAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.block, c.stored), c.fault);
        // The context decodes the next block whatever the last one was.
        Bytes back;
        EXPECT_EQ(decode(good, stored.size(), &back), BLOCK_OK);
        EXPECT_EQ(back, stored);
    }
}

}  // namespace
