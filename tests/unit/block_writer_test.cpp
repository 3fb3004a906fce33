// Writing compressed archives: the stored stream cut into blocks that are
// compressed on threads and written in order, the index that tells them,
// the offset column of their entry table, and each codec's frames at each
// level.
#include "format/archive.hpp"
#include "format/block_writer.hpp"
#include "format/checksum.h"
#include "tool/compression.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fmt = qelpak::format;
namespace tool = qelpak::tool;

// Wraps the library's own reader so a test can name a field by offset and width in bytes. The
// result is 64 bits wide whatever the width, so the 2-, 4- and 8-byte fields all compare the same
// way.
std::uint64_t little_endian(const std::string &bytes, std::size_t at, std::size_t width)
{
    return fmt::read_little_endian({bytes.data(), bytes.size()}, at, width);
}

// Text that compresses, with a run of noise that does not.
std::string sample(std::size_t size)
{
    std::string text;
    // The seed is fixed, so each call builds the same text and a shorter sample is a prefix of a
    // longer one. The tests that compare two runs byte for byte rely on input that never varies.
    std::mt19937 random(7);
    while (text.size() < size) {
        text += "line " + std::to_string(text.size() % 977) + " of the sample\n";
        // Noise goes in only when the text's length has just become a multiple of 5, so the runs
        // fall irregularly among the lines instead of after each one.
        if (text.size() % 5 == 0)
            for (int k = 0; k < 40; ++k)
                text.push_back(static_cast<char>(random()));
    }
    // The loop stops at or past the size asked for, since it appends whole lines and 40-byte runs;
    // the cut makes the length exact.
    text.resize(size);
    return text;
}

std::unique_ptr<fmt::BlockEncoder> zstd_encoder(std::uint32_t largest)
{
    return tool::make_encoder({QELPAK_CODEC_ZSTD, largest, 3, 1});
}

struct Written {
    std::string bytes;  // what the sink got: the lead byte, then the frames
    fmt::BlockIndex index;
};

// `stream` through a writer of `largest`-byte blocks on `threads`, fed in
// pieces of `piece` bytes, every other one through room() and advance().
Written write_blocks(const std::string &stream, std::uint32_t largest, unsigned threads, std::size_t piece)
{
    // Declared before the writer because the sink holds a reference to it: locals are destroyed in
    // reverse order, so the bytes outlive the writer.
    Written written;
    fmt::BlockWriter writer(
        QELPAK_CODEC_ZSTD, largest, threads, [largest] { return zstd_encoder(largest); },
        [&written](std::span<const char> bytes) { written.bytes.append(bytes.begin(), bytes.end()); });
    bool in_place = false;
    for (std::size_t at = 0; at < stream.size(); at += piece, in_place = !in_place) {
        // The position counts stream bytes taken in so far, not compressed bytes put out, and it
        // has to agree after either way of feeding.
        EXPECT_EQ(writer.position(), at);
        std::string_view part = std::string_view(stream).substr(at, piece);
        if (!in_place) {
            writer.write(part);
            continue;
        }
        // The room offered may be shorter than the piece, so the copy repeats until the piece is
        // used up. With 1000-byte blocks and pieces of 333, the fourth piece starts at 999 and
        // goes this way: room that ended with the block would take 1 byte, and the next round the
        // other 332. An empty room would make this loop endless.
        while (!part.empty()) {
            const std::span<char> room = writer.room();
            const std::size_t n = std::min(room.size(), part.size());
            std::copy_n(part.begin(), n, room.begin());
            writer.advance(n);
            part.remove_prefix(n);
        }
    }
    written.index = writer.finish();
    return written;
}

// The blocks of `written` decoded one by one, each checked against its row.
std::string decode_blocks(const Written &written)
{
    EXPECT_EQ(written.bytes.at(0), '\0') << "the lead byte";
    std::string stream;
    // Rows hold lengths but no offsets, so a frame's place is the lead byte plus the compressed
    // lengths of the rows before it. That makes the order of the rows part of what is checked.
    std::size_t at = 1;
    for (const fmt::BlockRow &row : written.index.rows) {
        const std::string frame = written.bytes.substr(at, row.compressed);
        // The row's checksum covers the compressed frame, so it can be verified before anything is
        // decoded.
        EXPECT_EQ(row.checksum, Checksum_Update(0, frame.data(), frame.size()));
        // ZSTD_decompress accepts several frames in a row, so decoding alone would not show that a
        // row spans exactly one.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size()) << "one frame";
        std::string block(row.stored, '\0');
        // On failure zstd returns an error code in place of a size; it differs from the stored
        // length, so this one comparison covers errors and short output alike.
        EXPECT_EQ(ZSTD_decompress(block.data(), block.size(), frame.data(), frame.size()), row.stored);
        stream += block;
        at += row.compressed;
    }
    EXPECT_EQ(at, written.bytes.size()) << "the blocks end where the archive does";
    return stream;
}

