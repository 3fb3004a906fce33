# The DOS extractor stub, qelpak-sfx-dos.exe: the same walk as qelpak-sfx, built
# as a 16-bit real-mode program (32-bit code, so it needs a 386) with the
# DOS platform layer in place of the C library.  The project's g++ targets it
# with -m16; the objects are linked flat at 100h and wrapped in an MZ
# header by make_dos_exe.
#
# Sets QELPAK_DOS_STUB to the executable's path, or leaves it empty (with a
# message) where the tools cannot make it.

set(QELPAK_DOS_STUB "")
set(QELPAK_DOS_DIR ${PROJECT_SOURCE_DIR}/src/platform/dos)
# The block content moves in; bench/dos.sh builds 1 to time the byte loop.
set(QELPAK_DOS_COPY_BLOCK 32768 CACHE STRING "Bytes per copy step in the DOS stub")

# The stubs' flags (cmake/Stub.cmake), exact whatever the build type, and
# DOS's own.  No builtins, because the layer's fwrite and fputs are not the
# C library's; no cmov, which an i386 (and DOSBox) does not know.
#
# The image must stay within 12 KiB, and in -m16 code every 32-bit
# instruction carries a size prefix, so each of these counts: arguments in
# registers (start.S calls accordingly), the stack kept at 4-byte
# alignment instead of 16 (no adjusting around calls), data aligned only
# as the ABI asks (no padding of arrays to 32 bytes), and link-time
# optimisation, which compiles the walk, the format code and the layer as
# one program (calls made once are folded in, arguments never used
# dropped).  They are used for the compile and the link alike.
set(QELPAK_DOS_FLAGS -m16 -march=i386 ${QELPAK_STUB_FLAGS} -mregparm=3 -mpreferred-stack-boundary=2
    -malign-data=abi -flto -ffreestanding -fno-builtin -fno-pic -fno-pie
    -fdata-sections --param=min-pagesize=0 -nostdinc -I${QELPAK_DOS_DIR}/include
    -DQELPAK_COPY_BLOCK=${QELPAK_DOS_COPY_BLOCK} -DQELPAK_TABLE_BLOCK=512 -DQELPAK_STUB_DOS)

# The link goes through the compiler, which runs the link-time
# optimisation, and takes nothing of the C library's.
set(QELPAK_DOS_LINK_FLAGS -nostdlib -static -Wl,-m,elf_i386 -Wl,--build-id=none
    -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments)

function(qelpak_dos_stub_possible result)
  set(${result} FALSE PARENT_SCOPE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(QELPAK_DOS_WHY "the DOS stub is built with g++ (the compiler is ${CMAKE_CXX_COMPILER_ID})"
        PARENT_SCOPE)
    return()
  endif()
  if(NOT CMAKE_OBJCOPY)
    set(QELPAK_DOS_WHY "objcopy (binutils) is needed" PARENT_SCOPE)
    return()
  endif()
  set(probe ${CMAKE_BINARY_DIR}/dos-probe)
  file(MAKE_DIRECTORY ${probe})
  file(WRITE ${probe}/probe.cpp "extern \"C\" int probe(int a) { return a + 1; }\n")
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} ${QELPAK_DOS_FLAGS} -c probe.cpp -o probe.o
    WORKING_DIRECTORY ${probe} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE why)
  if(NOT failed)
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} ${QELPAK_DOS_FLAGS} ${QELPAK_DOS_LINK_FLAGS} -Wl,-e,probe
              probe.o -o probe.elf
      WORKING_DIRECTORY ${probe} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE why)
  endif()
  if(failed)
    string(STRIP "${why}" why)
    set(QELPAK_DOS_WHY
        "the compiler cannot build 16-bit x86 code with link-time optimisation: ${why}"
        PARENT_SCOPE)
    return()
  endif()
  set(${result} TRUE PARENT_SCOPE)
endfunction()

qelpak_dos_stub_possible(possible)
if(NOT possible)
  message(STATUS "DOS stub: skipped, ${QELPAK_DOS_WHY}; create --target dos is unavailable")
  return()
endif()

qelpak_stub_sources(sources dos)
set(object_dir ${CMAKE_BINARY_DIR}/dos-stub)
file(MAKE_DIRECTORY ${object_dir})

add_custom_command(
  OUTPUT ${object_dir}/start.o
  COMMAND ${CMAKE_CXX_COMPILER} -m16 -c ${QELPAK_DOS_DIR}/start.S -o ${object_dir}/start.o
  DEPENDS ${QELPAK_DOS_DIR}/start.S
  COMMENT "Assembling the DOS start-up code")
qelpak_compile_objects(objects DIR ${object_dir} COMPILER ${CMAKE_CXX_COMPILER} FOR DOS
                       FLAGS ${QELPAK_DOS_FLAGS} SOURCES ${sources})
list(PREPEND objects ${object_dir}/start.o)

set(QELPAK_DOS_STUB ${CMAKE_BINARY_DIR}/qelpak-sfx-dos.exe)
add_custom_command(
  OUTPUT ${object_dir}/stub.img
  COMMAND ${CMAKE_CXX_COMPILER} ${QELPAK_DOS_FLAGS} ${QELPAK_DOS_LINK_FLAGS}
          -Wl,-T,${QELPAK_DOS_DIR}/dos.ld -Wl,--gc-sections -Wl,-Map=${object_dir}/stub.map
          -o ${object_dir}/stub.elf ${objects}
  COMMAND ${CMAKE_OBJCOPY} -O binary ${object_dir}/stub.elf ${object_dir}/stub.img
  DEPENDS ${objects} ${QELPAK_DOS_DIR}/dos.ld
  COMMENT "Linking the DOS stub image")
add_executable(make_dos_exe src/build/make_dos_exe.cpp)
target_link_libraries(make_dos_exe PRIVATE qelpak_format)
target_compile_options(make_dos_exe PRIVATE ${QELPAK_WARNINGS})
add_custom_command(
  OUTPUT ${QELPAK_DOS_STUB}
  COMMAND make_dos_exe ${object_dir}/stub.img ${QELPAK_DOS_STUB}
  DEPENDS make_dos_exe ${object_dir}/stub.img
  COMMENT "Writing the DOS stub qelpak-sfx-dos.exe")
add_custom_target(dos_stub ALL DEPENDS ${QELPAK_DOS_STUB})
message(STATUS "DOS stub: qelpak-sfx-dos.exe, built with ${CMAKE_CXX_COMPILER} -m16")
