# Writes OUTPUT, a C++ source holding the digests listed in INPUT
# (src/format/stub_digests.txt) for listed_digests().  A line of the list is
# a 64-digit lower-case hex digest, then words that say which stub it is;
# '#' starts a comment.
file(STRINGS "${INPUT}" lines)
set(entries "")
set(count 0)
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([0-9a-f]+)([ \t].*)?$")
    message(FATAL_ERROR "${INPUT}:${number}: not a digest line: '${line}'")
  endif()
  string(LENGTH "${CMAKE_MATCH_1}" length)
  if(NOT length EQUAL 64)
    message(FATAL_ERROR "${INPUT}:${number}: a SHA-256 digest has 64 hex digits, not ${length}")
  endif()
  string(APPEND entries "        \"${CMAKE_MATCH_1}\",\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from stub_digests.txt; do not edit.\n"
  "#include \"format/stub_identity.hpp\"\n\n"
  "namespace qelpak::format {\n\n"
  "std::span<const std::string_view> listed_digests()\n{\n"
  "    // The last, empty string keeps the array valid when the list is empty.\n"
  "    static constexpr std::string_view digests[] = {\n${entries}        \"\",\n    };\n"
  "    return {digests, ${count}};\n}\n\n"
  "}  // namespace qelpak::format\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
