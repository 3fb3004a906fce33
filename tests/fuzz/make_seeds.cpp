// Writes the fuzzers' seed inputs from the shared case table, so that
// fuzzing starts from every situation the table describes:
//   DIR/walk/CASE      the case's archive, as the walk fuzzer reads it
//   DIR/reader/CASE    a small self-extracting file: an ELF-like header,
//                      the marker with the case's data_offset, the archive
//   DIR/reader/CASE.dos  the same behind a small MZ header
//   DIR/reader/CASE.pe   the same behind a small PE32+ header for x86-64,
//                      judged by Windows's rules
//   DIR/walk/CASE.table, DIR/reader/CASE.table  the same with an entry
//                      table in front of the archive (for the walk fuzzer
//                      the table, then the archive): the case's own, or
//                      one whose rows hold the checksums of the contents
//                      and records as stored and which names one empty
//                      directory, its closing checksum left as zero for the
//                      walk fuzzer to fill in
//   DIR/walk/CASE.table1  the walk's with such a table of version 1
//   DIR/reader/CASE.stubN  the reader fuzzer's input for a file behind the
//                      genuine stub N chooses (see reader_fuzzer.cpp): the
//                      byte N, then for even N the open table, then the
//                      archive; for the cases whose archive starts at data_offset
//   DIR/walk/CASE.zstd, .deflate, .lzma2  the case's archive compressed
//                      as create writes it, in blocks of 64 (zstd, LZMA2)
//                      or 256 (deflate) stored bytes, so that a block's edge falls
//                      inside names, size fields and contents: the block
//                      index, then a table with each record's offset, then
//                      the lead byte and the blocks; the block checksums and
//                      both closing checksums left as zero for the walk
//                      fuzzer to fill in
//   DIR/reader/CASE.stubN for N = 7, 8, 9  the reader fuzzer's input for
//                      the case compressed behind the Linux stub that
//                      decodes zstd (7), the Windows one that decodes
//                      deflate (8) or the Linux one that decodes LZMA2 (9):
//                      the byte N, the open table, the open index, the lead
//                      byte and the blocks
#include "case_table.hpp"
#include "format/archive.hpp"
#include "format/block_writer.hpp"
#include "tool/compression.hpp"

#include <algorithm>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace qelpak;

