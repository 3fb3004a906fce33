// Compressed archives, made here with libzstd's compressor: the block
// source read directly (every byte, every position, on one thread and on
// several), and the walk and the stub's check over it, each hostile
// block ending as a stored archive cut at the same place ends.
#include "extractor/extractor.h"
#include "extractor/inspect.h"
#include "format/block_source.h"
#include "format/checksum.h"
#include "platform/posix/posix_world.h"
#include "streams.hpp"

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using qelpak::test::bytes;
using qelpak::test::Capture;
using qelpak::test::entry;
using qelpak::test::open_reader;

void put_dword(std::string &to, std::uint64_t value, int bytes_of = 4)
{
    for (int k = 0; k < bytes_of; ++k)
        to.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
}

dword crc(std::string_view bytes_of) { return Checksum_Update(0, bytes_of.data(), bytes_of.size()); }

std::string zstd_frame(std::string_view stored, int level = 3)
{
    std::string frame(ZSTD_compressBound(stored.size()), '\0');
    const std::size_t n = ZSTD_compress(frame.data(), frame.size(), stored.data(), stored.size(), level);
    EXPECT_FALSE(ZSTD_isError(n));
    frame.resize(n);
    return frame;
}

// A frame made in two steps, so that the compressor never learns the size
// and keeps the window it is given, and writes no content size.
std::string streamed_frame(std::string_view stored, int window_log)
{
    const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log);
    std::string frame(ZSTD_compressBound(stored.size()) + 64, '\0');
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_inBuffer in{stored.data(), stored.size(), 0};
    EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_continue)));
    ZSTD_inBuffer none{nullptr, 0, 0};
    EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &out, &none, ZSTD_e_end), 0u);
    frame.resize(out.pos);
    return frame;
}

// A frame that carries the checksum of its content.
std::string checked_frame(std::string_view stored)
{
    const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    std::string frame(ZSTD_compressBound(stored.size()), '\0');
    const std::size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), stored.data(), stored.size());
    EXPECT_FALSE(ZSTD_isError(n));
    frame.resize(n);
    return frame;
}

// A raw LZMA2 stream as create writes one: preset 9e, its dictionary the
// block's size.  `container` wraps it in .xz's instead.
std::string lzma2_frame(std::string_view stored, bool container = false)
{
    lzma_options_lzma options;
    EXPECT_EQ(lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME), false);
    options.dict_size = std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, static_cast<std::uint32_t>(stored.size()));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string frame(stored.size() * 2 + 1024, '\0');
    std::size_t size = 0;
    const auto *in = reinterpret_cast<const std::uint8_t *>(stored.data());
    auto *out = reinterpret_cast<std::uint8_t *>(frame.data());
    EXPECT_EQ(container ? lzma_stream_buffer_encode(const_cast<lzma_filter *>(filters), LZMA_CHECK_CRC32, nullptr,
                                                    in, stored.size(), out, &size, frame.size())
                        : lzma_raw_buffer_encode(filters, nullptr, in, stored.size(), out, &size, frame.size()),
              LZMA_OK);
    frame.resize(size);
    return frame;
}

// One entry of a stored archive, with its mode.
struct Stored {
    std::string name;
    std::string content;
    unsigned mode = 0644;
};

// A compressed file: the stub's image, the entry table (with the offset
// column), the block index, the lead byte and the blocks.  Each step can
// be spoiled by the case.
struct Blocked {
    std::string directory = "out";
    std::vector<Stored> entries;
    std::vector<std::string> empty_directories;
    dword largest = 0;  // 0: the largest block made
    // The stored sizes of the blocks, the last one repeated to the end.
    std::vector<std::size_t> cuts = {1u << 20};
    dword codec = QELPAK_CODEC_ZSTD;
    // Makes a block's frame from its stored bytes (and its number).
    std::function<std::string(std::string_view, std::size_t)> frame = [](std::string_view s, std::size_t) {
        return zstd_frame(s);
    };
    // Changes to the index's bytes before its checksum is taken, and to
    // the whole file at the end.
    std::function<void(std::string &)> spoil_index = [](std::string &) {};
    std::function<void(std::string &)> spoil_file = [](std::string &) {};
    bool index_checksum_right = true;

    // What `make` found out.
    std::string stream;
    std::vector<std::string> blocks;
    dword table_offset = 0;
    dword index_offset = 0;
    dword data_offset = 0;