TEST(BlockWriter, BlocksDecodeToTheStreamOnAnyNumberOfThreads)
{
    constexpr std::uint32_t largest = 1000;
    struct Case {
        std::size_t length;
        std::size_t piece;
    };
    // One byte, a block exactly, a byte more, many blocks in pieces that
    // straddle their ends.
    for (const Case c : {Case{1, 1}, Case{largest, 300}, Case{largest + 1, 7}, Case{25 * largest + 17, 333}}) {
        const std::string stream = sample(c.length);
        const Written one = write_blocks(stream, largest, 1, c.piece);
        const Written many = write_blocks(stream, largest, 6, c.piece);
        SCOPED_TRACE("length " + std::to_string(c.length));
        EXPECT_EQ(decode_blocks(one), stream);
        EXPECT_EQ(one.bytes, many.bytes) << "the threads change nothing but the time";
        // The four lengths give 1, 1, 2 and 26 blocks. A stream of exactly 1000 bytes must not
        // gain an empty second block.
        EXPECT_EQ(one.index.rows.size(), fmt::block_count(c.length, largest));
        EXPECT_EQ(one.index.stored_length, c.length);
        EXPECT_EQ(one.index.largest, std::min<std::size_t>(c.length, largest)) << "the largest block written";
        // All rows but the last hold a full block and the last holds the rest: for 25017 bytes,
        // row 25 stores 25017 - 25 * 1000 = 17.
        for (std::size_t k = 0; k < one.index.rows.size(); ++k)
            EXPECT_EQ(one.index.rows[k].stored, k + 1 < one.index.rows.size() ? largest : c.length - k * largest);
    }
}

TEST(BlockWriter, EncoderFailureComesOutAndStopsTheThreads)
{
    // Copies a block through unchanged, so the sink's byte count equals the stored bytes written
    // plus the lead byte. It fails on a block whose first byte is 'x', which works only while the
    // run of 'x' starts on a block boundary.
    struct Failing : fmt::BlockEncoder {
        void encode(std::span<const char> stored, std::vector<char> &frame) override
        {
            if (stored[0] == 'x')
                throw std::runtime_error("no memory for it");
            frame.assign(stored.begin(), stored.end());
        }
    };
    for (const unsigned threads : {1u, 4u}) {
        std::size_t sunk = 0;
        // The writer lives inside the lambda, so unwinding has destroyed it before `sunk` is read
        // below. The failure may surface from write() or from finish(), and both calls are inside.
        const auto run = [&] {
            fmt::BlockWriter writer(
                QELPAK_CODEC_ZSTD, 10, threads, [] { return std::make_unique<Failing>(); },
                [&sunk](std::span<const char> bytes) { sunk += bytes.size(); });
            // In blocks of 10 the 'x' run is exactly the sixth block, with five good ones before
            // it and fifty after.
            writer.write(std::string(50, 'a') + std::string(10, 'x') + std::string(500, 'a'));
            writer.finish();
        };
        EXPECT_THROW(run(), std::runtime_error) << threads << " threads";
        // The bound is the lead byte plus five blocks of 10. It is an upper limit because the
        // failure may surface before all five have been written.
        EXPECT_LE(sunk, 1u + 50) << "nothing written past the failing block";
    }
}

