# The Linux stub for other processors: the sources and flags of qelpak-sfx
# (cmake/Stub.cmake: qelpak_stub_sources, QELPAK_LINUX_STUB_FLAGS), compiled by a
# cross compiler against that processor's musl.  CMake allows one C++
# compiler per project, so each is a custom build, as the DOS stub's is.
#
# qelpak_add_cross_stub(<VARIABLE> FILE <name> TARGET <target> SYSTEM <label>
#                       [OPTION <create --target value>] COMPILER <prefix> MUSL <dir>
#                       LIMIT <bytes> [FLAGS <flag>...] EMULATOR <program>...
#                       [ZSTD <triplet> <architecture> ZSTD_LIMIT <bytes>
#                        [LZMA2_LIMIT <bytes>]])
#   Builds ${CMAKE_BINARY_DIR}/<name> with <prefix>-g++ (compile) and
#   <prefix>-gcc (link) and the specs of musl's /usr/lib/<dir>, as part of
#   the ALL target <target>, and sets <VARIABLE> to its path.  FLAGS come on
#   top of the stub's own flags, in the compile and in the link.  The link
#   fails when the image is over LIMIT bytes.  Where the tools are missing,
#   <VARIABLE> is "" and a message says why.
#   With ZSTD, also the stub that decodes zstd, <name>-zstd (target
#   <target> with _zstd before its _stub), linked with Debian's libzstd.a of
#   the multiarch <triplet> (libzstd-dev:<architecture>) and held to
#   ZSTD_LIMIT, in <VARIABLE> with _ZSTD before its _STUB; "" where the
#   library is missing, which a message says.  With LZMA2_LIMIT, also the
#   stub that decodes LZMA2, <name>-lzma2 (_lzma2_stub, _LZMA2_STUB), linked
#   with liblzma.a (liblzma-dev:<architecture>) of the same <triplet>.
#   <VARIABLE>_EMULATOR_NAME is the first EMULATOR name, for messages.
#   <VARIABLE>_EMULATOR is the first EMULATOR program found (or ""), which
#   the tests run the stub under, called by its path: binfmt need not be
#   registered for it.

function(qelpak_cross_stub_possible result)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CXX;CC;SPECS" "FLAGS")
  set(${result} FALSE PARENT_SCOPE)
  set(probe ${CMAKE_BINARY_DIR}/cross-probe-${result})
  file(MAKE_DIRECTORY ${probe})
  file(WRITE ${probe}/probe.cpp "#include <stdio.h>\nint main() { return puts(\"\") < 0; }\n")
  execute_process(
    COMMAND ${arg_CXX} -specs=${arg_SPECS} ${arg_FLAGS} -c probe.cpp -o probe.o
    WORKING_DIRECTORY ${probe} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE why)
  if(NOT failed)
    execute_process(
      COMMAND ${arg_CC} -specs=${arg_SPECS} ${arg_FLAGS} ${QELPAK_STUB_LINK_FLAGS} probe.o -o probe
      WORKING_DIRECTORY ${probe} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE why)
  endif()
  if(failed)
    string(STRIP "${why}" why)
    if(NOT why)
      set(why "${failed}")
    endif()
    set(QELPAK_CROSS_WHY "${arg_CXX} cannot build a static program against musl: ${why}"
        PARENT_SCOPE)
    return()
  endif()
  set(${result} TRUE PARENT_SCOPE)
endfunction()