    std::string make()
    {
        stream = directory + '\0';
        std::vector<std::uint64_t> offsets;
        for (const Stored &e : entries) {
            offsets.push_back(stream.size());
            stream += entry(e.name, e.content);
        }
        // The table: version 2, every column, the offsets required.
        std::string rows;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const Stored &e = entries[k];
            put_dword(rows, crc(e.content));
            put_dword(rows, e.mode, 2);
            const std::string record = e.name + '\0' + qelpak::test::size_field(static_cast<unsigned>(e.content.size()));
            put_dword(rows, crc(record));
            put_dword(rows, offsets[k], 8);
        }
        std::string names;
        for (const std::string &d : empty_directories)
            names += d + '\0';
        std::string table = "QELPAKTB";
        put_dword(table, QELPAK_TABLE_VERSION);
        put_dword(table, QELPAK_TABLE_HEADER_SIZE + rows.size() + names.size() + 4);
        put_dword(table, entries.size());
        put_dword(table, empty_directories.size());
        put_dword(table, QELPAK_BLOCKS_ROW_LENGTH);
        put_dword(table, QELPAK_BLOCKS_COLUMNS);
        put_dword(table, QELPAK_BLOCKS_REQUIRED);
        put_dword(table, crc(directory + '\0'));
        table += rows + names;
        put_dword(table, crc(table));

        // The blocks.
        blocks.clear();
        std::vector<std::size_t> sizes;
        for (std::size_t at = 0, k = 0; at < stream.size(); ++k) {
            const std::size_t size = std::min(cuts[std::min(k, cuts.size() - 1)], stream.size() - at);
            sizes.push_back(size);
            blocks.push_back(frame(std::string_view(stream).substr(at, size), k));
            at += size;
        }
        const dword biggest = static_cast<dword>(*std::max_element(sizes.begin(), sizes.end()));
        std::string index = "QELPAKBX";
        put_dword(index, QELPAK_INDEX_VERSION);
        put_dword(index, QELPAK_INDEX_HEADER_SIZE + blocks.size() * QELPAK_INDEX_ROW_SIZE + 4);
        put_dword(index, codec);
        put_dword(index, largest ? largest : biggest);
        put_dword(index, blocks.size());
        put_dword(index, stream.size(), 8);
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            put_dword(index, blocks[k].size());
            put_dword(index, sizes[k]);
            put_dword(index, crc(blocks[k]));
        }
        spoil_index(index);
        put_dword(index, crc(index) ^ (index_checksum_right ? 0 : 1));

        const std::string image = bytes("\x7f" "ELF\0\0\0image\0bytes\0");
        table_offset = static_cast<dword>(image.size());
        index_offset = static_cast<dword>(table_offset + table.size());
        data_offset = static_cast<dword>(index_offset + index.size());
        std::string file = image + table + index + std::string(1, '\0');
        for (const std::string &b : blocks)
            file += b;
        spoil_file(file);
        return file;
    }
};

// Threads as the host gives them, with as many processors as a case says.
struct Counted_Threads {
    Block_Threads threads = Posix_Threads;
    static inline unsigned processors = 1;

    Counted_Threads()
    {
        threads.processors = [](const Block_Threads *) { return processors; };
    }
};

// A world over a file held in memory, whose directories and files are
// recorded.
class Memory_World {
  public:
    Memory_World(std::string file, unsigned workers, std::size_t fail_after = std::string::npos)
        : file_(std::move(file)), fail_after_(fail_after)
    {
        Counted_Threads::processors = workers;
        handle_.base.threads = workers ? &threads_.threads : nullptr;
    }
    Memory_World(const Memory_World &) = delete;
    Memory_World &operator=(const Memory_World &) = delete;
    ~Memory_World()
    {
        for (auto &f : files_)
            std::free(f.data);
    }

    World *world() { return &handle_.base; }
    std::vector<std::string> directories;

    std::map<std::string, std::string> contents() const
    {
        std::map<std::string, std::string> result;
        for (const auto &f : files_)
            result[f.name] = std::string(f.data ? f.data : "", f.size);
        return result;
    }

  private:
    struct File {
        std::string name;
        char *data = nullptr;
        std::size_t size = 0;
    };
    struct Handle {
        World base;
        Memory_World *self;
    };
    static_assert(std::is_standard_layout_v<Handle>);
    static Memory_World &of(World *w) { return *reinterpret_cast<Handle *>(w)->self; }

    static Byte_Source *open_archive(World *w, const char *)
    {
        return File_Source_Open(&of(w).source_, open_reader(of(w).file_, of(w).fail_after_));
    }
    static int make_directory(World *w, const char *name)
    {
        auto &dirs = of(w).directories;
        if (std::find(dirs.begin(), dirs.end(), name) != dirs.end())
            return 1;
        dirs.push_back(name);
        return 0;
    }
    static FILE *create_file(World *w, const char *name)
    {
        File &f = of(w).files_.emplace_back();
        f.name = name;
        return open_memstream(&f.data, &f.size);
    }

