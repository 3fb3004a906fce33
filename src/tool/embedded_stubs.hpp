// The stub images compiled into qelpak, one for each row of the table of
// systems (format/systems.hpp): CMake writes embedded_stubs() from its
// list of stubs.
#pragma once

#include <span>

namespace qelpak::tool {

struct EmbeddedStub {
    const char *system;  // the row's word: "linux-arm64"
    const unsigned char *bytes;
    unsigned long size;  // 0 where this qelpak was built without that stub
};

std::span<const EmbeddedStub> embedded_stubs();

}  // namespace qelpak::tool
