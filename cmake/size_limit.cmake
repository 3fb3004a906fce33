# cmake -DFILE=path -DLIMIT=bytes -P size_limit.cmake: fails, and removes
# FILE, when FILE is larger than LIMIT bytes, so that a build never leaves
# an oversized stub behind.
file(SIZE ${FILE} size)
if(size GREATER LIMIT)
  file(REMOVE ${FILE})
  message(FATAL_ERROR "${FILE} is ${size} bytes, over its limit of ${LIMIT}")
endif()