    std::string file_;
    std::size_t fail_after_;
    File_Source source_{};
    Counted_Threads threads_;
    std::deque<File> files_;
    Handle handle_{{.open_archive = open_archive,
                    .make_directory = make_directory,
                    .create_file = create_file,
                    .copy_data = nullptr,
                    .name_rules = 0,
                    .output_closed = 0,
                    .close_file = nullptr,
                    .make_link = nullptr,
                    .make_hard_link = nullptr,
                    .set_directory_time = nullptr,
                    .free_space = nullptr,
                    .update = 0,
                    .enter_target = nullptr,
                    .run_setup = nullptr,
                    .reason = nullptr,
                    .threads = nullptr},
                   this};
};

// The workers a case is run with: on the caller's thread, and on several.
const unsigned worker_counts[] = {0, 1, 2, 4, 8};

// ---- The source itself -----------------------------------------------------

struct Opened {
    File_Source file{};
    Block_Source blocks{};
    Byte_Source *stream = nullptr;
    Counted_Threads threads;

    Opened(Blocked &b, const std::string &bytes_of, unsigned workers)
    {
        Counted_Threads::processors = workers;
        Byte_Source *under = File_Source_Open(&file, open_reader(bytes_of));
        stream = Block_Source_Open(&blocks, under, b.index_offset, b.data_offset, workers ? &threads.threads : nullptr,
                                   workers);
        if (!stream)
            Source_Close(under);
    }
    ~Opened()
    {
        if (stream)
            Source_Close(stream);
    }
    std::string read(std::size_t n)
    {
        std::string got(n, '\0');
        got.resize(Source_Read(stream, got.data(), n));
        return got;
    }
};

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string s(n, '\0');
    // Runs of a few letters, so that they compress.
    for (std::size_t k = 0; k < n; ++k)
        s[k] = static_cast<char>('a' + random() % 4);
    return s;
}

TEST(BlockSource, ReadsTheStoredStreamWholeOnAnyNumberOfThreads)
{
    for (const std::vector<std::size_t> &cuts :
         {std::vector<std::size_t>{1u << 20}, std::vector<std::size_t>{1}, std::vector<std::size_t>{7, 1, 300, 4096}}) {
        Blocked b;
        b.entries = {{"out\\a", random_bytes(5000, 1)}, {"out\\b", ""}, {"out\\c", random_bytes(20000, 2)}};
        b.cuts = cuts;
        const std::string file = b.make();
        for (unsigned workers : worker_counts) {
            SCOPED_TRACE("cut at " + std::to_string(cuts[0]) + ", workers " + std::to_string(workers));
            Opened o(b, file, workers);
            ASSERT_NE(o.stream, nullptr) << Block_Fault_Text(o.blocks.fault);
            EXPECT_EQ(o.blocks.index.count, b.blocks.size());
            // A byte at a time and in pieces.
            std::string got;
            for (int k = 0; k < 100; ++k)
                got.push_back(static_cast<char>(Source_Get(o.stream)));
            got += o.read(b.stream.size());
            EXPECT_EQ(got, b.stream);
            EXPECT_EQ(Source_Get(o.stream), -1);
            EXPECT_EQ(Source_Tell(o.stream), static_cast<File_Offset>(b.stream.size()));
            EXPECT_EQ(Source_Failed(o.stream), 0);
            EXPECT_EQ(o.blocks.fault, BLOCK_OK);
            EXPECT_EQ(Source_Length(o.stream), static_cast<File_Offset>(b.stream.size()));
        }
    }
}

TEST(BlockSource, PositionsAnywhereBackAndForth)
{
    Blocked b;
    b.entries = {{"out\\data", random_bytes(100000, 3)}};
    b.cuts = {1000, 3, 9000};
    const std::string file = b.make();
    for (unsigned workers : worker_counts) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        Opened o(b, file, workers);
        ASSERT_NE(o.stream, nullptr);
        std::mt19937 random(workers);
        for (int k = 0; k < 300; ++k) {
            const std::size_t at = random() % (b.stream.size() + 10);
            const std::size_t n = random() % 5000;
            ASSERT_EQ(Source_Position(o.stream, static_cast<File_Offset>(at)), 0);
            ASSERT_EQ(Source_Tell(o.stream), static_cast<File_Offset>(at));
            const std::string want = at < b.stream.size() ? b.stream.substr(at, n) : "";
            ASSERT_EQ(o.read(n), want) << "at " << at;
            ASSERT_EQ(Source_Tell(o.stream), static_cast<File_Offset>(at + want.size()));
        }
    }
}

// ---- Through the walk --------------------------------------------------------

const std::string banner = "QELPAK file extraction utility\nCopyright (c) 2026 the QELPAK developers\n";

struct Outcome {
    int failure;
    std::string out;
    std::string reasons;
    std::vector<std::string> directories;
    std::map<std::string, std::string> files;
};

