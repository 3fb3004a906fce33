// LZMA2 files as `qelpak create --compression=best` makes them, run
// through the stub that decodes LZMA2 (this host's, or another
// processor's under qemu-user): the folder comes back with the stored
// run's messages; a damaged or cut block ends the run as the stored
// layout's damage does, nothing written past it; and the stubs that do
// not decode LZMA2, the store-only one and the one that decodes zstd,
// refuse the file before they make anything.
#include "format/archive.hpp"
#include "format/checksum.h"
#include "format/sfx_file.hpp"
#include "format/stub_identity.hpp"
#include "loaders.hpp"
#include "support.hpp"
#include "systems.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <functional>
#include <sstream>

namespace qelpak::e2e {
namespace {

// "arm64-lzma2" -> "arm64"; "linux-lzma2" -> "linux".
std::string processor()
{
    const std::string system = QELPAK_E2E_SYSTEM;
    return system.substr(0, system.rfind("-lzma2"));
}

std::string target() { return processor() == "linux" ? "linux" : "linux-" + processor(); }

const Loader &lzma2_loader() { return loader(QELPAK_E2E_SYSTEM); }

std::uint64_t field(const std::string &bytes, std::uint64_t at, std::size_t width = 4)
{
    return format::read_little_endian(bytes, at, width);
}

void put(std::string &to, std::uint64_t value, int width = 4)
{
    for (int k = 0; k < width; ++k)
        to.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
}

std::uint32_t crc(std::string_view bytes) { return Checksum_Update(0, bytes.data(), bytes.size()); }

// A raw LZMA2 stream of `stored`, as create makes a block.
std::string lzma2_block(std::string_view stored)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, static_cast<std::uint32_t>(stored.size()));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string frame(stored.size() + stored.size() / 16 + 1024, '\0');
    std::size_t size = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t *>(stored.data()),
                                     stored.size(), reinterpret_cast<std::uint8_t *>(frame.data()), &size,
                                     frame.size()),
              LZMA_OK);
    frame.resize(size);
    return frame;
}

// A compressed file taken apart: the stub's image, the entry table, the
// index's codec and the stored stream its blocks decode to.
struct Parts {
    std::string image;
    std::string table;  // and the directory section behind it
    std::uint32_t codec = 0;
    std::string stream;
};

Parts take_apart(const std::string &file)
{
    std::istringstream in(file);
    const format::SfxFile sfx = format::locate_archive(in, "'app.run'");
    Parts parts;
    parts.image = file.substr(0, sfx.table_offset);
    const std::uint64_t index = field(file, sfx.marker_offset + QELPAK_EXTENSION_AT + QELPAK_EXTENSION_BLOCKS_AT);
    EXPECT_NE(index, QELPAK_UNPATCHED_OFFSET) << "create stored the folder";
    if (index == QELPAK_UNPATCHED_OFFSET)
        return parts;
    parts.table = file.substr(sfx.table_offset, index - sfx.table_offset);  // the directory section with it
    parts.codec = static_cast<std::uint32_t>(field(file, index + QELPAK_INDEX_CODEC_AT));
    lzma_options_lzma options{};
    options.dict_size = static_cast<std::uint32_t>(field(file, index + QELPAK_INDEX_LARGEST_AT));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint64_t at = sfx.data_offset + 1;
    for (std::uint64_t b = 0; b < field(file, index + QELPAK_INDEX_COUNT_AT); ++b) {
        const std::uint64_t row = index + QELPAK_INDEX_HEADER_SIZE + QELPAK_INDEX_ROW_SIZE * b;
        const std::uint64_t compressed = field(file, row), stored = field(file, row + 4);
        std::string out(stored, '\0');
        std::size_t in_at = 0, out_at = 0;
        EXPECT_EQ(lzma_raw_buffer_decode(filters, nullptr, reinterpret_cast<const std::uint8_t *>(file.data() + at),
                                         &in_at, compressed, reinterpret_cast<std::uint8_t *>(out.data()), &out_at,
                                         stored),
                  LZMA_OK);
        parts.stream += out;
        at += compressed;
    }
    return parts;
}

