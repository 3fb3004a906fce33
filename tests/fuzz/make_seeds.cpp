// Writes the fuzzers' seed inputs from the shared case table, so that
// fuzzing starts from every situation the table describes:
//   DIR/walk/CASE      the case's archive, as the walk fuzzer reads it
//   DIR/reader/CASE    a small self-extracting file: an ELF-like header,
//                      the marker with the case's data_offset, the archive
//   DIR/reader/CASE.dos  the same behind a small MZ header
#include "case_table.hpp"
#include "format/archive.hpp"

#include <cstdio>

using namespace qelpak;

namespace {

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
    // 64 bytes of ELF header with no program headers; an MZ header of one
    // page holding 64 bytes.
    std::string elf(64, '\0');
    elf.replace(0, 6, "\x7f" "ELF\x02\x01");
    std::string mz(28, '\0');
    mz.replace(0, 6, std::string("MZ\x40\0\x01\0", 6));
    for (const e2e::Case &c : e2e::table()) {
        e2e::write_bytes(dir / "walk" / c.name, c.archive);
        e2e::write_bytes(dir / "reader" / c.name, small_stub(elf, c) + c.archive);
        e2e::write_bytes(dir / "reader" / (c.name + ".dos"), small_stub(mz, c) + c.archive);
    }
    std::printf("wrote seeds for %zu cases to %s\n", e2e::table().size(), argv[1]);
    return 0;
}