Outcome extract(Blocked &b, unsigned workers, bool with_blocks_slot = true, bool with_table = true,
                std::size_t fail_after = std::string::npos)
{
    const std::string file = b.make();
    Memory_World world(file, workers, fail_after);
    Capture out;
    Capture reasons;
    ::Walk walk{};
    walk.world = world.world();
    walk.path = "setup.sfx";
    walk.out = out.file();
    walk.reports.reasons = reasons.file();
    walk.reports.program = "setup";
    const int failure =
        Run_Extraction(&walk, b.data_offset, with_table ? b.table_offset : QELPAK_UNPATCHED_OFFSET,
                       with_blocks_slot ? b.index_offset : QELPAK_UNPATCHED_OFFSET);
    std::string text = out.text();
    EXPECT_EQ(text.substr(0, banner.size()), banner);
    return {failure, text.substr(std::min(banner.size(), text.size())), reasons.text(), world.directories,
            world.contents()};
}

const std::string two = random_bytes(3000, 4);

Blocked three_files()
{
    Blocked b;
    b.entries = {{"out\\one", "first file"}, {"out\\sub\\two", two}, {"out\\three", "3"}};
    b.empty_directories = {"out\\empty"};
    return b;
}

const std::string all_made = "Creating directory: out\nExtracting: out\\one\nCreating directory: out\\sub\n"
                             "Extracting: out\\sub\\two\nExtracting: out\\three\nCreating directory: out\\empty\n"
                             "Done\n";

// LZMA2's blocks under the same walk: cut anywhere, on any number of
// threads, every block one raw stream.
TEST(BlockWalk, ExtractsLzma2BlocksAsZstdBlocks)
{
    for (const std::vector<std::size_t> &c : std::vector<std::vector<std::size_t>>{{1u << 20}, {1}, {17, 5}, {25, 1000}})
        for (unsigned workers : worker_counts) {
            SCOPED_TRACE("cut at " + std::to_string(c[0]) + ", workers " + std::to_string(workers));
            Blocked b = three_files();
            b.cuts = c;
            b.codec = QELPAK_CODEC_LZMA2;
            b.frame = [](std::string_view s, std::size_t) { return lzma2_frame(s); };
            const Outcome run = extract(b, workers);
            EXPECT_EQ(run.failure, FAILURE_NONE);
            EXPECT_EQ(run.out, all_made);
            EXPECT_EQ(run.reasons, "");
            EXPECT_EQ(run.files, (std::map<std::string, std::string>{
                                     {"out\\one", "first file"}, {"out\\sub\\two", two}, {"out\\three", "3"}}));
        }
}

TEST(BlockWalk, ExtractsWhateverTheBlocksCutOnAnyNumberOfThreads)
{
    // Blocks of one byte cut every name, size field and content; the
    // others cut inside the directory record, a name, a size field and a
    // content.
    const std::vector<std::vector<std::size_t>> cuts = {{1u << 20}, {1}, {2}, {6, 3, 2}, {17, 5}, {25, 1000}};
    for (const auto &c : cuts) {
        for (unsigned workers : worker_counts) {
            SCOPED_TRACE("cut at " + std::to_string(c[0]) + ", workers " + std::to_string(workers));
            Blocked b = three_files();
            b.cuts = c;
            const Outcome run = extract(b, workers);
            EXPECT_EQ(run.failure, FAILURE_NONE);
            EXPECT_EQ(run.out, all_made);
            EXPECT_EQ(run.reasons, "");
            EXPECT_EQ(run.files, (std::map<std::string, std::string>{
                                     {"out\\one", "first file"}, {"out\\sub\\two", two}, {"out\\three", "3"}}));
            EXPECT_EQ(run.directories, (std::vector<std::string>{"out", "out\\sub", "out\\empty"}));
        }
    }
}

std::string zlib_stream(std::string_view stored)
{
    uLongf size = compressBound(static_cast<uLong>(stored.size()));
    std::string stream(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(stream.data()), &size,
                        reinterpret_cast<const Bytef *>(stored.data()), static_cast<uLong>(stored.size()), 6),
              Z_OK);
    stream.resize(size);
    return stream;
}

TEST(BlockWalk, DecodesDeflateBlocksToo)
{
    for (unsigned workers : {0u, 4u}) {
        Blocked b = three_files();
        b.cuts = {1000, 7};
        b.codec = QELPAK_CODEC_DEFLATE;
        b.frame = [](std::string_view s, std::size_t) { return zlib_stream(s); };
        const Outcome run = extract(b, workers);
        EXPECT_EQ(run.failure, FAILURE_NONE) << run.reasons;
        EXPECT_EQ(run.out, all_made);
        EXPECT_EQ(run.files.at("out\\sub\\two"), two);
    }
}

// Where the stream lies in the blocks of three_files() cut at 1000 bytes:
// block 1 the directory record, "out\one", its content and the start of
// two's content; block 3 the end of two, and "out\three".
struct Hostile {
    const char *label;
    std::function<void(Blocked &)> spoil;
    int failure;
    std::string out;     // after the banner
    std::string reason;  // the line on the reasons' stream, "" for none
    std::map<std::string, std::string> files;
};

