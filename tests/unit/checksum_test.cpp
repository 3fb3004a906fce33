// CRC-32C: the known value, continuation across pieces, and the processor's
// three-lane path against the byte table over every length and alignment
// where the lanes, their joins and the tails change.  Built for the host,
// and for arm64 to run under qemu-user, where the ARMv8 instructions do the
// work.
#include "format/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

namespace {

std::vector<unsigned char> random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<unsigned char> data(size);
    for (auto &b : data)
        b = static_cast<unsigned char>(random());
    return data;
}

TEST(Checksum, KnownValues)
{
    for (auto update : {Checksum_Update, Checksum_Update_Portable}) {
        EXPECT_EQ(update(0, "123456789", 9), 0xE3069283u);
        EXPECT_EQ(update(0, "", 0), 0u);
        EXPECT_EQ(update(0x12345678u, "", 0), 0x12345678u);
        // 32 zero bytes and 32 bytes of 0xFF, as iSCSI (RFC 3720) lists them.
        const std::vector<unsigned char> zeros(32, 0), ones(32, 0xFF);
        EXPECT_EQ(update(0, zeros.data(), zeros.size()), 0x8A9136AAu);
        EXPECT_EQ(update(0, ones.data(), ones.size()), 0x62A8AB43u);
    }
}

#if defined(__x86_64__)
TEST(Checksum, UsesTheInstructionWhereThereIsOne)
{
    unsigned a, b, c, d;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
    EXPECT_EQ(Checksum_Has_Hardware() != 0, (c >> 20 & 1) != 0);
}
#elif defined(__aarch64__)
TEST(Checksum, UsesTheInstructionWhereThereIsOne)
{
    EXPECT_EQ(Checksum_Has_Hardware() != 0, (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0);
}
#endif

// Lengths around each place the path changes: below 8, the single chain,
// one and several short blocks (3 x 256), one and several long blocks
// (3 x 8192), and the mixes of them, each from every start within a word.
TEST(Checksum, FastPathEqualsTableOverLengthsAndAlignments)
{
    const auto data = random_bytes(200000, 1);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 2400; n++)
        lengths.push_back(n);
    for (std::size_t base : {24576u, 49152u, 73728u, 65536u, 131072u})
        for (std::size_t delta = 0; delta < 800; delta += 7) {
            lengths.push_back(base + delta);
            lengths.push_back(base - delta);
        }
    lengths.push_back(199990);
    for (std::size_t start = 0; start < 8; start++)
        for (std::size_t n : lengths) {
            ASSERT_LE(start + n, data.size());
            const unsigned seed = static_cast<unsigned>(n * 2654435761u);
            ASSERT_EQ(Checksum_Update(seed, data.data() + start, n),
                      Checksum_Update_Portable(seed, data.data() + start, n))
                << "length " << n << " from offset " << start;
        }
}

// A content read in pieces of any size gets the checksum of the whole.
TEST(Checksum, PiecesChainToTheWhole)
{
    const auto data = random_bytes(300000, 2);
    const std::uint32_t whole = Checksum_Update_Portable(0, data.data(), data.size());
    EXPECT_EQ(Checksum_Update(0, data.data(), data.size()), whole);
    for (std::size_t piece : {1u, 3u, 7u, 100u, 777u, 4096u, 24577u, 65536u, 99999u}) {
        std::uint32_t crc = 0;
        for (std::size_t at = 0; at < data.size(); at += piece)
            crc = Checksum_Update(crc, data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(crc, whole) << "pieces of " << piece;
    }
}

// One flipped bit anywhere in a long buffer changes the checksum: a join
// that dropped a lane would miss it.
TEST(Checksum, EveryLaneCounts)
{
    auto data = random_bytes(3 * 8192 * 2 + 3 * 256 + 13, 3);
    const std::uint32_t clean = Checksum_Update(0, data.data(), data.size());
    for (std::size_t at = 0; at < data.size(); at += 997) {
        data[at] ^= 0x10;
        EXPECT_NE(Checksum_Update(0, data.data(), data.size()), clean) << "bit at " << at;
        data[at] ^= 0x10;
    }
}

}  // namespace
