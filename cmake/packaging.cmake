# Install rules and packages: a Debian package for each Linux build, a zip
# for each Windows build. `cpack` in a build directory makes the package.
include(GNUInstallDirs)

# The project has no mail domain of its own: rather than make one up that may
# be someone else's, the address is under .invalid, a name reserved never to
# resolve (RFC 6761). A release with a real address passes it here.
set(BYTEPATCH_PACKAGE_CONTACT "The bytepatch developers <bytepatch@bytepatch.invalid>"
    CACHE STRING "Maintainer named in the packages")

if(WIN32)
  # A Windows user unpacks the zip and finds the program and its notes side
  # by side, the notes readable in Notepad.
  install(TARGETS bytepatch RUNTIME DESTINATION .)
  function(bytepatch_install_windows_text source name)
    # Read and rewritten rather than configured: the text is not a template.
    file(READ ${source} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${PROJECT_BINARY_DIR}/${name} "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    install(FILES ${PROJECT_BINARY_DIR}/${name} DESTINATION .)
  endfunction()
  set(readme ${PROJECT_SOURCE_DIR}/README.md)
  if(EXISTS ${readme})
    bytepatch_install_windows_text(${readme} README.txt)
  endif()
  # The licence asks that its notice go with every copy.
  bytepatch_install_windows_text(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt)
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
  # Debian wants the licence in its machine-readable copyright format. It is
  # made from LICENSE, so that the two cannot disagree; "Expat" is that
  # format's name for this text of the MIT licence.
  set(licence ${PROJECT_SOURCE_DIR}/LICENSE)
  file(READ ${licence} licence_text)
  string(REPLACE "\r\n" "\n" licence_text "${licence_text}")
  if(NOT licence_text MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE is not the MIT licence with one copyright line")
  endif()
  set(licence_holder "${CMAKE_MATCH_1}")
  set(licence_text "${CMAKE_MATCH_2}")
  # A field's text goes on indented lines, an empty line written as " ."
  # (twice: a run of empty lines shares its newlines between matches).
  string(REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
  string(REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
  string(REPLACE "\n" "\n " licence_text " ${licence_text}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${licence})

  # The package's own documents, and the manual pages compressed as Debian
  # ships them, go into the tree that CPack has staged, not into `cmake
  # --install`: a copy installed under a prefix is no Debian package, and its
  # manual page reads the same plain. `gzip -n` leaves out the name and time,
  # so the same changelog always makes the same bytes.
  set(stage_script ${PROJECT_BINARY_DIR}/bytepatch-stage-deb.cmake)
  file(CONFIGURE OUTPUT ${stage_script} @ONLY CONTENT [=[
set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/${CPACK_PACKAGE_NAME}")
# Copied, not installed: file(INSTALL) would put DESTDIR, the staged tree
# itself, in front of a path that already holds it.
file(COPY "@PROJECT_BINARY_DIR@/packaging/copyright" "@PROJECT_SOURCE_DIR@/packaging/changelog"
     DESTINATION "${doc}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+$")
foreach(file IN LISTS pages ITEMS "${doc}/changelog")
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endforeach()
]=])
  set(CPACK_PRE_BUILD_SCRIPTS ${stage_script})
endif()

include(CPack)