TEST(BlockWriter, SinkFailureComesOut)
{
    // The sink refuses once the output passes a size (create's "no
    // smaller than stored"); the writer unwinds with its threads stopped.
    struct Full {};
    // Makes 40 blocks, whose frames together must pass the sink's 500 bytes for the refusal to
    // happen at all.
    const std::string stream = sample(40000);
    for (const unsigned threads : {1u, 4u}) {
        std::size_t sunk = 0;
        const auto run = [&] {
            fmt::BlockWriter writer(
                QELPAK_CODEC_ZSTD, 1000, threads, [] { return zstd_encoder(1000); },
                [&sunk](std::span<const char> bytes) {
                    // The test comes before the addition, so a refused piece is never counted and
                    // `sunk` cannot pass 500 even if the sink were called again.
                    if (sunk + bytes.size() > 500)
                        throw Full{};
                    sunk += bytes.size();
                });
            writer.write(stream);
            writer.finish();
        };
        EXPECT_THROW(run(), Full);
        EXPECT_LE(sunk, 500u);
    }
}

TEST(BlockIndex, Bytes)
{
    // The two rows' stored lengths, 8 MiB and 5, add up to the stream's length. The compressed
    // lengths and checksums need no real frames behind them, since encoding the index takes just
    // the numbers.
    fmt::BlockIndex index{QELPAK_CODEC_ZSTD, 8u << 20, (8u << 20) + 5, {{100, 8u << 20, 0xA1B2C3D4}, {9, 5, 7}}};
    const std::string bytes = fmt::encode_block_index(index);
    ASSERT_EQ(bytes.size(), fmt::block_index_size(2));
    // A 36-byte header, 12 bytes a row and a 4-byte checksum make 64 bytes for two rows.
    ASSERT_EQ(bytes.size(), 36u + 2 * 12 + 4);
    EXPECT_EQ(bytes.substr(0, 8), "QELPAKBX");
    EXPECT_EQ(little_endian(bytes, QELPAK_INDEX_VERSION_AT, 4), 1u);
    EXPECT_EQ(little_endian(bytes, QELPAK_INDEX_LENGTH_AT, 4), bytes.size());
    EXPECT_EQ(little_endian(bytes, QELPAK_INDEX_CODEC_AT, 4), QELPAK_CODEC_ZSTD);
    EXPECT_EQ(little_endian(bytes, QELPAK_INDEX_LARGEST_AT, 4), 8u << 20);
    EXPECT_EQ(little_endian(bytes, QELPAK_INDEX_COUNT_AT, 4), 2u);
    EXPECT_EQ(little_endian(bytes, QELPAK_INDEX_STORED_AT, 8), (8u << 20) + 5);
    // Rows start right after the header, each with its compressed length, stored length and
    // checksum, so the second begins at 36 + 12 = 48.
    EXPECT_EQ(little_endian(bytes, 36, 4), 100u);
    EXPECT_EQ(little_endian(bytes, 40, 4), 8u << 20);
    EXPECT_EQ(little_endian(bytes, 44, 4), 0xA1B2C3D4u);
    EXPECT_EQ(little_endian(bytes, 48, 4), 9u);
    // The closing checksum covers all that precedes it, header and rows, and not its own four
    // bytes.
    EXPECT_EQ(little_endian(bytes, bytes.size() - 4, 4), Checksum_Update(0, bytes.data(), bytes.size() - 4));
    // An empty stream still counts as one block, which plain rounding up would make zero.
    EXPECT_EQ(fmt::block_count(0, 10), 1u);
    EXPECT_EQ(fmt::block_count(10, 10), 1u);
    EXPECT_EQ(fmt::block_count(11, 10), 2u);
}

TEST(BlockTable, OffsetColumnFollowsTheRecordChecksum)
{
    const fmt::TableFormat format = fmt::TableFormat::for_blocks();
    // The offset needs five bytes and no two of them are equal, so a column cut to 32 bits or
    // written in the wrong byte order would show.
    const std::vector<fmt::TableEntry> rows{{0x11111111, 0644, 0x22222222, 0x0102030405ull}};
    const std::string table = fmt::encode_entry_table(format, "demo", rows, {});
    EXPECT_EQ(little_endian(table, QELPAK_TABLE_ROW_LENGTH_AT, 4), 18u);
    EXPECT_EQ(little_endian(table, QELPAK_TABLE_PRESENT_AT, 4), 0xFu);
    // 0xF and 0xD differ in bit 1 alone: it is set in the first mask and clear in the second.
    EXPECT_EQ(little_endian(table, QELPAK_TABLE_REQUIRED_AT, 4), 0xDu);
    const std::size_t row = QELPAK_TABLE_HEADER_SIZE;
    // The record checksum takes bytes 6 to 9 of the row and the offset bytes 10 to 17, which fills
    // the row length of 18.
    EXPECT_EQ(little_endian(table, row + 6, 4), 0x22222222u);
    EXPECT_EQ(little_endian(table, row + 10, 8), 0x0102030405ull);
    EXPECT_EQ(table.size(), fmt::entry_table_size(format, 1, 0));
}

