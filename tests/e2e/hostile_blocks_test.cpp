// Hostile compressed files run by a system's stub that decodes blocks,
// under its loader (QELPAK_E2E_SYSTEM: "linux-zstd", "arm64-zstd", ...,
// "windows-deflate"), and by qelpak extract and verify: each damage to a
// block or to the index ends the run as the stored archive cut where the
// damaged block begins, or stops it before it makes anything; stdout byte
// for byte, and nothing left beyond what the messages said.  Three
// entries of 40 bytes in blocks of 64 stored bytes, so that block 2
// begins inside the second entry's name and block 3 inside the third's
// content.
#include "format/archive.hpp"
#include "format/block_writer.hpp"
#include "loaders.hpp"
#include "tool/compression.hpp"
#include "tool_support.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>

namespace qelpak::e2e {
namespace {

constexpr std::uint32_t block_size = 64;

const Loader &system_loader() { return loader(QELPAK_E2E_SYSTEM); }

// The store-only stub of the same system: "arm64-zstd" is "arm64"'s.
const Loader &store_only_loader()
{
    const std::string system = QELPAK_E2E_SYSTEM;
    return loader(system.substr(0, system.rfind('-')));
}

std::uint32_t codec()
{
    const std::string &decodes = system_loader().decodes;
    return decodes == "deflate" ? QELPAK_CODEC_DEFLATE : decodes == "lzma2" ? QELPAK_CODEC_LZMA2 : QELPAK_CODEC_ZSTD;
}

std::string content(char letter) { return std::string(39, letter) + "\n"; }

const std::vector<std::pair<std::string, std::string>> files = {
    {"app\\a.txt", content('a')}, {"app\\b.txt", content('b')}, {"app\\c.txt", content('c')}};

std::string encode(std::string_view stored)
{
    const auto encoder = tool::make_encoder({codec(), block_size, codec() == QELPAK_CODEC_ZSTD ? 19 : 9, 1});
    std::vector<char> frame;
    encoder->encode(stored, frame);
    return std::string(frame.begin(), frame.end());
}

// One zstd frame of `stored` whose header asks for a window of 1 MiB: the
// size left out of it, it cannot be one segment as small as its content.
std::string wide_frame(std::string_view stored)
{
    ZSTD_CCtx *const context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 20);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    std::string out(ZSTD_compressBound(stored.size()) + 64, '\0');
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer input{stored.data(), 0, 0};
    ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
    input.size = stored.size();
    ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    out.resize(output.pos);
    return out;
}

// The blocks and index before they are put together, for a case to spoil.
struct Parts {
    std::vector<std::string> stored;  // each block's stored bytes
    std::vector<std::string> frames;
    format::BlockIndex index;
};

// The file behind `stub`: the table with the records' offsets and the
// index in the gap, the slots patched as create patches them, the lead
// byte and the blocks; the index's checksums those of the spoilt parts.
std::string compressed_file(const fs::path &stub, const std::function<void(Parts &)> &spoil)
{
    std::string stored = format::encode_name("app");
    std::vector<format::TableEntry> rows;
    for (const auto &[name, bytes] : files) {
        rows.push_back({format::checksum_of(bytes), 0644,
                        format::record_checksum(name, static_cast<std::uint32_t>(bytes.size())), stored.size()});
        const auto size = format::encode_size(static_cast<std::uint32_t>(bytes.size()));
        stored += format::encode_name(name) + std::string(size.begin(), size.end()) + bytes;
    }
    Parts parts;
    parts.index = {codec(), block_size, stored.size(), {}};
    for (std::size_t at = 0; at < stored.size(); at += block_size) {
        const std::string piece = stored.substr(at, block_size);
        parts.stored.push_back(piece);
        parts.frames.push_back(encode(piece));
        parts.index.rows.push_back({0, static_cast<std::uint32_t>(piece.size()), 0});
    }
    if (spoil)
        spoil(parts);
    std::string blocks(1, static_cast<char>(QELPAK_BLOCKS_LEAD));
    for (std::size_t k = 0; k < parts.frames.size(); ++k) {
        parts.index.rows[k].compressed = static_cast<std::uint32_t>(parts.frames[k].size());
        parts.index.rows[k].checksum = format::checksum_of(parts.frames[k]);
        blocks += parts.frames[k];
    }
    const std::string table = format::encode_entry_table(format::TableFormat::for_blocks(), "app", rows, {});
    const std::string index = format::encode_block_index(parts.index);
    std::string image = read_bytes(stub);
    const std::size_t field = format::data_offset_field(image);
    const std::size_t table_at = image.size();
    format::patch_data_offset(image, static_cast<std::uint32_t>(table_at + table.size() + index.size()));
    format::patch_extension_slot(image, field, QELPAK_EXTENSION_TABLE_AT, static_cast<std::uint32_t>(table_at));
    format::patch_extension_slot(image, field, QELPAK_EXTENSION_BLOCKS_AT,
                                 static_cast<std::uint32_t>(table_at + table.size()));
    return image + table + index + blocks;
}

// Where each block begins in the file: data_offset + 1 and the frames
// before it.
std::size_t block_at(const std::string &file, std::size_t block)
{
    const std::size_t data_offset = format::read_data_offset(file, format::data_offset_field(file));
    const std::size_t index_at = format::read_little_endian(
        file, format::data_offset_field(file) + QELPAK_SIZE_FIELD + QELPAK_EXTENSION_BLOCKS_AT, 4);
    std::size_t at = data_offset + 1;
    for (std::size_t k = 0; k < block; ++k)
        at += format::read_little_endian(file, index_at + QELPAK_INDEX_HEADER_SIZE + k * QELPAK_INDEX_ROW_SIZE, 4);
    return at;
}

// What the runs say after the banner, and leave.
const std::string whole = lines({"Creating directory: app", "Extracting: app\\a.txt", "Extracting: app\\b.txt",
                                 "Extracting: app\\c.txt", "Done"});
// Block 2 fails: the stream ends inside b.txt's name.
const std::string in_name = lines({"Creating directory: app", "Extracting: app\\a.txt",
                                   "Unexpected end of file encountered", "Done"});
// Block 3 fails: the stream ends 2 bytes into c.txt's content.
const std::string in_content = lines({"Creating directory: app", "Extracting: app\\a.txt", "Extracting: app\\b.txt",
                                      "Extracting: app\\c.txt", "Error decoding stored file", "Done"});
const std::string refused = lines({"Error damaged entry table"});

Tree tree_of(const std::vector<std::pair<std::string, std::string>> &made)
{
    Tree tree;
    tree["app"].kind = Node::Kind::directory;
    for (const auto &[path, bytes] : made)
        tree[path].content = bytes;
    return tree;
}

struct Case {
    std::string name;
    std::function<void(Parts &)> spoil;
    std::function<void(std::string &)> damage;  // of the whole file
    std::string out;
    std::optional<Tree> tree;  // nullopt: nothing at all
    std::string reason;        // what stderr tells, beside the failure
    bool behind_store_only = false;
    bool zstd_only = false;
};

std::vector<Case> cases()
{
    const Tree first = tree_of({{"app/a.txt", content('a')}});
    // The file whose content is cut short is removed, not left under its name.
    const Tree cut = tree_of({{"app/a.txt", content('a')}, {"app/b.txt", content('b')}});
    const std::string last_frame_longer = "block 3 of 3 is damaged: it does not decode to the size the index gives it";
    return {
        {"sound", nullptr, nullptr, whole,
         tree_of({{"app/a.txt", content('a')}, {"app/b.txt", content('b')}, {"app/c.txt", content('c')}}), ""},
        {"a flipped byte in block 2", nullptr,
         [](std::string &file) { file[block_at(file, 1) + 5] ^= 0x10; }, in_name, first,
         "block 2 of 3 is damaged: its checksum does not match the index"},
        {"the file cut inside block 3", nullptr, [](std::string &file) { file.resize(file.size() - 3); },
         in_content, cut, "block 3 of 3 is damaged: the file ends inside it"},
        {"stored sizes that do not add up", [](Parts &parts) { ++parts.index.stored_length; }, nullptr, refused,
         std::nullopt, "the block index is damaged"},
        // Checksums sealed over it: zstd and zlib find no frame of theirs,
        // LZMA2 (whose raw stream has no magic) another chunk.
        {"the first byte of block 2's frame changed", [](Parts &parts) { parts.frames[1][0] ^= 0x0F; }, nullptr,
         in_name, first, "block 2 of 3 is damaged: "},
        // 27 B5 2F FD: the magic of zstd 0.7's frames, which libzstd also
        // decodes where its legacy support is built in.
        {"a legacy zstd frame in block 2", [](Parts &parts) { parts.frames[1][0] = 0x27; }, nullptr, in_name, first,
         "block 2 of 3 is damaged: it is not a frame of its codec", false, true},
        {"two frames in block 3", [](Parts &parts) { parts.frames[2] += encode("x"); }, nullptr, in_content, cut,
         "block 3 of 3 is damaged: it is not exactly one frame"},
        {"a last frame one byte longer than its row",
         [](Parts &parts) {
             --parts.index.rows[2].stored;
             --parts.index.stored_length;
         },
         nullptr, in_content, cut, last_frame_longer},
        {"a window over the block size in block 2",
         [](Parts &parts) { parts.frames[1] = wide_frame(parts.stored[1]); }, nullptr, in_name, first,
         "block 2 of 3 is damaged: its frame needs a window larger than the blocks", false, true},
        {"the blocks slot pointing into the image", nullptr,
         [](std::string &file) {
             format::patch_extension_slot(file, format::data_offset_field(file), QELPAK_EXTENSION_BLOCKS_AT, 64);
         },
         refused, std::nullopt, "the block index is damaged"},
        {"a sound compressed archive behind the store-only stub", nullptr, nullptr, refused, std::nullopt, "", true},
    };
}

// Named in gtest's messages by its name alone.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class HostileBlocks : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override
    {
        const Case &c = GetParam();
        const Loader &l = c.behind_store_only ? store_only_loader() : system_loader();
        if (l.stub.empty())
            GTEST_SKIP() << "this build has no stub for " << l.system;
        if (const std::string why = unavailable(l); !why.empty())
            GTEST_SKIP() << why;
        if (c.zstd_only && codec() != QELPAK_CODEC_ZSTD)
            GTEST_SKIP() << "a case of zstd's frames";
    }
    TempDir root;
};