// The file again, its stream in LZMA2 blocks of `largest` stored bytes
// made by `frame` (block number and stored bytes), behind `image` (any
// stub of the system; its slots patched as create patches them).
std::string put_together(const std::string &image, const Parts &parts, std::size_t largest,
                         const std::function<std::string(std::size_t, std::string_view)> &frame)
{
    std::vector<std::string> blocks;
    std::string rows;
    for (std::size_t at = 0; at < parts.stream.size(); at += largest) {
        const std::string_view stored = std::string_view(parts.stream).substr(at, largest);
        blocks.push_back(frame(blocks.size(), stored));
        put(rows, blocks.back().size());
        put(rows, stored.size());
        put(rows, crc(blocks.back()));
    }
    std::string index(QELPAK_INDEX_MAGIC_SIZE, '\0');
    const char magic[] = {QELPAK_INDEX_MAGIC_BYTES};
    std::copy(std::begin(magic), std::end(magic), index.begin());
    put(index, QELPAK_INDEX_VERSION);
    put(index, QELPAK_INDEX_HEADER_SIZE + rows.size() + 4);
    put(index, QELPAK_CODEC_LZMA2);
    put(index, std::min(largest, parts.stream.size()));
    put(index, blocks.size());
    put(index, parts.stream.size(), 8);
    index += rows;
    put(index, crc(index));

    std::string made = image;
    const std::size_t marker = format::data_offset_field(made);
    std::span<char> stub(made.data(), made.size());
    format::patch_extension_slot(stub, marker, QELPAK_EXTENSION_TABLE_AT, static_cast<std::uint32_t>(image.size()));
    format::patch_extension_slot(stub, marker, QELPAK_EXTENSION_BLOCKS_AT,
                                 static_cast<std::uint32_t>(image.size() + parts.table.size()));
    format::patch_data_offset(stub, static_cast<std::uint32_t>(image.size() + parts.table.size() + index.size()));
    made += parts.table + index + std::string(1, QELPAK_BLOCKS_LEAD);
    for (const std::string &block : blocks)
        made += block;
    return made;
}

// The payload of systems.hpp made into root/app.run at the strongest
// setting.  (What verify says of compressed files is the readers' test.)
class Lzma2File : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (const std::string why = unavailable(lzma2_loader()); !why.empty())
            GTEST_SKIP() << why;
        make_payload(root.path());
        const Outcome made =
            qelpak({"create", "--target", target(), "--compression=best", "app.run", "App"}, root.path());
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // Runs `bytes` as app.run in a fresh `work`.
    Outcome run_file(const Loader &stub, const std::string &bytes)
    {
        fs::remove_all(work);
        fs::create_directory(work);
        write_bytes(work / "app.run", bytes, fs::perms(0755));
        const Outcome run = run_program(stub, {work, "app.run"});
        EXPECT_TRUE(run.exited && !run.timed_out) << describe(run);
        fs::remove(work / "app.run");
        return run;
    }

    TempDir root;
    const fs::path work = root / "work";
};

// The file starts with the LZMA2 stub, which extracts it whole, on its
// worker threads, as the stored file's run does; and its several blocks
// as well.
TEST_F(Lzma2File, ExtractsTheFolderAsTheStoredRunDoes)
{
    const std::string made = read_bytes(root / "app.run");
    const std::string image = read_bytes(lzma2_loader().stub);
    ASSERT_GT(made.size(), image.size());
    EXPECT_EQ(format::masked_image(made.substr(0, image.size())), format::masked_image(image));
    const Parts parts = take_apart(made);
    EXPECT_EQ(parts.codec, QELPAK_CODEC_LZMA2);
    EXPECT_LT(made.size(), parts.image.size() + parts.stream.size()) << "no smaller than stored";

    const std::string blocked =
        put_together(parts.image, parts, 40000, [](std::size_t, std::string_view s) { return lzma2_block(s); });
    for (const std::string *file : {&made, &blocked}) {
        SCOPED_TRACE(file == &made ? "as made" : "in blocks of 40000 bytes");
        const Outcome run = run_file(lzma2_loader(), *file);
        EXPECT_EQ(run.status, 0) << run.err;
        std::string why;
        const auto messages = after_banner(run.out, why);
        ASSERT_TRUE(messages) << why;
        EXPECT_EQ(*messages, expected_messages);
        EXPECT_EQ(run.err, "");
        expect_same_folder(work / "App", root / "App", true);
    }
}