// The default level keeps a stream of up to 16 MiB in one block (it
// compresses better) and cuts a longer one at 8 MiB (more cores decode it).
TEST(Codecs, TheDefaultLevelsBlockFollowsTheStream)
{
    struct Case {
        std::uint64_t stored_length;
        std::uint32_t largest;
    };
    // The 16 MiB limit is inclusive, and one byte more drops the block to 8 MiB. A length of 0
    // gets 8 MiB too, not the larger block of a short stream.
    for (const Case c : {Case{0, 8u << 20}, Case{3000, 16u << 20}, Case{16u << 20, 16u << 20},
                         Case{(16u << 20) + 1, 8u << 20}, Case{60u << 20, 8u << 20}}) {
        SCOPED_TRACE(c.stored_length);
        EXPECT_EQ(tool::codec_settings(QELPAK_CODEC_ZSTD, tool::Compression::normal, c.stored_length).largest,
                  c.largest);
    }
    // The same 3000 bytes that get 16 MiB at the default level stay at 8 MiB here.
    EXPECT_EQ(tool::codec_settings(QELPAK_CODEC_ZSTD, tool::Compression::fast, 3000).largest, 8u << 20);
}

// Each codec at each level: one frame that decodes to the block, within a
// window no larger than the block (the stub caps it there).
TEST(Codecs, EveryLevelDecodesWithinTheBlocksWindow)
{
    constexpr std::uint32_t largest = 1 << 16;
    const std::string block = sample(largest);
    for (const std::uint32_t codec : {QELPAK_CODEC_ZSTD, QELPAK_CODEC_DEFLATE})
        for (const tool::Compression level : {tool::Compression::fast, tool::Compression::normal, tool::Compression::best}) {
            SCOPED_TRACE(tool::codec_name(codec) + " " + std::string(tool::compression_name(level)));
            tool::CodecSettings settings = tool::codec_settings(codec, level);
            EXPECT_LE(settings.largest, 32u << 20);
            // Replaced only after the level's own value has been checked, so the encoder is set up
            // for the 64 KiB block it is about to get.
            settings.largest = largest;
            std::vector<char> frame;
            tool::make_encoder(settings)->encode(block, frame);
            EXPECT_LT(frame.size(), block.size() / 2);
            std::string decoded(block.size(), '\0');
            if (codec == QELPAK_CODEC_DEFLATE) {
                // Goes in as the room available and comes back as the length decoded, so it is
                // compared only after the call. uncompress expects a zlib stream, so the deflate
                // codec's frames must carry that wrapper.
                uLongf size = static_cast<uLongf>(decoded.size());
                ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(decoded.data()), &size,
                                     reinterpret_cast<const Bytef *>(frame.data()), frame.size()),
                          Z_OK);
                EXPECT_EQ(size, block.size());
            } else {
                ASSERT_EQ(std::string(frame.data(), 4), std::string("\x28\xb5\x2f\xfd"));
                ZSTD_DCtx *context = ZSTD_createDCtx();
                ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 16);
                // A failed EXPECT lets the test go on to free the context; an ASSERT here would
                // return first and leak it.
                EXPECT_EQ(ZSTD_decompressDCtx(context, decoded.data(), decoded.size(), frame.data(), frame.size()),
                          block.size());
                ZSTD_freeDCtx(context);
            }
            EXPECT_EQ(decoded, block);
        }
}

TEST(Compression, Names)
{
    for (const tool::Compression level :
         {tool::Compression::none, tool::Compression::fast, tool::Compression::normal, tool::Compression::best})
        EXPECT_EQ(tool::compression_named(tool::compression_name(level)), level);
    // The name differs from the enumerator: `normal` is spelled "default".
    EXPECT_EQ(tool::compression_name(tool::Compression::normal), "default");
    EXPECT_FALSE(tool::compression_named(""));
    // Names match by exact case, and an unknown one gives an empty result instead of falling back
    // to some level.
    EXPECT_FALSE(tool::compression_named("Best"));
    EXPECT_EQ(tool::compression_names(), "none, fast, default or best");
}

}  // namespace