namespace {

// `table` with its closing checksum stored as zero, which the walk fuzzer
// fills in, so that the mutations of a row reach the walk.
std::string open_table(const std::string &table)
{
    return table.substr(0, table.size() - QELPAK_TABLE_CHECKSUM_SIZE) +
           std::string(QELPAK_TABLE_CHECKSUM_SIZE, '\0');
}

// A sound table of `table_format` for `archive`: defined below.
std::string table_for(const std::string &archive, const format::TableFormat &table_format);

// `archive` as a stored stream, compressed with `codec` in blocks of
// `largest` stored bytes by the writer create uses: the block index and
// what follows data_offset (the lead byte, the blocks).
struct Compressed {
    format::BlockIndex index;
    std::string blocks;
};

Compressed compress(const std::string &archive, std::uint32_t codec, std::uint32_t largest)
{
    Compressed out;
    const tool::CodecSettings settings{codec, largest, codec == QELPAK_CODEC_ZSTD ? 19 : codec == QELPAK_CODEC_LZMA2 ? 6 : 9, 1};
    format::BlockWriter writer(
        codec, largest, 1, [&settings] { return tool::make_encoder(settings); },
        [&out](std::span<const char> bytes) { out.blocks.append(bytes.data(), bytes.size()); });
    writer.write(archive);
    out.index = writer.finish();
    return out;
}

// The index with its block checksums and closing checksum left as zero,
// which the fuzzers fill in, so that the mutations of a row, a block or
// the index reach the decoder and the walk.
std::string open_index(format::BlockIndex index)
{
    for (format::BlockRow &row : index.rows)
        row.checksum = 0;
    std::string bytes = format::encode_block_index(index);
    return bytes.replace(bytes.size() - QELPAK_TABLE_CHECKSUM_SIZE, QELPAK_TABLE_CHECKSUM_SIZE,
                         QELPAK_TABLE_CHECKSUM_SIZE, '\0');
}

// A stand-in stub of `header` bytes, the marker and data_offset: the
// archive follows right behind it unless the case moves data_offset.
std::string small_stub(std::string header, const e2e::Case &c)
{
    header += std::string(format::offset_marker.begin(), format::offset_marker.end());
    const std::uint32_t offset =
        c.data_offset ? static_cast<std::uint32_t>(header.size() + 4 + *c.data_offset)
                      : format::unpatched_offset;
    const auto field = format::encode_size(offset);
    return header + std::string(field.begin(), field.end());
}

// A sound entry table for `archive` as it stands: a row for each entry
// the scan finds, with the checksum of what the file holds of its content
// and a mode (the first entry's read-only, which a later entry of its name
// cannot replace), and one empty directory below the directory record's.
std::string table_for(const std::string &archive, const format::TableFormat &table_format)
{
    std::istringstream in(archive);
    const format::Scan scan = format::scan_archive(in, 0, archive.size());
    std::vector<format::TableEntry> rows;
    for (const format::Entry &entry : scan.entries)
        rows.push_back({format::checksum_of(std::string_view(archive).substr(
                            std::min<std::size_t>(entry.content_offset, archive.size()), entry.size)),
                        static_cast<std::uint16_t>(rows.empty() ? 0444 : rows.size() % 2 ? 0755 : 0644),
                        format::record_checksum(entry.name, entry.size_field()), entry.name_offset});
    const std::vector<std::string> empty{scan.directory + "\\empty"};
    return format::encode_entry_table(table_format, scan.directory, rows, empty);
}

// The small stub with a record extension behind data_offset, its table
// slot pointing right behind it, where `table` goes.
std::string stub_with_table(std::string header, const e2e::Case &c, const std::string &table)
{
    header += std::string(format::offset_marker.begin(), format::offset_marker.end());
    const std::size_t stub_size = header.size() + QELPAK_SIZE_FIELD + QELPAK_EXTENSION_SIZE;
    const auto dword = [](std::uint32_t value) {
        const auto field = format::encode_size(value);
        return std::string(field.begin(), field.end());
    };
    const std::uint32_t offset =
        c.data_offset ? static_cast<std::uint32_t>(stub_size + table.size() + *c.data_offset)
                      : format::unpatched_offset;
    static constexpr char magic[] = {QELPAK_EXTENSION_MAGIC_BYTES};
    std::string extension(magic, sizeof magic);
    extension += dword(QELPAK_EXTENSION_SIZE) + dword(QELPAK_EXTENSION_VERSION) +
                 dword(static_cast<std::uint32_t>(stub_size)) + dword(format::unpatched_offset) +
                 dword(format::unpatched_offset);
    extension += std::string("0.2.0").append(QELPAK_BUILDER_SIZE - 5, '\0');
    return header + dword(offset) + extension + table;
}

// The headers of a PE32+ for x86-64 without sections whose SizeOfHeaders
// is `image_size`: the image is its headers, and the marker that follows
// them must lie inside.
std::string pe_header(std::size_t image_size)
{
    std::string pe(0x98 + 240, '\0');
    const auto put = [&pe](std::size_t at, std::size_t width, std::uint64_t value) {
        for (std::size_t k = 0; k < width; ++k)
            pe[at + k] = static_cast<char>(value >> (8 * k) & 0xFF);
    };
    pe.replace(0, 2, "MZ");
    put(0x3C, 4, 0x80);
    pe.replace(0x80, 4, std::string("PE\0\0", 4));
    put(0x84, 2, 0x8664);
    put(0x94, 2, 240);
    put(0x98, 2, 0x20B);
    put(0x98 + 60, 4, image_size);
    return pe;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const e2e::fs::path dir = argv[1];
    e2e::fs::create_directories(dir / "walk");
    e2e::fs::create_directories(dir / "reader");
    // 64 bytes of ELF header for x86-64 with no program headers; an MZ
    // header of one page holding 64 bytes; a PE whose image ends behind the
    // marker and its field.
    std::string elf(64, '\0');
    elf.replace(0, 6, "\x7f" "ELF\x02\x01");
    elf[18] = 62;
    const std::string pe = pe_header(0x98 + 240 + QELPAK_MARKER_SIZE + QELPAK_SIZE_FIELD);
    std::string mz(28, '\0');
    mz.replace(0, 6, std::string("MZ\x40\0\x01\0", 6));
    for (const e2e::Case &c : e2e::table()) {
        e2e::write_bytes(dir / "walk" / c.name, c.archive);
        e2e::write_bytes(dir / "reader" / c.name, small_stub(elf, c) + c.archive);
        e2e::write_bytes(dir / "reader" / (c.name + ".dos"), small_stub(mz, c) + c.archive);
        e2e::write_bytes(dir / "reader" / (c.name + ".pe"), small_stub(pe, c) + c.archive);
        // A case's own table where it has one (it may not match), and one
        // of version 1 as older files hold.
        const std::string table = c.table.empty() ? table_for(c.archive, {}) : c.table;
        e2e::write_bytes(dir / "walk" / (c.name + ".table"),
                         (c.table.empty() ? open_table(table) : table) + c.archive);
        e2e::write_bytes(dir / "reader" / (c.name + ".table"), stub_with_table(elf, c, table) + c.archive);
        const std::string v1 = table_for(c.archive, format::TableFormat::version_1());
        e2e::write_bytes(dir / "walk" / (c.name + ".table1"), open_table(v1) + c.archive);
        for (char stub = 1; stub <= 6 && c.data_offset == std::optional<std::uint64_t>(0); ++stub)
            e2e::write_bytes(dir / "reader" / (c.name + ".stub" + std::to_string(stub)),
                             std::string(1, stub) + (stub % 2 ? "" : open_table(table)) + c.archive);
        // Compressed, for the archives the table's cases keep whole: the
        // walk's and the reader's behind each stub that decodes.
        if (c.data_offset != std::optional<std::uint64_t>(0))
            continue;
        const std::string blocks_table = open_table(table_for(c.archive, format::TableFormat::for_blocks()));
        struct Blocks {
            std::uint32_t codec;
            std::uint32_t largest;
            const char *suffix;
            char stub;
        };
        for (const Blocks &b : {Blocks{QELPAK_CODEC_ZSTD, 64, ".zstd", 7}, Blocks{QELPAK_CODEC_DEFLATE, 256, ".deflate", 8},
                                Blocks{QELPAK_CODEC_LZMA2, 64, ".lzma2", 9}}) {
            const Compressed compressed = compress(c.archive, b.codec, b.largest);
            const std::string index = open_index(compressed.index);
            e2e::write_bytes(dir / "walk" / (c.name + b.suffix), index + blocks_table + compressed.blocks);
            e2e::write_bytes(dir / "reader" / (c.name + ".stub" + std::to_string(b.stub)),
                             std::string(1, b.stub) + blocks_table + index + compressed.blocks);
        }
    }
    std::printf("wrote seeds for %zu cases to %s\n", e2e::table().size(), argv[1]);
    return 0;
}
