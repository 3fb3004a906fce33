// A byte source (byte_source.h) over a C++ stream buffer: how the tool
// hands its streams to the format's C readers (records.h, entry_table.h).
#pragma once

#include "byte_source.h"

#include <streambuf>

namespace qelpak::format {

class StreamSource {
  public:
    explicit StreamSource(std::streambuf &buffer);
    StreamSource(const StreamSource &) = delete;
    StreamSource &operator=(const StreamSource &) = delete;

    Byte_Source *get() { return &state_.source; }

  private:
    // The source's operations find the buffer behind it.
    struct State {
        Byte_Source source;
        std::streambuf *buffer;
    } state_;
    static std::streambuf &buffer_of(Byte_Source *self);
};

}  // namespace qelpak::format
