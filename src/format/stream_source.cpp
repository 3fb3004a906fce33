#include "stream_source.hpp"

#include <algorithm>
#include <cstring>
#include <ios>

namespace qelpak::format {

StreamSource::State &StreamSource::state_of(Byte_Source *self) { return *static_cast<State *>(self); }

StreamSource::StreamSource(std::streambuf &buffer) : state_{}
{
    state_.buffer = &buffer;
    state_.next = state_.end = nullptr;
    state_.read = [](Byte_Source *self, void *data, std::size_t size) -> std::size_t {
        State &state = state_of(self);
        const auto ahead = static_cast<std::size_t>(self->end - self->next);
        const std::size_t taken = std::min(ahead, size);
        if (taken > 0)
            std::memcpy(data, self->next, taken);
        self->next += taken;
        if (taken == size)
            return size;
        const auto got = state.buffer->sgetn(static_cast<char *>(data) + taken,
                                             static_cast<std::streamsize>(size - taken));
        return taken + (got > 0 ? static_cast<std::size_t>(got) : 0);
    };
    state_.get = [](Byte_Source *self) -> int {
        // Called with the window empty: fill it.
        State &state = state_of(self);
        const auto got = state.buffer->sgetn(reinterpret_cast<char *>(state.window.data()),
                                             static_cast<std::streamsize>(state.window.size()));
        if (got <= 0)
            return -1;
        self->next = state.window.data() + 1;
        self->end = state.window.data() + got;
        return state.window[0];
    };
    state_.position = [](Byte_Source *self, File_Offset at) -> int {
        self->next = self->end = nullptr;
        const auto to = static_cast<std::streamoff>(at);
        return state_of(self).buffer->pubseekpos(to, std::ios::in) == std::streampos(to) ? 0 : -1;
    };
    state_.tell = [](Byte_Source *self) -> File_Offset {
        const std::streamoff at = state_of(self).buffer->pubseekoff(0, std::ios::cur, std::ios::in);
        return at < 0 ? -1 : static_cast<File_Offset>(at - (self->end - self->next));
    };
    // A stream buffer tells a failed read from the end no more than by
    // coming up short.
    state_.failed = [](Byte_Source *) { return 0; };
    state_.clear = [](Byte_Source *) {};
    state_.length = [](Byte_Source *self) -> File_Offset {
        self->next = self->end = nullptr;
        const std::streamoff at = state_of(self).buffer->pubseekoff(0, std::ios::end, std::ios::in);
        return at < 0 ? -1 : static_cast<File_Offset>(at);
    };
    // The stream is its owner's to close: a source over this one (the
    // blocks' decoder) closes it as a no-op.
    state_.close = [](Byte_Source *) { return 0; };
}

StreamSource::~StreamSource()
{
    // What was read ahead goes back, so that the stream stands where the
    // readers stopped.
    if (state_.next != state_.end) {
        const File_Offset at = state_.tell(&state_);
        if (at >= 0)
            state_.buffer->pubseekpos(static_cast<std::streamoff>(at), std::ios::in);
    }
}

}  // namespace qelpak::format