void PrintTo(const Hostile &c, std::ostream *os) { *os << c.label; }

class Block_Faults : public testing::TestWithParam<Hostile> {};

TEST_P(Block_Faults, EndAsTheStoredLayoutsNearestFailure)
{
    const Hostile &c = GetParam();
    for (unsigned workers : {0u, 3u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        Blocked b = three_files();
        b.cuts = {1000};
        c.spoil(b);
        const Outcome run = extract(b, workers);
        EXPECT_EQ(run.failure, c.failure);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.reasons, c.reason.empty() ? "" : "setup: setup.sfx: " + c.reason + "\n");
        EXPECT_EQ(run.files, c.files);
    }
}

// A byte of the index changed, its checksum taken again: the check at
// the spoiled field, not the checksum, refuses it.
std::function<void(Blocked &)> index_field(std::size_t at, std::uint64_t value, int width = 4)
{
    return [=](Blocked &b) {
        b.spoil_index = [=](std::string &index) {
            std::string field;
            put_dword(field, value, width);
            index.replace(at, static_cast<std::size_t>(width), field);
        };
    };
}

std::size_t row_at(std::size_t block, std::size_t column) { return QELPAK_INDEX_HEADER_SIZE + 12 * block + column; }

// Block 2 (of the three) made by `make`, its index row as it comes out.
std::function<void(Blocked &)> second_block(std::function<std::string(std::string_view)> make)
{
    return [=](Blocked &b) {
        b.frame = [=](std::string_view s, std::size_t k) { return k == 1 ? make(s) : zstd_frame(s); };
    };
}

// The same, of LZMA2 blocks: the others as create makes them.
std::function<void(Blocked &)> second_lzma2_block(std::function<std::string(std::string_view)> make)
{
    return [=](Blocked &b) {
        b.codec = QELPAK_CODEC_LZMA2;
        b.frame = [=](std::string_view s, std::size_t k) { return k == 1 ? make(s) : lzma2_frame(s); };
    };
}

const std::string damaged_table = "Error damaged entry table\n";
const std::string index_damaged = "the block index is damaged";
// Block 2 holds the middle of two's content: one is whole, two is cut
// where the block begins.
const std::string two_cut = "Creating directory: out\nExtracting: out\\one\nCreating directory: out\\sub\n"
                            "Extracting: out\\sub\\two\nError decoding stored file\nDone\n";
const auto two_as_cut = [] {
    const std::size_t two_starts = 4 + 8 + 4 + 10 + 12 + 4;  // directory record, one's record, two's name and size
    return std::map<std::string, std::string>{{"out\\one", "first file"}, {"out\\sub\\two", two.substr(0, 1000 - two_starts)}};
};
const std::string block_2 = "block 2 of 4 is damaged: ";

const std::string legacy_frame = bytes("\x27\xB5\x2F\xFD");  // zstd v0.7's magic

