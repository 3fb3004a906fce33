# Writes OUTPUT, a C++ source holding the stubs listed in INPUT
# (src/format/stub_digests.txt) for listed_stubs().  A line of the list is
# a 64-digit lower-case hex digest, the stub's system, its size, "qelpak"
# and the version that made it, then optionally "walk" and the number of
# the walk it runs (0 in the output where it is not given), then
# optionally "decodes" and the codec the stub decodes (zstd, lzma2,
# deflate: the word of its QELPAK_CODEC_ constant in format/layout.h; a
# store-only stub's line has none); '#' starts a comment.  VERSION is this
# qelpak's version.
file(STRINGS "${INPUT}" lines)
set(entries "")
set(count 0)
set(number 0)
set(word "[^ \t]+")
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([0-9a-f]+)[ \t]+(${word})[ \t]+([0-9]+)[ \t]+qelpak[ \t]+(${word})([ \t]+walk[ \t]+([0-9]+))?([ \t]+decodes[ \t]+([a-z0-9]+))?$")
    message(FATAL_ERROR "${INPUT}:${number}: not a line 'DIGEST SYSTEM BYTES qelpak VERSION [walk N] [decodes CODEC]': '${line}'")
  endif()
  set(codecs 0)
  if(NOT "${CMAKE_MATCH_8}" STREQUAL "")
    string(TOUPPER "${CMAKE_MATCH_8}" codec)
    set(codecs "QELPAK_CODEC_BIT(QELPAK_CODEC_${codec})")
  endif()
  string(LENGTH "${CMAKE_MATCH_1}" length)
  if(NOT length EQUAL 64)
    message(FATAL_ERROR "${INPUT}:${number}: a SHA-256 digest has 64 hex digits, not ${length}")
  endif()
  set(walk "${CMAKE_MATCH_6}")
  if(walk STREQUAL "")
    set(walk 0)
  endif()
  string(APPEND entries "        {\"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\", \"${CMAKE_MATCH_4}\", ${walk}, ${codecs}},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from stub_digests.txt; do not edit.\n"
  "#include \"format/stub_identity.hpp\"\n\n#include \"format/layout.h\"\n\n"
  "namespace qelpak::format {\n\n"
  "std::string_view qelpak_version() { return \"${VERSION}\"; }\n\n"
  "std::span<const ListedStub> listed_stubs()\n{\n"
  "    // The last, empty entry keeps the array valid when the list is empty.\n"
  "    static constexpr ListedStub stubs[] = {\n${entries}        {\"\", \"\", \"\", 0, 0},\n    };\n"
  "    return {stubs, ${count}};\n}\n\n"
  "}  // namespace qelpak::format\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
