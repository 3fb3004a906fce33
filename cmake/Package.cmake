# What `cmake --install` and `cpack -G DEB` put where, the same for both:
#   bin/qelpak                               the tool
#   lib/qelpak/qelpak-sfx                    the host's extractor stub, off PATH:
#                                            run alone it has no archive to extract
#   lib/qelpak/qelpak-sfx-zstd               the one that decodes zstd, where built
#   lib/qelpak/qelpak-sfx-lzma2              the one that decodes LZMA2, where built
#   share/man/man1/qelpak.1.gz
#   share/bash-completion/completions/qelpak
#   share/doc/qelpak/copyright               Debian's machine-readable form
#   share/doc/qelpak/changelog.gz            made from CHANGELOG.md
# The stubs of other systems (Windows, Linux on other processors, DOS) live only inside qelpak, so that the
# package holds no binary of another architecture.

set(QELPAK_MAINTAINER "the QELPAK developers <qelpak@example.org>"
    CACHE STRING "The package's maintainer, \"Name <address>\"")

# The changelog's newest section is this release.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md newest REGEX "^## " LIMIT_COUNT 1)
if(NOT newest MATCHES "^## ${PROJECT_VERSION} \\(")
  message(FATAL_ERROR "CHANGELOG.md: the newest section is \"${newest}\", "
                      "not one for ${PROJECT_VERSION} (\"## ${PROJECT_VERSION} (YYYY-MM-DD)\")")
endif()

# The man page's heading names this release too.
file(STRINGS ${PROJECT_SOURCE_DIR}/docs/qelpak.1 heading REGEX "^\\.TH " LIMIT_COUNT 1)
if(NOT heading MATCHES "\"qelpak ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "docs/qelpak.1: the heading \"${heading}\" does not name qelpak ${PROJECT_VERSION}")
endif()

find_program(QELPAK_GZIP gzip REQUIRED)
set(package_dir ${PROJECT_BINARY_DIR}/package)
# -n: no name or time stamp in the header, so the bytes depend on the text alone.
add_custom_command(
  OUTPUT ${package_dir}/qelpak.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${package_dir}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/qelpak.1 ${package_dir}/qelpak.1
  COMMAND ${QELPAK_GZIP} -9nf ${package_dir}/qelpak.1
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/qelpak.1
  COMMENT "Compressing the man page"
  VERBATIM)
add_custom_command(
  OUTPUT ${package_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md
          -DOUTPUT=${package_dir}/changelog -DPACKAGE=qelpak "-DMAINTAINER=${QELPAK_MAINTAINER}"
          -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  COMMAND ${QELPAK_GZIP} -9nf ${package_dir}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  COMMENT "Writing the Debian changelog from CHANGELOG.md"
  VERBATIM)
add_custom_target(package_files ALL DEPENDS ${package_dir}/qelpak.1.gz ${package_dir}/changelog.gz)

install(TARGETS qelpak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# As built, byte for byte (its digest is what verify knows it by; it is
# stripped already).
install(PROGRAMS $<TARGET_FILE:qelpak-sfx> DESTINATION lib/qelpak)
foreach(codec zstd lzma2)
  if(TARGET qelpak-sfx-${codec})
    install(PROGRAMS $<TARGET_FILE:qelpak-sfx-${codec}> DESTINATION lib/qelpak)
  endif()
endforeach()
install(FILES ${package_dir}/qelpak.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where bash-completion looks for a command's completion on first use.
install(FILES ${PROJECT_SOURCE_DIR}/completions/qelpak.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME qelpak)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${package_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qelpak)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME qelpak)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qelpak)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${QELPAK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QELPAK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make and examine self-extracting archives")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "qelpak builds self-extracting files from a folder: one executable, a small\n"
    "static extractor stub with an archive behind it, for Linux (x86-64, arm64,\n"
    "i386 or armhf), Windows or DOS. Run, the file creates one directory and\n"
    "writes the stored tree into it, checking every content against its\n"
    "CRC-32C. qelpak also lists, verifies, extracts and describes such files\n"
    "without running them.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The tool is stripped in the package; the stub was stripped when linked.
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
