# The extractor stubs' sources and flags, the one list of each, and
# qelpak_add_stub(NAME): the Linux stub, a static executable that needs
# nothing at run time.  Built against musl where musl-tools is installed
# (a fraction of glibc's static size), else against static glibc.

find_file(QELPAK_MUSL_SPECS musl-gcc.specs
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/x86_64-linux-musl /usr/lib/musl/lib
        /usr/local/musl/lib
  NO_DEFAULT_PATH)

# The specs file is gcc's; other compilers link the stub against glibc.
if(QELPAK_MUSL_SPECS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(STATUS "Extractor stub: static, against musl (${QELPAK_MUSL_SPECS})")
  set(QELPAK_STUB_LIBC_FLAGS -specs=${QELPAK_MUSL_SPECS})
else()
  message(WARNING "musl-tools not found: the extractor stub is linked statically against "
                  "glibc and comes out many times larger (apt-get install musl-tools)")
  set(QELPAK_STUB_LIBC_FLAGS "")
endif()

# The walk, host-neutral: every stub and every host program compiles
# exactly this, with one host layer.
set(QELPAK_WALK_SOURCES src/extractor/extractor.cpp)
# The format's plain-C part, which every stub compiles: the rules on stored
# names, the content checksum, the readers of the records and of the entry
# table, and the byte source over a C stream they read.  Below both the walk
# and the format module.
set(QELPAK_FORMAT_C_SOURCES src/format/names.cpp src/format/checksum.cpp src/format/entry_table.cpp
  src/format/file_source.cpp src/format/records.cpp)

# What a stub that decodes blocks (format/block_source.h) compiles on top
# of its walk, by codec: the block source, the codec's decoding and the
# host's threads.  The codec's library itself is linked by path
# (qelpak_codec_library).
set(QELPAK_BLOCK_SOURCES src/format/block_source.cpp)
set(QELPAK_POSIX_THREAD_SOURCES src/platform/posix/posix_threads.cpp)
# The legacy formats' entry points, failing, keep their decoders out of the image.
set(QELPAK_DECODE_zstd_SOURCES ${QELPAK_BLOCK_SOURCES} src/format/codec_zstd.cpp src/format/codec_zstd_legacy.cpp
    ${QELPAK_POSIX_THREAD_SOURCES})
set(QELPAK_DECODE_deflate_SOURCES ${QELPAK_BLOCK_SOURCES} src/format/codec_deflate.cpp
    src/platform/windows/windows_threads.cpp)
set(QELPAK_DECODE_lzma2_SOURCES ${QELPAK_BLOCK_SOURCES} src/format/codec_lzma.cpp ${QELPAK_POSIX_THREAD_SOURCES})

# qelpak_stub_sources(<VARIABLE> <host> [FOR_TOOL] [DECODE <codec>])
#   The sources of the walk on <host> (linux, windows, dos), in the order
#   its stub links them (the order places the code in the image): the
#   stub's main, the walk, the format's C part and the host's layer.  With
#   FOR_TOOL (linux only), the walk and the layer as the qelpak tool and
#   the tests link them: no stub main, the format's C part from
#   qelpak_format_c, and the C library's own heap.  With DECODE, those of
#   the stub that decodes <codec> (zstd, lzma2, deflate): the same, and the
#   decoding's after them.
function(qelpak_stub_sources variable host)
  cmake_parse_arguments(PARSE_ARGV 2 arg "FOR_TOOL" "DECODE" "")
  set(posix src/platform/posix)
  set(sources src/extractor/stub_main.cpp ${QELPAK_WALK_SOURCES} ${QELPAK_FORMAT_C_SOURCES})
  if(host STREQUAL "linux")
    list(APPEND sources ${posix}/posix_world.cpp ${posix}/small_heap.cpp src/extractor/options.cpp
         src/extractor/inspect.cpp src/platform/common/reasons.cpp ${posix}/posix_stub.cpp)
    if(arg_FOR_TOOL)
      list(REMOVE_ITEM sources src/extractor/stub_main.cpp ${QELPAK_FORMAT_C_SOURCES}
           ${posix}/small_heap.cpp)
    endif()
  elseif(host STREQUAL "windows" AND NOT arg_FOR_TOOL)
    list(APPEND sources src/extractor/options.cpp src/extractor/inspect.cpp src/platform/common/reasons.cpp
         src/platform/windows/windows_world.cpp src/platform/windows/start.cpp)
  elseif(host STREQUAL "dos" AND NOT arg_FOR_TOOL)
    # And the start-up code, start.S, which cmake/DosStub.cmake assembles.
    list(APPEND sources src/platform/dos/dos_world.cpp src/platform/dos/dos_stdio.cpp
         src/platform/dos/dos_services.cpp)
  else()
    message(FATAL_ERROR "qelpak_stub_sources: no walk for ${host} ${ARGN}")
  endif()
  if(arg_DECODE)
    list(APPEND sources ${QELPAK_DECODE_${arg_DECODE}_SOURCES})
  endif()
  set(${variable} ${sources} PARENT_SCOPE)
endfunction()

# qelpak_codec_library(<VARIABLE> <codec> <triplet> [<architecture>])
#   The static library of <codec> for the processor of the multiarch
#   <triplet> ("aarch64-linux-gnu"; Debian's <architecture> "arm64", none
#   for this host's), which a stub that decodes it links by its path:
#   Debian's own build, zstd's libzstd.a of libzstd-dev or LZMA2's
#   liblzma.a of liblzma-dev for that architecture.  <VARIABLE> is "" where it is not installed, and
#   <VARIABLE>_MISSING then says what to install.  The header is
#   architecture-independent, in /usr/include, which the stub reaches
#   after its C library's own (QELPAK_CODEC_FLAGS_<codec>).
function(qelpak_codec_library variable codec triplet)
  set(${variable} "" PARENT_SCOPE)
  if(codec STREQUAL "zstd")
    set(library /usr/lib/${triplet}/libzstd.a)
    set(header /usr/include/zstd.h)
    set(package libzstd-dev)
  elseif(codec STREQUAL "lzma2")
    set(library /usr/lib/${triplet}/liblzma.a)
    set(header /usr/include/lzma.h)
    set(package liblzma-dev)
  else()
    message(FATAL_ERROR "qelpak_codec_library: no library for the codec ${codec}")
  endif()
  if(ARGC GREATER 3)
    string(APPEND package ":${ARGV3}")
  endif()
  if(EXISTS ${library} AND EXISTS ${header})
    set(${variable} ${library} PARENT_SCOPE)
  else()
    set(${variable}_MISSING "${library} is missing (apt-get install ${package})" PARENT_SCOPE)
  endif()
endfunction()

# The flags of the stub that decodes <codec>: its definition
# (format/features.h) and, behind the C library's headers, the codec's.
set(QELPAK_CODEC_FLAGS_zstd -DQELPAK_DECODE_ZSTD -idirafter /usr/include)
set(QELPAK_CODEC_FLAGS_lzma2 -DQELPAK_DECODE_LZMA2 -idirafter /usr/include)
set(QELPAK_CODEC_FLAGS_deflate -DQELPAK_DECODE_DEFLATE)

# The compile flags of every stub, whatever its system and processor; each
# system adds its own (QELPAK_LINUX_STUB_FLAGS below, cmake/WindowsStub.cmake,
# cmake/DosStub.cmake).  Size first: no C++ runtime, no unwind tables,
# nothing unreferenced.  The same bytes from the same source (qelpak verify
# knows a stub by its digest): no path of the source or build tree reaches
# the image.
set(QELPAK_STUB_FLAGS -Os -g0 -DNDEBUG
    -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-stack-protector -fno-threadsafe-statics -ffunction-sections
    -I${PROJECT_SOURCE_DIR}/src -DQELPAK_STUB_VERSION=${PROJECT_VERSION}
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.
    -Wall -Wextra)
# The Linux stubs' own, for the host's (qelpak_add_stub) and the cross
# builds (cmake/CrossStub.cmake); what the stub carries follows from its one
# definition (src/format/features.h).
set(QELPAK_LINUX_STUB_FLAGS -fdata-sections -DQELPAK_STUB_LINUX)
# A small common page size lets the data segment follow the code in the
# file at once, instead of padded to the next 4 KiB: the loader maps
# pages whatever the offset within one.
set(QELPAK_STUB_LINK_FLAGS -static -s -Wl,--gc-sections -Wl,-z,norelro -Wl,--build-id=none
    -Wl,-z,noseparate-code -Wl,-z,common-page-size=16)

# qelpak_add_stub(NAME [DECODE <codec> LIBRARY <file>]): the Linux stub of
# this host's processor, built by the project's own compiler; with DECODE,
# the one that decodes <codec>, linked with its static library <file>.
function(qelpak_add_stub name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DECODE;LIBRARY" "")
  set(codec_flags "")
  if(arg_DECODE)
    qelpak_stub_sources(sources linux DECODE ${arg_DECODE})
    set(codec_flags ${QELPAK_CODEC_FLAGS_${arg_DECODE}})
  else()
    qelpak_stub_sources(sources linux)
  endif()
  add_executable(${name} ${sources})
  # These come after the build type's flags and override them (-Os its -O,
  # -g0 its -g, NDEBUG always).
  target_compile_options(${name} PRIVATE ${QELPAK_STUB_LIBC_FLAGS} ${QELPAK_STUB_FLAGS}
                         ${QELPAK_LINUX_STUB_FLAGS} ${codec_flags})
  target_link_options(${name} PRIVATE ${QELPAK_STUB_LIBC_FLAGS} ${QELPAK_STUB_LINK_FLAGS})
  if(arg_LIBRARY)
    target_link_libraries(${name} PRIVATE ${arg_LIBRARY})
  endif()
  # Link with the C driver: the stub uses the C library alone.
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
endfunction()
