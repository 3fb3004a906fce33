#include "stub.hpp"

#include "../format/archive.hpp"
#include "failure.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

extern "C" const unsigned char qelpak_stub_image[];
extern "C" const unsigned long qelpak_stub_image_size;

namespace qelpak::tool {

std::vector<char> read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure(system_error_text("cannot open " + path.string()));
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw Failure(system_error_text("cannot read " + path.string()));
    return bytes;
}

std::vector<char> load_stub(const std::optional<std::filesystem::path> &override_path)
{
    std::vector<char> stub;
    std::string origin = "built-in stub";
    if (override_path) {
        if (std::filesystem::is_directory(*override_path))
            throw Failure(override_path->string() + ": is a directory, not a stub");
        stub = read_file(*override_path);
        origin = override_path->string();
    } else {
        const auto *begin = reinterpret_cast<const char *>(qelpak_stub_image);
        stub.assign(begin, begin + qelpak_stub_image_size);
    }
    try {
        format::data_offset_field(stub);
    } catch (const format::FormatError &e) {
        throw Failure(origin + ": " + e.what());
    }
    return stub;
}

namespace {

constexpr std::uint64_t page_size = 4096;
constexpr std::uint64_t alignment_threshold = 1 << 20;

}  // namespace

std::optional<std::uint64_t> alignment_target(std::uint64_t first_content_offset,
                                              std::uint64_t first_content_size)
{
    if (first_content_size < alignment_threshold)
        return std::nullopt;
    return first_content_offset;
}

std::vector<char> stub_for_archive(std::vector<char> stub, std::optional<std::uint64_t> align_at)
{
    std::uint64_t start = stub.size();
    if (align_at)
        start += (page_size - (start + *align_at) % page_size) % page_size;
    if (start > format::max_content_size)
        throw Failure("stub too large for a 32-bit data_offset");
    format::patch_data_offset(stub, static_cast<std::uint32_t>(start));
    stub.resize(start, '\0');
    return stub;
}

}  // namespace qelpak::tool
