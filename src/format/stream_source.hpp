// A byte source (byte_source.h) over a C++ stream buffer: how the tool
// hands its streams to the format's C readers (records.h, entry_table.h).
// Names are read a byte at a time, so the source reads ahead into a window
// of its own that the readers take bytes from without a call; it gives
// back what it read ahead when it goes.
#pragma once

#include "byte_source.h"

#include <array>
#include <streambuf>

namespace qelpak::format {

class StreamSource {
  public:
    explicit StreamSource(std::streambuf &buffer);
    ~StreamSource();
    StreamSource(const StreamSource &) = delete;
    StreamSource &operator=(const StreamSource &) = delete;

    Byte_Source *get() { return &state_; }

  private:
    // The source and what its operations find behind it.
    struct State : Byte_Source {
        std::streambuf *buffer;
        std::array<byte, 4096> window;
    } state_;
    static State &state_of(Byte_Source *self);
};

}  // namespace qelpak::format
