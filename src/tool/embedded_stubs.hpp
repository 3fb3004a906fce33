// The stub images compiled into qelpak: for each row of the table of
// systems (format/systems.hpp) its store-only stub, and the one that
// decodes the row's codec where it has one.  CMake writes embedded_stubs()
// from its list of stubs.
#pragma once

#include <cstdint>
#include <span>

namespace qelpak::tool {

struct EmbeddedStub {
    const char *system;     // the row's word: "linux-arm64"
    std::uint32_t codecs;   // what it decodes, a mask of QELPAK_CODEC_BIT; 0: store-only
    const unsigned char *bytes;
    unsigned long size;  // 0 where this qelpak was built without that stub
};

std::span<const EmbeddedStub> embedded_stubs();

}  // namespace qelpak::tool
