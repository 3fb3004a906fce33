// Gives a file that `qelpak create` made an entry table, for timing the
// stub with its content checks on and off on the same bytes.
//
//   table_file STUB IN.run ON.run OFF.run
//
// STUB is the image IN.run starts with.  Both outputs hold that image, the
// table of IN.run's contents (each one's CRC-32C, no modes) and the same
// archive, at an offset with the same remainder modulo the page size as in
// IN.run, so that the kernel copies them alike; only ON.run's record points
// at the table.
#include "format/archive.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fmt = qelpak::format;

namespace {

[[noreturn]] void fail(const std::string &why)
{
    std::cerr << "table_file: " << why << "\n";
    std::exit(2);
}

std::string read_name(std::istream &in)
{
    std::string name;
    std::getline(in, name, '\0');
    return name;
}

void write_file(const std::string &path, const std::vector<char> &head, const std::string &source,
                std::uint64_t from)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    std::ifstream in(source, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        out.write(chunk.data(), in.gcount());
    }
    if (!out.flush())
        fail("cannot write " + path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5)
        fail("usage: table_file STUB IN.run ON.run OFF.run");
    const std::string input = argv[2];
    const auto image_size = std::filesystem::file_size(argv[1]);
    std::ifstream in(input, std::ios::binary);
    std::vector<char> head(image_size);
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size())))
        fail("cannot read " + input);
    const std::size_t field = fmt::data_offset_field(head);
    const std::uint32_t data_offset = fmt::read_data_offset(head, field);

    // The contents' checksums, in archive order.
    std::vector<fmt::TableEntry> entries;
    in.seekg(data_offset);
    const std::string directory = read_name(in);  // the directory record
    std::vector<char> chunk(1 << 20);
    while (in.peek() != EOF) {
        const std::string name = read_name(in);
        unsigned char size_field[QELPAK_SIZE_FIELD];
        if (!in.read(reinterpret_cast<char *>(size_field), sizeof size_field))
            fail("cut short: " + input);
        std::uint64_t left = size_field[0] | size_field[1] << 8 | size_field[2] << 16 |
                             static_cast<std::uint64_t>(size_field[3]) << 24;
        fmt::TableEntry entry;
        entry.record = fmt::record_checksum(name, static_cast<std::uint32_t>(left));
        while (left > 0) {
            const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
            if (!in.read(chunk.data(), want))
                fail("cut short: " + input);
            entry.checksum = fmt::checksum_of({chunk.data(), static_cast<std::size_t>(want)}, entry.checksum);
            left -= static_cast<std::uint64_t>(want);
        }
        entries.push_back(entry);
    }

    const std::string table = fmt::encode_entry_table({}, directory, entries, {});
    std::uint64_t start = image_size + table.size();
    start += (data_offset - start % 4096 + 4096) % 4096;
    head.insert(head.end(), table.begin(), table.end());
    head.resize(start, '\0');
    fmt::patch_data_offset(head, static_cast<std::uint32_t>(start));
    write_file(argv[4], head, input, data_offset);
    fmt::patch_extension_slot(head, field, QELPAK_EXTENSION_TABLE_AT, static_cast<std::uint32_t>(image_size));
    write_file(argv[3], head, input, data_offset);
    std::cout << entries.size() << " entries\n";
}
