// The Linux stub's heap, compiled for the host under names of its own: the
// C library allocates a FILE per stream it opens and frees it at the
// close, and a long extraction must keep reusing the same few blocks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
void *Small_Heap_malloc(std::size_t n);
void Small_Heap_free(void *p);
void *Small_Heap_calloc(std::size_t count, std::size_t size);
void *Small_Heap_realloc(void *p, std::size_t n);
}

namespace {

bool aligned(const void *p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

// One test: the heap is the program's, so its steps build on each other.
TEST(Small_Heap, ReusesFreedBlocksAndNeverOverlaps)
{
    // A stream's FILE, opened and closed for every entry of a large
    // archive: the same block each time, however many entries.
    void *first = Small_Heap_malloc(1200);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(aligned(first));
    Small_Heap_free(first);
    for (int k = 0; k < 100000; ++k) {
        void *again = Small_Heap_malloc(1200);
        ASSERT_EQ(again, first) << "after " << k << " entries";
        Small_Heap_free(again);
    }

    // Blocks alive together are apart (the first takes the freed block,
    // which is large enough); a freed block too small for a request is
    // not handed out for it.
    char *a = static_cast<char *>(Small_Heap_malloc(100));
    char *b = static_cast<char *>(Small_Heap_malloc(1200));
    char *small = static_cast<char *>(Small_Heap_malloc(32));
    ASSERT_TRUE(a && b && small);
    EXPECT_EQ(a, first);
    EXPECT_TRUE(aligned(b) && aligned(small));
    std::memset(a, 'a', 100);
    std::memset(b, 'b', 1200);
    std::memset(small, 's', 32);
    EXPECT_EQ(a[99], 'a');
    EXPECT_EQ(b[0], 'b');
    EXPECT_EQ(b[1199], 'b');
    Small_Heap_free(small);
    char *c = static_cast<char *>(Small_Heap_malloc(500));
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, small);
    EXPECT_TRUE(c + 500 <= b || c >= b + 1200);
    EXPECT_TRUE(c + 500 <= a || c >= a + 100);

    // calloc clears, and refuses a size that does not fit in size_t.
    auto *zeros = static_cast<unsigned char *>(Small_Heap_calloc(10, 30));
    ASSERT_NE(zeros, nullptr);
    for (int k = 0; k < 300; ++k)
        EXPECT_EQ(zeros[k], 0);
    EXPECT_EQ(Small_Heap_calloc(SIZE_MAX / 2, 4), nullptr);

    // realloc keeps the bytes; a smaller size stays in place.
    char *grown = static_cast<char *>(Small_Heap_realloc(b, 2000));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[1199], 'b');
    EXPECT_EQ(Small_Heap_realloc(grown, 10), grown);
    Small_Heap_free(nullptr);

    // The arena is finite: past it malloc fails, as a C library's may, and
    // what was freed is there again.
    std::vector<void *> held;
    while (void *p = Small_Heap_malloc(4096))
        held.push_back(p);
    EXPECT_LT(held.size(), 16u);

    // A large block (--check's state of every entry) is mapped on its own,
    // arena full or not; it grows keeping its bytes, and one past what can
    // be mapped fails.
    auto *large = static_cast<unsigned char *>(Small_Heap_malloc(1 << 20));
    ASSERT_NE(large, nullptr);
    EXPECT_TRUE(aligned(large));
    std::memset(large, 'L', 1 << 20);
    large = static_cast<unsigned char *>(Small_Heap_realloc(large, 4 << 20));
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large[0], 'L');
    EXPECT_EQ(large[(1 << 20) - 1], 'L');
    large[(4 << 20) - 1] = 'e';
    auto *zeroed = static_cast<unsigned char *>(Small_Heap_calloc(1 << 18, 8));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(zeroed[(2 << 20) - 1], 0);
    Small_Heap_free(zeroed);
    Small_Heap_free(large);
    EXPECT_EQ(Small_Heap_malloc(SIZE_MAX - 64), nullptr);
    EXPECT_EQ(Small_Heap_malloc(4096), nullptr) << "the arena is still full";
    for (void *p : held)
        Small_Heap_free(p);
    EXPECT_NE(Small_Heap_malloc(4096), nullptr);
}

}  // namespace
