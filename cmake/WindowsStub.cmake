# The Windows extractor stub, qelpak-sfx-windows.exe: the same walk as
# qelpak-sfx, built by mingw-w64 as an x86-64 console program for Windows 7
# and later, with the Windows host layer and an entry point of its own in
# place of the C runtime's start-up code.  It imports from kernel32.dll and
# msvcrt.dll alone: Windows 7 has no universal C runtime.
#
# Sets QELPAK_WINDOWS_STUB to the executable's path, or to "" (with a
# message) where the cross compiler is missing, and defines the target
# windows_stub.
#
# Beside it, qelpak-sfx-windows-deflate.exe: the same walk that also reads
# compressed archives of deflate blocks, decoded by zlib's inflate from
# Debian's libz-mingw-w64-dev, linked in from its static library.  Sets
# QELPAK_WINDOWS_DEFLATE_STUB to its path, or to "" (with a message) where
# that library is missing, and defines the target windows_deflate_stub.

set(QELPAK_WINDOWS_STUB "")
set(QELPAK_WINDOWS_DEFLATE_STUB "")
set(QELPAK_WINDOWS_HOST_DRIVER "")
set(QELPAK_WINDOWS_DIR ${PROJECT_SOURCE_DIR}/src/platform/windows)
# The link fails past this: the stub travels with every file made for
# Windows.
set(QELPAK_WINDOWS_STUB_LIMIT 49152)

find_program(QELPAK_MINGW_CXX x86_64-w64-mingw32-g++)
if(NOT QELPAK_MINGW_CXX)
  message(STATUS "Windows stub: skipped, x86_64-w64-mingw32-g++ is not installed "
                 "(apt-get install g++-mingw-w64-x86-64); create --target windows is unavailable")
  add_custom_target(windows_stub)
  add_custom_target(windows_deflate_stub)
  return()
endif()

# The stubs' flags (cmake/Stub.cmake), exact whatever the build type, and
# Windows' own: Windows 7's API, msvcrt's own printf family, not
# mingw-w64's.  No -fdata-sections: the linker's script for PE takes only
# .bss itself into .bss, and would write zero-filled ".bss.NAME" sections
# into the file as data.
set(QELPAK_WINDOWS_FLAGS ${QELPAK_STUB_FLAGS}
    -D_WIN32_WINNT=0x0601 -D__USE_MINGW_ANSI_STDIO=0 -DWIN32_LEAN_AND_MEAN -DQELPAK_STUB_WINDOWS)

# Nothing of mingw-w64's start-up code or libraries but the import
# libraries of the two DLLs, and libgcc for the stack probe of large
# frames.  No time stamp in the header, so that the same sources give the
# same bytes.
set(QELPAK_WINDOWS_LINK_FLAGS -nostdlib -nostartfiles -static -s -Wl,--gc-sections
    -Wl,-e,Windows_Start -Wl,--subsystem,console:6.1 -Wl,--no-insert-timestamp
    -Wl,--major-os-version,6 -Wl,--minor-os-version,1)

qelpak_stub_sources(sources windows)
set(object_dir ${CMAKE_BINARY_DIR}/windows-stub)
qelpak_compile_objects(objects DIR ${object_dir} COMPILER ${QELPAK_MINGW_CXX} FOR Windows
                       FLAGS ${QELPAK_WINDOWS_FLAGS} SOURCES ${sources})

set(QELPAK_WINDOWS_STUB ${CMAKE_BINARY_DIR}/qelpak-sfx-windows.exe)
add_custom_command(
  OUTPUT ${QELPAK_WINDOWS_STUB}
  COMMAND ${QELPAK_MINGW_CXX} ${QELPAK_WINDOWS_FLAGS} ${QELPAK_WINDOWS_LINK_FLAGS}
          -Wl,-Map=${object_dir}/stub.map -o ${QELPAK_WINDOWS_STUB} ${objects}
          -lmsvcrt -lkernel32 -lgcc
  COMMAND ${CMAKE_COMMAND} -DFILE=${QELPAK_WINDOWS_STUB} -DLIMIT=${QELPAK_WINDOWS_STUB_LIMIT}
          -P ${PROJECT_SOURCE_DIR}/cmake/stub_size.cmake
  DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/cmake/stub_size.cmake
  COMMENT "Linking the Windows stub qelpak-sfx-windows.exe")
add_custom_target(windows_stub ALL DEPENDS ${QELPAK_WINDOWS_STUB})
message(STATUS "Windows stub: qelpak-sfx-windows.exe, built with ${QELPAK_MINGW_CXX}")

