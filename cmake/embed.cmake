# Writes OUTPUT, a C++ source holding the bytes of INPUT as
# qelpak_stub_image[] and its length as qelpak_stub_image_size.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from the built stub; do not edit.\n"
  "extern \"C\" const unsigned char qelpak_stub_image[] = {\n${bytes}\n};\n"
  "extern \"C\" const unsigned long qelpak_stub_image_size = ${size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
