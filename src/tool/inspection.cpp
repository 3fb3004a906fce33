#include "inspection.hpp"

#include "failure.hpp"

#include <cerrno>
#include <fstream>

namespace qelpak::tool {

std::uint64_t Inspection::content_bytes() const
{
    std::uint64_t total = 0;
    for (const auto &entry : scan.entries)
        total += entry.size;
    return total;
}

Inspection inspect(const std::filesystem::path &file)
{
    Inspection result;
    try {
        result.sfx = format::locate_archive(file);
    } catch (const format::FormatError &e) {
        throw Failure(e.what());
    }
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw Failure(system_error_text("cannot open '" + file.string() + "'"));
    result.scan = format::scan_archive(in, result.sfx.data_offset, result.sfx.file_size);
    if (in.bad())
        throw Failure(system_error_text("cannot read '" + file.string() + "'"));
    return result;
}

}  // namespace qelpak::tool
