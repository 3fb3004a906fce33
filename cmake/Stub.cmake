# qelpak_add_stub(NAME SOURCES...): the extractor stub, a static executable
# that needs nothing at run time.  Built against musl where musl-tools is
# installed (a fraction of glibc's static size), else against static glibc.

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

# The flags of every Linux stub, whatever its processor: the build of the
# host's (qelpak_add_stub) and the cross builds (cmake/CrossStub.cmake).
# Size first: no C++ runtime, no unwind tables, nothing unreferenced.  The
# same bytes from the same source (qelpak verify knows a stub by its
# digest): no path of the source or build tree reaches the image.
set(QELPAK_STUB_COMPILE_FLAGS -Os -g0 -DNDEBUG
    -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-stack-protector -ffunction-sections -fdata-sections
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.
    -Wall -Wextra -DQELPAK_STUB_VERSION=${PROJECT_VERSION})
# A small common page size lets the data segment follow the code in the
# file at once, instead of padded to the next 4 KiB: the loader maps
# pages whatever the offset within one.
set(QELPAK_STUB_LINK_FLAGS -static -s -Wl,--gc-sections -Wl,-z,norelro -Wl,--build-id=none
    -Wl,-z,noseparate-code -Wl,-z,common-page-size=16)

function(qelpak_add_stub name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  # These come after the build type's flags and override them (-Os its -O,
  # -g0 its -g, NDEBUG always).
  target_compile_options(${name} PRIVATE ${QELPAK_STUB_LIBC_FLAGS} ${QELPAK_STUB_COMPILE_FLAGS})
  target_link_options(${name} PRIVATE ${QELPAK_STUB_LIBC_FLAGS} ${QELPAK_STUB_LINK_FLAGS})
  # Link with the C driver: the stub uses the C library alone.
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
endfunction()