function(qelpak_add_cross_stub variable)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILE;TARGET;SYSTEM;OPTION;COMPILER;MUSL;LIMIT;ZSTD_LIMIT;LZMA2_LIMIT"
                        "FLAGS;EMULATOR;ZSTD")
  set(${variable} "" PARENT_SCOPE)
  foreach(codec ZSTD LZMA2)
    string(REGEX REPLACE "_STUB$" "_${codec}_STUB" codec_variable ${variable})
    set(${codec_variable} "" PARENT_SCOPE)
  endforeach()
  set(${variable}_EMULATOR "" PARENT_SCOPE)
  list(GET arg_EMULATOR 0 emulator_name)
  set(${variable}_EMULATOR_NAME ${emulator_name} PARENT_SCOPE)
  find_program(${variable}_EMULATOR_PROGRAM NAMES ${arg_EMULATOR})
  if(${variable}_EMULATOR_PROGRAM)
    set(${variable}_EMULATOR ${${variable}_EMULATOR_PROGRAM} PARENT_SCOPE)
  endif()
  set(skipped "${arg_SYSTEM} Linux stub: skipped")
  set(unavailable "")
  if(arg_OPTION)
    set(unavailable "; create --target ${arg_OPTION} is unavailable")
  endif()

  find_program(${variable}_CXX ${arg_COMPILER}-g++)
  find_program(${variable}_CC ${arg_COMPILER}-gcc)
  # Debian's musl-dev for that architecture (dpkg --add-architecture first).
  find_file(${variable}_MUSL_SPECS musl-gcc.specs PATHS /usr/lib/${arg_MUSL} /usr/local/musl/${arg_MUSL}
            NO_DEFAULT_PATH)
  set(cxx ${${variable}_CXX})
  set(cc ${${variable}_CC})
  set(specs ${${variable}_MUSL_SPECS})
  if(NOT cxx OR NOT cc)
    message(STATUS "${skipped}, ${arg_COMPILER}-g++ and -gcc are needed${unavailable}")
    return()
  endif()
  if(NOT specs)
    message(STATUS "${skipped}, musl for it is missing (/usr/lib/${arg_MUSL}/musl-gcc.specs)"
                   "${unavailable}")
    return()
  endif()
  qelpak_cross_stub_possible(possible_${arg_TARGET} CXX ${cxx} CC ${cc} SPECS ${specs}
                             FLAGS ${arg_FLAGS})
  if(NOT possible_${arg_TARGET})
    message(STATUS "${skipped}, ${QELPAK_CROSS_WHY}${unavailable}")
    return()
  endif()

  # The host stub's flags, and the standard that CMake gives qelpak-sfx
  # from CMAKE_CXX_STANDARD.
  set(flags -specs=${specs} -std=c++${CMAKE_CXX_STANDARD} ${QELPAK_STUB_FLAGS}
      ${QELPAK_LINUX_STUB_FLAGS} ${arg_FLAGS})
  qelpak_stub_sources(sources linux)
  qelpak_link_cross_stub(${arg_FILE} ${arg_TARGET} "the ${arg_SYSTEM} Linux stub" ${arg_LIMIT}
                         "" SOURCES ${sources} FLAGS ${flags})
  message(STATUS "${arg_SYSTEM} Linux stub: ${arg_FILE}, built with ${cxx} against musl (${specs})")
  set(${variable} ${CMAKE_BINARY_DIR}/${arg_FILE} PARENT_SCOPE)

  if(NOT arg_ZSTD)
    return()
  endif()
  list(GET arg_ZSTD 0 triplet)
  list(GET arg_ZSTD 1 architecture)
  set(codecs zstd)
  if(arg_LZMA2_LIMIT)
    list(APPEND codecs lzma2)
  endif()
  foreach(codec ${codecs})
    string(TOUPPER ${codec} upper)
    string(REGEX REPLACE "_STUB$" "_${upper}_STUB" codec_variable ${variable})
    qelpak_codec_library(library ${codec} ${triplet} ${architecture})
    if(NOT library)
      message(STATUS "${arg_SYSTEM} ${codec} Linux stub: skipped, ${library_MISSING}; create makes no "
                     "${codec} files for ${arg_OPTION}")
      continue()
    endif()
    qelpak_stub_sources(sources linux DECODE ${codec})
    string(REGEX REPLACE "_stub$" "_${codec}_stub" target ${arg_TARGET})
    qelpak_link_cross_stub(${arg_FILE}-${codec} ${target} "the ${arg_SYSTEM} ${codec} Linux stub"
                           ${arg_${upper}_LIMIT} ${library} SOURCES ${sources} FLAGS ${flags}
                           ${QELPAK_CODEC_FLAGS_${codec}})
    message(STATUS "${arg_SYSTEM} ${codec} Linux stub: ${arg_FILE}-${codec}, with ${library}")
    set(${codec_variable} ${CMAKE_BINARY_DIR}/${arg_FILE}-${codec} PARENT_SCOPE)
  endforeach()