# For windows_host_test: the host layer driven by the arguments of a main of
# the test's own (tests/e2e/windows_host/driver.cpp), linked with the
# stub's objects but its main.
set(QELPAK_WINDOWS_HOST_DRIVER ${CMAKE_BINARY_DIR}/windows-host-driver.exe)
set(driver_objects ${objects})
list(FILTER driver_objects EXCLUDE REGEX "src_extractor_stub_main_cpp\\.o$")
qelpak_compile_objects(driver_main DIR ${object_dir}-driver COMPILER ${QELPAK_MINGW_CXX} FOR "Windows (host test)"
                       FLAGS ${QELPAK_WINDOWS_FLAGS} -I${PROJECT_SOURCE_DIR}/src
                       SOURCES tests/e2e/windows_host/driver.cpp)
add_custom_command(
  OUTPUT ${QELPAK_WINDOWS_HOST_DRIVER}
  COMMAND ${QELPAK_MINGW_CXX} ${QELPAK_WINDOWS_FLAGS} ${QELPAK_WINDOWS_LINK_FLAGS}
          -o ${QELPAK_WINDOWS_HOST_DRIVER} ${driver_main} ${driver_objects} -lmsvcrt -lkernel32 -lgcc
  DEPENDS ${driver_main} ${driver_objects}
  COMMENT "Linking the Windows host layer's test driver")
add_custom_target(windows_host_driver ALL DEPENDS ${QELPAK_WINDOWS_HOST_DRIVER})

# The stub that decodes deflate: the image above, the decoder and zlib.
# zlib's static library is linked by its path, since -lz would find the
# import library of zlib1.dll first: the stub imports from kernel32 and
# msvcrt alone.  Its inflate needs nothing of msvcrt's but malloc, free and
# memcpy, and nothing of zlib's CRC-32 (zlib_crc32.cpp).
set(QELPAK_WINDOWS_DEFLATE_STUB_LIMIT 131072)
find_file(QELPAK_MINGW_ZLIB libz.a PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH)
find_path(QELPAK_MINGW_ZLIB_INCLUDE zlib.h PATHS /usr/x86_64-w64-mingw32/include NO_DEFAULT_PATH)
if(NOT QELPAK_MINGW_ZLIB OR NOT QELPAK_MINGW_ZLIB_INCLUDE)
  message(STATUS "Windows deflate stub: skipped, zlib for mingw-w64 is not installed "
                 "(apt-get install libz-mingw-w64-dev); create --target windows stores")
  add_custom_target(windows_deflate_stub)
  return()
endif()

set(QELPAK_WINDOWS_DEFLATE_FLAGS ${QELPAK_WINDOWS_FLAGS} -DQELPAK_DECODE_DEFLATE)
qelpak_stub_sources(sources windows DECODE deflate)
list(APPEND sources src/platform/windows/zlib_crc32.cpp)
set(object_dir ${CMAKE_BINARY_DIR}/windows-deflate-stub)
qelpak_compile_objects(objects DIR ${object_dir} COMPILER ${QELPAK_MINGW_CXX} FOR "Windows (deflate)"
                       FLAGS ${QELPAK_WINDOWS_DEFLATE_FLAGS} SOURCES ${sources})

set(QELPAK_WINDOWS_DEFLATE_STUB ${CMAKE_BINARY_DIR}/qelpak-sfx-windows-deflate.exe)
add_custom_command(
  OUTPUT ${QELPAK_WINDOWS_DEFLATE_STUB}
  COMMAND ${QELPAK_MINGW_CXX} ${QELPAK_WINDOWS_DEFLATE_FLAGS} ${QELPAK_WINDOWS_LINK_FLAGS}
          -Wl,-Map=${object_dir}/stub.map -o ${QELPAK_WINDOWS_DEFLATE_STUB} ${objects}
          ${QELPAK_MINGW_ZLIB} -lmsvcrt -lkernel32 -lgcc
  COMMAND ${CMAKE_COMMAND} -DFILE=${QELPAK_WINDOWS_DEFLATE_STUB}
          -DLIMIT=${QELPAK_WINDOWS_DEFLATE_STUB_LIMIT} -P ${PROJECT_SOURCE_DIR}/cmake/stub_size.cmake
  DEPENDS ${objects} ${QELPAK_MINGW_ZLIB} ${PROJECT_SOURCE_DIR}/cmake/stub_size.cmake
  COMMENT "Linking the Windows stub qelpak-sfx-windows-deflate.exe")
add_custom_target(windows_deflate_stub ALL DEPENDS ${QELPAK_WINDOWS_DEFLATE_STUB})
message(STATUS "Windows deflate stub: qelpak-sfx-windows-deflate.exe, with ${QELPAK_MINGW_ZLIB}")