std::vector<Hostile> hostile_cases()
{
    return {
        {"index_checksum", [](Blocked &b) { b.index_checksum_right = false; }, FAILURE_DAMAGED_TABLE, damaged_table,
         index_damaged, {}},
        {"index_magic", index_field(0, 0x4242424242424242ull, 8), FAILURE_DAMAGED_TABLE, damaged_table, index_damaged, {}},
        {"index_version", index_field(QELPAK_INDEX_VERSION_AT, 2), FAILURE_DAMAGED_TABLE, damaged_table, index_damaged, {}},
        {"index_length", index_field(QELPAK_INDEX_LENGTH_AT, 36 + 12 * 4 + 8), FAILURE_DAMAGED_TABLE, damaged_table,
         index_damaged, {}},
        {"no_blocks", index_field(QELPAK_INDEX_COUNT_AT, 0), FAILURE_DAMAGED_TABLE, damaged_table, index_damaged, {}},
        {"more_blocks_than_rows", index_field(QELPAK_INDEX_COUNT_AT, 5), FAILURE_DAMAGED_TABLE, damaged_table,
         index_damaged, {}},
        {"largest_zero", index_field(QELPAK_INDEX_LARGEST_AT, 0), FAILURE_DAMAGED_TABLE, damaged_table, index_damaged, {}},
        {"largest_past_the_limit", index_field(QELPAK_INDEX_LARGEST_AT, QELPAK_BLOCK_MAX + 1), FAILURE_DAMAGED_TABLE,
         damaged_table, index_damaged, {}},
        {"a_block_above_largest", index_field(QELPAK_INDEX_LARGEST_AT, 999), FAILURE_DAMAGED_TABLE, damaged_table,
         index_damaged, {}},
        {"stored_length_not_the_sum", index_field(QELPAK_INDEX_STORED_AT, 3000 + 46 - 1, 8), FAILURE_DAMAGED_TABLE,
         damaged_table, index_damaged, {}},
        {"a_stored_size_of_zero", index_field(row_at(1, 4), 0), FAILURE_DAMAGED_TABLE, damaged_table, index_damaged, {}},
        {"a_compressed_size_of_zero", index_field(row_at(1, 0), 0), FAILURE_DAMAGED_TABLE, damaged_table, index_damaged,
         {}},
        {"bytes_behind_the_blocks", [](Blocked &b) { b.spoil_file = [](std::string &f) { f += "x"; }; },
         FAILURE_DAMAGED_TABLE, damaged_table, index_damaged, {}},
        {"unknown_codec", index_field(QELPAK_INDEX_CODEC_AT, 7), FAILURE_DAMAGED_TABLE, damaged_table,
         "the blocks are compressed with a codec this build does not decode", {}},
        {"no_lead_byte",
         [](Blocked &b) { b.spoil_file = [&b](std::string &f) { f[b.data_offset] = 'x'; }; }, FAILURE_DAMAGED_TABLE,
         damaged_table, "the archive does not begin with the zero byte that leads its blocks", {}},

        // Damaged blocks: the stream ends where block 2 begins.
        {"a_flipped_byte",
         [](Blocked &b) {
             b.spoil_file = [&b](std::string &f) { f[b.data_offset + 1 + b.blocks[0].size() + 5] ^= 0x20; };
         },
         FAILURE_DECODING, two_cut, block_2 + "its checksum does not match the index", two_as_cut()},
        {"a_legacy_frame", second_block([](std::string_view s) { return legacy_frame + zstd_frame(s).substr(4); }),
         FAILURE_DECODING, two_cut, block_2 + "it is not a frame of its codec", two_as_cut()},
        {"a_skippable_frame_first",
         second_block([](std::string_view s) { return bytes("\x50\x2A\x4D\x18\0\0\0\0") + zstd_frame(s); }),
         FAILURE_DECODING, two_cut, block_2 + "it is not a frame of its codec", two_as_cut()},
        {"two_frames", second_block([](std::string_view s) {
             return zstd_frame(s.substr(0, 10)) + zstd_frame(s.substr(10));
         }),
         FAILURE_DECODING, two_cut, block_2 + "it is not exactly one frame", two_as_cut()},
        {"a_skippable_frame_behind",
         second_block([](std::string_view s) { return zstd_frame(s) + bytes("\x50\x2A\x4D\x18\0\0\0\0"); }),
         FAILURE_DECODING, two_cut, block_2 + "it is not exactly one frame", two_as_cut()},
        {"a_byte_more_said_by_the_header",
         second_block([](std::string_view s) { return zstd_frame(std::string(s) + "x"); }), FAILURE_DECODING, two_cut,
         block_2 + "it does not decode to the size the index gives it", two_as_cut()},
        {"a_byte_less_said_by_the_header", second_block([](std::string_view s) { return zstd_frame(s.substr(1)); }),
         FAILURE_DECODING, two_cut, block_2 + "it does not decode to the size the index gives it", two_as_cut()},
        {"a_byte_more_without_a_size",
         second_block([](std::string_view s) { return streamed_frame(std::string(s) + "x", 10); }), FAILURE_DECODING,
         two_cut, block_2 + "it does not decode to the size the index gives it", two_as_cut()},
        {"a_byte_less_without_a_size", second_block([](std::string_view s) { return streamed_frame(s.substr(1), 10); }),
         FAILURE_DECODING, two_cut, block_2 + "it does not decode to the size the index gives it", two_as_cut()},
        {"a_window_larger_than_the_blocks", second_block([](std::string_view s) { return streamed_frame(s, 20); }),
         FAILURE_DECODING, two_cut, block_2 + "its frame needs a window larger than the blocks", two_as_cut()},
        {"a_frame_whose_own_checksum_fails",
         second_block([](std::string_view s) {
             std::string f = checked_frame(s);
             f.back() ^= 0x55;
             return f;
         }),
         FAILURE_DECODING, two_cut, block_2 + "its frame is corrupt", two_as_cut()},
        {"the_file_cut_inside_block_2",
         [](Blocked &b) {
             b.spoil_file = [&b](std::string &f) { f.resize(b.data_offset + 1 + b.blocks[0].size() + 3); };
         },
         FAILURE_DECODING, two_cut, block_2 + "the file ends inside it", two_as_cut()},
        // LZMA2 blocks, each one raw stream that ends in its end marker
        // and decodes to exactly its row's size.
        {"lzma2_a_byte_more", second_lzma2_block([](std::string_view s) { return lzma2_frame(std::string(s) + "x"); }),
         FAILURE_DECODING, two_cut, block_2 + "it does not decode to the size the index gives it", two_as_cut()},
        {"lzma2_a_byte_less", second_lzma2_block([](std::string_view s) { return lzma2_frame(s.substr(1)); }),
         FAILURE_DECODING, two_cut, block_2 + "it does not decode to the size the index gives it", two_as_cut()},
        {"lzma2_no_end_marker",
         second_lzma2_block([](std::string_view s) {
             std::string f = lzma2_frame(s);
             f.pop_back();  // the 0x00 that ends the stream
             return f;
         }),
         FAILURE_DECODING, two_cut, block_2 + "its frame is corrupt", two_as_cut()},
        {"lzma2_bytes_after_the_end_marker",
         second_lzma2_block([](std::string_view s) { return lzma2_frame(s) + bytes("\0"); }), FAILURE_DECODING,
         two_cut, block_2 + "it is not exactly one frame", two_as_cut()},
        {"lzma2_two_streams", second_lzma2_block([](std::string_view s) {
             return lzma2_frame(s.substr(0, 10)) + lzma2_frame(s.substr(10));
         }),
         FAILURE_DECODING, two_cut, block_2 + "it is not exactly one frame", two_as_cut()},
        {"lzma2_in_an_xz_container", second_lzma2_block([](std::string_view s) { return lzma2_frame(s, true); }),
         FAILURE_DECODING, two_cut, block_2 + "its frame is corrupt", two_as_cut()},
        {"lzma2_a_zstd_frame", second_lzma2_block([](std::string_view s) { return zstd_frame(s); }), FAILURE_DECODING,
         two_cut, block_2 + "its frame is corrupt", two_as_cut()},
        {"lzma2_the_file_cut_inside_block_2",
         [](Blocked &b) {
             second_lzma2_block([](std::string_view s) { return lzma2_frame(s); })(b);
             b.spoil_file = [&b](std::string &f) { f.resize(b.data_offset + 1 + b.blocks[0].size() + 3); };
         },
         FAILURE_DECODING, two_cut, block_2 + "the file ends inside it", two_as_cut()},
        // The last block holds the end of two and out\three whole: a name
        // cut short by the block's damage.
        {"the_file_cut_inside_the_last_block",
         [](Blocked &b) { b.spoil_file = [](std::string &f) { f.pop_back(); }; }, FAILURE_DECODING,
         "Creating directory: out\nExtracting: out\\one\nCreating directory: out\\sub\nExtracting: out\\sub\\two\n"
         "Error decoding stored file\nDone\n",
         "block 4 of 4 is damaged: the file ends inside it",
         {{"out\\one", "first file"}, {"out\\sub\\two", two.substr(0, 3000 - 42)}}},
        {"block_1_damaged",
         [](Blocked &b) { b.spoil_file = [&b](std::string &f) { f[b.data_offset + 6] ^= 1; }; },
         FAILURE_NO_DIRECTORY_NAME, "Error reading directory name from archive\n",
         "block 1 of 4 is damaged: its checksum does not match the index", {}},
        // A name cut by a damaged block, as a name cut by the file's end.
        {"a_name_cut",
         [](Blocked &b) {
             b.cuts = {5, 3};
             b.spoil_file = [&b](std::string &f) { f[b.data_offset + 1 + b.blocks[0].size() + 4] ^= 1; };
         },
         FAILURE_END_OF_FILE, "Creating directory: out\nUnexpected end of file encountered\nDone\n",
         "block 2 of 1019 is damaged: its checksum does not match the index", {}},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, Block_Faults, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<Hostile> &param) { return std::string(param.param.label); });