TEST_P(HostileBlocks, EndsAsTheStoredArchiveCutThere)
{
    const Case &c = GetParam();
    const Loader &l = c.behind_store_only ? store_only_loader() : system_loader();
    std::string bytes = compressed_file(l.stub, c.spoil);
    if (c.damage)
        c.damage(bytes);
    const std::string name = l.kind == LoaderKind::wine ? "x.exe" : "x.run";
    const auto expect_left = [&](const fs::path &dir, const std::string &who) {
        Tree tree = snapshot(dir);
        tree.erase(name);
        EXPECT_EQ(compare_trees(c.tree.value_or(Tree{}), tree), "") << who;
    };

    // The stub under its loader.
    const fs::path run_dir = root / "run";
    fs::create_directory(run_dir);
    write_bytes(run_dir / name, bytes, fs::perms(0755));
    const Outcome run = run_program(l, {run_dir, name});
    ASSERT_TRUE(run.exited && !run.timed_out) << describe(run);
    std::string why;
    std::string out = l.crlf_text() ? strip_crlf(run.out, why) : run.out;
    EXPECT_EQ(why, "");
    EXPECT_EQ(after_banner(out, why).value_or(why), c.out) << l.system;
    EXPECT_EQ(run.status, c.out == whole ? 0 : 1);
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    expect_left(run_dir, l.system);

    // The tool's run, which reads the file as the stub does.
    const fs::path into = root / "extract";
    fs::create_directory(into);
    const Outcome extract = qelpak({"extract", (run_dir / name).string()}, into);
    if (c.behind_store_only) {
        // The tool decodes what the stub does not; verify says so.
        EXPECT_EQ(extract.status, 0) << describe(extract);
    } else {
        EXPECT_EQ(after_banner(extract.out, why).value_or(why), c.out);
        EXPECT_EQ(extract.status, c.out == whole ? 0 : 1);
        EXPECT_NE(extract.err.find(c.reason), std::string::npos) << extract.err;
        expect_left(into, "qelpak extract");
    }

    const Outcome verify = qelpak({"verify", (run_dir / name).string()}, root.path());
    EXPECT_EQ(verify.status, c.out == whole ? 0 : 1) << verify.out;
}

INSTANTIATE_TEST_SUITE_P(Blocks, HostileBlocks, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &param) {
                             std::string name;
                             for (const char ch : param.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

}  // namespace
}  // namespace qelpak::e2e
