# Install rules and packages: a Debian package for each Linux build, a zip
# for each Windows build. `cpack` in a build directory makes the package.
include(GNUInstallDirs)

set(BYTEPATCH_PACKAGE_CONTACT "bytepatch developers <bytepatch@example.org>"
    CACHE STRING "Maintainer named in the packages")

if(WIN32)
  # A Windows user unpacks the zip and finds the program and its notes side
  # by side, the notes readable in Notepad.
  install(TARGETS bytepatch RUNTIME DESTINATION .)
  set(readme ${PROJECT_SOURCE_DIR}/README.md)
  if(EXISTS ${readme})
    # Read and rewritten rather than configured: the text is not a template.
    file(READ ${readme} readme_text)
    string(REPLACE "\r\n" "\n" readme_text "${readme_text}")
    string(REPLACE "\n" "\r\n" readme_text "${readme_text}")
    file(WRITE ${PROJECT_BINARY_DIR}/README.txt "${readme_text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme})
    install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
  endif()
else()
  install(TARGETS bytepatch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/doc/bytepatch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME bytepatch)
set(CPACK_PACKAGE_VENDOR "bytepatch developers")
set(CPACK_PACKAGE_CONTACT "${BYTEPATCH_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "replace a byte string in a file by one of the same length")
# Line ends kept: the Debian control file wants lines of under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION [=[
bytepatch edits one file in place: it replaces every occurrence of a byte
string by another string of exactly the same length, so that no byte moves
and the file keeps its size, inode, owner and permissions. It checks the
file's four-byte signature, writes a byte-exact backup with the file's times
before it changes anything, and asks before it edits a file of another kind
or overwrites an earlier backup.]=])
# Only what a user runs: symbols are of no use in the installed program.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  # The architecture of the program actually built, not of the machine that
  # builds it: the linux32 build runs on a 64-bit host.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86|x86_64|AMD64|amd64)$")
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
    else()
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
    endif()
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    message(WARNING "bytepatch: no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}; "
                    "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
  endif()
  # 2.34 is the newest symbol version the program takes from the C library
  # (the 64-bit time calls of the 32-bit build and __libc_start_main).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Debian ships manual pages compressed; `cmake --install` leaves them
  # plain. The staged tree is compressed after CPack installs into it.
  set(compress_script ${PROJECT_BINARY_DIR}/bytepatch-compress-manpages.cmake)
  file(WRITE ${compress_script} [=[
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+$")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
endforeach()
]=])
  set(CPACK_PRE_BUILD_SCRIPTS ${compress_script})
endif()

include(CPack)