TEST(BlockWalk, AFailedReadIsToldWhereTheReaderMeetsIt)
{
    // Block 3 cannot be read: on several threads it is read ahead, and
    // the entry table's rows are read after it, as on one.
    for (unsigned workers : {0u, 3u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        Blocked b = three_files();
        b.cuts = {1000};
        b.make();
        const std::size_t block_3 = b.data_offset + 1 + b.blocks[0].size() + b.blocks[1].size();
        const Outcome run = extract(b, workers, true, true, block_3 + 2);
        EXPECT_EQ(run.failure, FAILURE_READING_ARCHIVE);
        EXPECT_EQ(run.out, "Creating directory: out\nExtracting: out\\one\nCreating directory: out\\sub\n"
                           "Extracting: out\\sub\\two\nError reading archive\nDone\n");
        EXPECT_EQ(run.files.at("out\\sub\\two"), two.substr(0, 2000 - 42));
    }
}

TEST(BlockWalk, WantsTheTableTheOffsetsAreIn)
{
    Blocked b = three_files();
    const Outcome run = extract(b, 0, true, false);
    EXPECT_EQ(run.failure, FAILURE_DAMAGED_TABLE);
    EXPECT_EQ(run.out, damaged_table);
    EXPECT_TRUE(run.files.empty());
}

TEST(BlockWalk, AnEntryNotWhereItsRowSaysIsDamaged)
{
    // The rows' offsets shifted by one: the record checksums still hold.
    Blocked b = three_files();
    const std::string file = b.make();
    std::string shifted = file;
    const std::size_t first_offset = b.table_offset + QELPAK_TABLE_HEADER_SIZE + 10;
    shifted[first_offset] = static_cast<char>(shifted[first_offset] + 1);
    // The table's checksum taken again.
    const std::size_t table_length = b.index_offset - b.table_offset;
    std::string table = shifted.substr(b.table_offset, table_length - 4);
    std::string sum;
    put_dword(sum, crc(table));
    shifted.replace(b.table_offset + table_length - 4, 4, sum);
    Blocked same = three_files();
    same.spoil_file = [&](std::string &f) { f = shifted; };
    const Outcome run = extract(same, 0);
    EXPECT_EQ(run.failure, FAILURE_DAMAGED_ENTRY);
    EXPECT_EQ(run.out, "Creating directory: out\nExtracting: out\\one\n"
                       "Error entry does not match entry table: out\\one\nDone\n");
    EXPECT_TRUE(run.files.empty());
}

// ---- The stub's --check and --list -------------------------------------------

struct Checked {
    int status;
    std::string out;
    std::string errors;
};

Checked inspect(Blocked &b, bool check)
{
    const std::string file = b.make();
    Memory_World world(file, 2);
    Capture out;
    Capture errors;
    ::Walk walk{};
    walk.world = world.world();
    walk.path = "setup.sfx";
    walk.reports.program = "setup";
    const Stub_Inspection ins{b.data_offset, b.table_offset, b.index_offset, 0, out.file(), errors.file()};
    const int status = check ? Run_Check(&walk, &ins) : Run_Listing(&walk, &ins);
    return {status, out.text(), errors.text()};
}

TEST(BlockInspection, ChecksAndListsTheStoredStream)
{
    Blocked b = three_files();
    b.cuts = {7};
    const Checked checked = inspect(b, true);
    EXPECT_EQ(checked.status, 0) << checked.errors;
    EXPECT_EQ(checked.out, "OK: 3 files, 3011 bytes, 1 empty directory, every content matches its checksum\n");
    const Checked listed = inspect(b, false);
    EXPECT_EQ(listed.status, 0) << listed.errors;
    EXPECT_EQ(listed.out, "out\n-rw-r--r--          10  out\\one\n-rw-r--r--        3000  out\\sub\\two\n"
                          "-rw-r--r--           1  out\\three\nd?????????              out\\empty\n"
                          "3 files, 3011 bytes, 1 empty directory\n");
}

TEST(BlockInspection, TellsWhatADamagedBlockCut)
{
    Blocked b = three_files();
    b.cuts = {1000};
    b.spoil_file = [&b](std::string &f) { f[b.data_offset + 1 + b.blocks[0].size() + 5] ^= 0x20; };
    const Checked checked = inspect(b, true);
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.errors, "setup: entry 2 'out\\sub\\two': the file cannot be read\n"
                              "setup: block 2 of 4 is damaged: its checksum does not match the index\n");

    Blocked index = three_files();
    index.index_checksum_right = false;
    const Checked refused = inspect(index, true);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.errors, "setup: the block index is damaged\n");
}