// Block 3 of 40000-byte blocks begins inside data/big.bin: what lies
// before it is written, big.bin cut where the block begins, nothing after
// it made; the reason names the block.
TEST_F(Lzma2File, ADamagedOrCutBlockEndsTheRunAsTheStoredLayoutsDamage)
{
    const Parts parts = take_apart(read_bytes(root / "app.run"));
    ASSERT_EQ(parts.codec, QELPAK_CODEC_LZMA2);
    constexpr std::size_t largest = 40000;
    const auto third = [](std::function<std::string(std::string_view)> spoil) {
        return [=](std::size_t b, std::string_view s) { return b == 2 ? spoil(s) : lzma2_block(s); };
    };
    const std::string whole =
        put_together(parts.image, parts, largest, [](std::size_t, std::string_view s) { return lzma2_block(s); });
    struct Damage {
        const char *label;
        std::string file;
        std::string reason;
    };
    const std::size_t blocks = (parts.stream.size() + largest - 1) / largest;
    const std::string of = " of " + std::to_string(blocks) + " is damaged: ";
    // Where block 3's bytes begin in the whole file: behind the lead byte
    // and the first two blocks.
    std::size_t third_at = whole.size();
    for (std::size_t b = 2; b < blocks; ++b)
        third_at -= lzma2_block(std::string_view(parts.stream).substr(b * largest, largest)).size();
    const Damage damages[] = {
        {"a byte more", put_together(parts.image, parts, largest, third([](std::string_view s) {
             return lzma2_block(std::string(s) + "x");
         })),
         "block 3" + of + "it does not decode to the size the index gives it"},
        {"no end marker", put_together(parts.image, parts, largest, third([](std::string_view s) {
             std::string f = lzma2_block(s);
             f.pop_back();
             return f;
         })),
         "block 3" + of + "its frame is corrupt"},
        {"cut inside block 3", whole.substr(0, third_at + 10), "block 3" + of + "the file ends inside it"},
    };
    // The stream as far as block 3: directory record, README.txt and
    // start.sh whole, and big.bin's name, size and the start of its
    // content.
    const std::size_t big_at = parts.stream.find(std::string("App\\data\\big.bin") + '\0');
    ASSERT_NE(big_at, std::string::npos);
    const std::size_t big_content_at = big_at + sizeof("App\\data\\big.bin") + 4;
    ASSERT_GT(2 * largest, big_content_at);
    const std::string big = read_bytes(root / "App/data/big.bin");

    for (const Damage &d : damages) {
        SCOPED_TRACE(d.label);
        const Outcome run = run_file(lzma2_loader(), d.file);
        EXPECT_EQ(run.status, 1);
        std::string why;
        const auto messages = after_banner(run.out, why);
        ASSERT_TRUE(messages) << why;
        EXPECT_EQ(*messages, lines({"Creating directory: App", "Extracting: App\\README.txt",
                                    "Creating directory: App\\bin", "Extracting: App\\bin\\start.sh",
                                    "Creating directory: App\\data", "Extracting: App\\data\\big.bin",
                                    "Error decoding stored file", "Done"}));
        EXPECT_NE(run.err.find(d.reason), std::string::npos) << run.err;
        const Tree tree = snapshot(work);
        std::vector<std::string> paths;
        for (const auto &[path, node] : tree)
            paths.push_back(path);
        // big.bin, whose content the damaged block cut short, is removed.
        EXPECT_EQ(paths,
                  (std::vector<std::string>{"App", "App/README.txt", "App/bin", "App/bin/start.sh", "App/data"}));
    }
}

// The store-only stub and the one that decodes zstd, in front of the same
// LZMA2 file, stop at its table or its index before they make anything.
TEST_F(Lzma2File, TheStubsThatDoNotDecodeLzma2RefuseIt)
{
    const Parts parts = take_apart(read_bytes(root / "app.run"));
    ASSERT_EQ(parts.codec, QELPAK_CODEC_LZMA2);
    for (const std::string &other : {processor() == "linux" ? std::string("linux") : processor(),
                                     processor() == "linux" ? std::string("linux-zstd") : processor() + "-zstd"}) {
        SCOPED_TRACE(other);
        const Loader &stub = loader(other);
        if (const std::string why = unavailable(stub); !why.empty()) {
            ADD_FAILURE() << why;  // built with the LZMA2 one
            continue;
        }
        const Outcome run = run_file(
            stub, put_together(read_bytes(stub.stub), parts, 40000,
                               [](std::size_t, std::string_view s) { return lzma2_block(s); }));
        EXPECT_EQ(run.status, 1);
        std::string why;
        const auto messages = after_banner(run.out, why);
        ASSERT_TRUE(messages) << why;
        EXPECT_EQ(*messages, "Error damaged entry table\n");
        if (!stub.decodes.empty()) {
            EXPECT_NE(run.err.find("the blocks are compressed with a codec this build does not decode"),
                      std::string::npos)
                << run.err;
        }
        EXPECT_TRUE(snapshot(work).empty());
    }
}

}  // namespace
}  // namespace qelpak::e2e
