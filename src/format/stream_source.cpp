#include "stream_source.hpp"

#include <ios>

namespace qelpak::format {

// The source is the first member of the state, which is standard-layout.
std::streambuf &StreamSource::buffer_of(Byte_Source *self)
{
    return *reinterpret_cast<State *>(self)->buffer;
}

StreamSource::StreamSource(std::streambuf &buffer) : state_{}
{
    state_.buffer = &buffer;
    state_.source.read = [](Byte_Source *self, void *data, std::size_t size) -> std::size_t {
        const auto got = buffer_of(self).sgetn(static_cast<char *>(data), static_cast<std::streamsize>(size));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    };
    state_.source.get = [](Byte_Source *self) -> int {
        const auto c = buffer_of(self).sbumpc();
        return c == std::char_traits<char>::eof() ? -1 : static_cast<unsigned char>(c);
    };
    state_.source.position = [](Byte_Source *self, File_Offset at) -> int {
        const auto to = static_cast<std::streamoff>(at);
        return buffer_of(self).pubseekpos(to, std::ios::in) == std::streampos(to) ? 0 : -1;
    };
    state_.source.tell = [](Byte_Source *self) -> File_Offset {
        return static_cast<File_Offset>(buffer_of(self).pubseekoff(0, std::ios::cur, std::ios::in));
    };
    // A stream buffer tells a failed read from the end no more than by
    // coming up short.
    state_.source.failed = [](Byte_Source *) { return 0; };
}

}  // namespace qelpak::format