TEST(BlockSlots, StayWithinTheMemoryBudget)
{
    EXPECT_EQ(Block_Slots(QELPAK_CODEC_ZSTD, 8u << 20, 0), 1u);
    EXPECT_EQ(Block_Slots(QELPAK_CODEC_ZSTD, 8u << 20, 1), 1u);
    EXPECT_EQ(Block_Slots(QELPAK_CODEC_ZSTD, 8u << 20, 2), 3u);
    // Three of the default level's 16 MiB blocks within the small budget.
    EXPECT_EQ(Block_Slots(QELPAK_CODEC_ZSTD, 16u << 20, 64), 3u);
    // LZMA2's dictionary is a third buffer a slot: two of 32 MiB, not three.
    EXPECT_EQ(Block_Slots(QELPAK_CODEC_ZSTD, 32u << 20, 64), 3u);
    EXPECT_EQ(Block_Slots(QELPAK_CODEC_LZMA2, 32u << 20, 64), 2u);
    for (const dword codec : {QELPAK_CODEC_ZSTD, QELPAK_CODEC_DEFLATE, QELPAK_CODEC_LZMA2})
        for (const dword largest : {1u << 16, 1u << 20, 8u << 20, 16u << 20, 32u << 20, 64u << 20}) {
            const unsigned slots = Block_Slots(codec, largest, 64);
            const unsigned long long dictionary = codec == QELPAK_CODEC_LZMA2 ? largest : 0;
            const unsigned long long bytes_of =
                slots * (largest + QELPAK_BLOCK_COMPRESSED_MAX(1ull * largest) + dictionary);
            EXPECT_LE(bytes_of, largest <= (16u << 20) ? 100ull << 20 : 224ull << 20) << codec << " " << largest;
            EXPECT_GE(slots, 1u);
            EXPECT_LE(slots, QELPAK_BLOCKS_IN_FLIGHT);
        }
}

}  // namespace