endfunction()

# qelpak_link_cross_stub(<file> <target> <shown> <limit> <library> SOURCES <source>...
#                        FLAGS <flag>...)
#   The objects of SOURCES compiled with FLAGS and linked, with <library>
#   where it is not "", into ${CMAKE_BINARY_DIR}/<file> by the ALL target
#   <target>; the link fails past <limit> bytes.
function(qelpak_link_cross_stub file target shown limit library)
  cmake_parse_arguments(PARSE_ARGV 5 arg "" "" "SOURCES;FLAGS")
  qelpak_compile_objects(objects DIR ${CMAKE_BINARY_DIR}/${target} COMPILER ${cxx}
                         FOR "${shown}" FLAGS ${arg_FLAGS} SOURCES ${arg_SOURCES})
  set(image ${CMAKE_BINARY_DIR}/${file})
  # The compile's flags again: with link-time optimisation the code is made
  # here.
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${cc} ${arg_FLAGS} ${QELPAK_STUB_LINK_FLAGS} -o ${image} ${objects} ${library}
    COMMAND ${CMAKE_COMMAND} -DFILE=${image} -DLIMIT=${limit} -P
            ${PROJECT_SOURCE_DIR}/cmake/stub_size.cmake
    DEPENDS ${objects} ${library} ${PROJECT_SOURCE_DIR}/cmake/stub_size.cmake
    COMMENT "Linking ${shown} ${file}")
  add_custom_target(${target} ALL DEPENDS ${image})
endfunction()

# arm64.  The tiny code model reaches any address of the image (code, data
# and the buffers, well under its 1 MiB) in one instruction where the small
# one takes two, and link-time optimisation folds the calls made once into
# their callers: each saves about 2 % of the image, which keeps it within
# 52 KiB (with the x86-64 stub's flags alone it is over).
qelpak_add_cross_stub(QELPAK_LINUX_ARM64_STUB
  FILE qelpak-sfx-linux-arm64 TARGET linux_arm64_stub SYSTEM arm64 OPTION linux-arm64
  COMPILER aarch64-linux-gnu MUSL aarch64-linux-musl LIMIT 53248
  FLAGS -mcmodel=tiny -flto EMULATOR qemu-aarch64-static qemu-aarch64
  ZSTD aarch64-linux-gnu arm64 ZSTD_LIMIT 327680 LZMA2_LIMIT 196608)


# The 32-bit processors: link-time optimisation alone keeps each within
# 40 KiB.  Their `long` has 32 bits; the walk seeks through Seek_File
# (src/format/file_offset.h), whose offsets are 64 bits wide, so an archive
# past 2 GiB is read as on the 64-bit stubs.
qelpak_add_cross_stub(QELPAK_LINUX_I386_STUB
  FILE qelpak-sfx-linux-i386 TARGET linux_i386_stub SYSTEM i386 OPTION linux-i386
  COMPILER i686-linux-gnu MUSL i386-linux-musl LIMIT 53248
  FLAGS -flto EMULATOR qemu-i386-static qemu-i386
  ZSTD i386-linux-gnu i386 ZSTD_LIMIT 327680 LZMA2_LIMIT 196608)
qelpak_add_cross_stub(QELPAK_LINUX_ARMHF_STUB
  FILE qelpak-sfx-linux-armhf TARGET linux_armhf_stub SYSTEM armhf OPTION linux-armhf
  COMPILER arm-linux-gnueabihf MUSL arm-linux-musleabihf LIMIT 53248
  FLAGS -flto EMULATOR qemu-arm-static qemu-arm
  ZSTD arm-linux-gnueabihf armhf ZSTD_LIMIT 327680 LZMA2_LIMIT 196608)
