// In-memory stdio streams for driving the walk without a disk: archives
// that end or fail where a test says, outputs that can be read back or
// that refuse writes.
#pragma once

#include <stdio.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qelpak::test {

// Bytes of a literal that may hold zero bytes: bytes("a\0b") is 3 bytes.
template <std::size_t N> std::string bytes(const char (&literal)[N])
{
    return std::string(literal, N - 1);
}

// The little-endian size field of an entry.
inline std::string size_field(unsigned int size)
{
    std::string field(4, '\0');
    for (int k = 0; k < 4; ++k)
        field[static_cast<std::size_t>(k)] = static_cast<char>(size >> (8 * k) & 0xFF);
    return field;
}

// One file entry: name, zero byte, size field, content.
inline std::string entry(std::string_view name, std::string_view content)
{
    std::string record(name);
    record.push_back('\0');
    record += size_field(static_cast<unsigned int>(content.size()));
    record += content;
    return record;
}

// A text stream that collects what is written to it.
class Capture {
  public:
    Capture() : file_(open_memstream(&data_, &size_)) {}
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    ~Capture()
    {
        if (file_)
            fclose(file_);
        std::free(data_);
    }

    FILE *file() const { return file_; }

    std::string text()
    {
        fflush(file_);
        return std::string(data_, size_);
    }

  private:
    char *data_ = nullptr;
    std::size_t size_ = 0;
    FILE *file_;
};

// A readable stream over `data` that behaves like a regular file: it seeks
// anywhere at or past the start (fmemopen refuses to seek past the end)
// and, when `fail_after` is set, makes every read fail once that many
// bytes have been delivered.  Closing it with fclose frees it.
FILE *open_reader(std::string data, std::size_t fail_after = std::string::npos);

// A writable stream whose writes fail once `accept` bytes have gone
// through; 0 refuses the first write.  The bytes it accepted are appended
// to *sink when given.  Closing it with fclose frees it.
FILE *open_failing_writer(std::size_t accept, std::string *sink = nullptr);

struct File_Closer {
    void operator()(FILE *fp) const
    {
        if (fp)
            fclose(fp);
    }
};
using File_Ptr = std::unique_ptr<FILE, File_Closer>;

}  // namespace qelpak::test
