# Installed documentation and the Debian package (cpack -G DEB), made to
# pass lintian: compressed manual pages, a copyright file in the machine-
# readable form built from LICENSE, a Debian changelog, stripped binaries
# and dependencies computed from them.

set(SIFT_PACKAGE_MAINTAINER "linksift maintainers <maintainers@linksift.invalid>"
  CACHE STRING "Maintainer field of the Debian package: a distributor puts in their own")
set(SIFT_PACKAGE_RELEASE 1
  CACHE STRING "Debian revision of the package, counted up for each package of one version")
set(SIFT_DEBIAN_VERSION "${PROJECT_VERSION}-${SIFT_PACKAGE_RELEASE}")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# gzip -9n: best compression, no name or time stamp, so the bytes depend on
# the content only. Files are installed uncompressed if gzip is missing.
find_program(GZIP_PROGRAM gzip)
function(sift_install_compressed source destination)
  get_filename_component(name "${source}" NAME)
  if(GZIP_PROGRAM)
    set(compressed "${CMAKE_CURRENT_BINARY_DIR}/compressed/${name}.gz")
    add_custom_command(OUTPUT "${compressed}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/compressed"
      COMMAND ${GZIP_PROGRAM} -9n -c "${source}" > "${compressed}"
      DEPENDS "${source}" VERBATIM)
    string(MAKE_C_IDENTIFIER "compress_${name}" target)
    add_custom_target(${target} ALL DEPENDS "${compressed}")
    install(FILES "${compressed}" DESTINATION "${destination}")
  else()
    install(FILES "${source}" DESTINATION "${destination}")
  endif()
endfunction()

# The compiler's identification notes are of no use in an installed binary.
if(CMAKE_OBJCOPY)
  foreach(tool linksift assetsift)
    add_custom_command(TARGET ${tool} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:${tool}> VERBATIM)
  endforeach()
endif()

foreach(tool linksift assetsift)
  sift_install_compressed("${PROJECT_SOURCE_DIR}/man/${tool}.1" "${CMAKE_INSTALL_MANDIR}/man1")
endforeach()

# The copyright file: LICENSE in the machine-readable form, the licence
# text indented, with " ." for its empty lines.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" notice "${license}")
set(holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*\n\n(Permission)" "\\1" terms "${license}")
string(REGEX REPLACE "\n+$" "" terms "${terms}")
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/copyright" CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: linksift
Source: the linksift source tree

Files: *
Copyright: ${holder}
License: Expat
 ${terms}
" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in"
  "${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian" @ONLY)
sift_install_compressed("${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian" "${CMAKE_INSTALL_DOCDIR}")

install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME linksift)

set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME linksift)
set(CPACK_PACKAGE_VENDOR "The linksift developers")
set(CPACK_PACKAGE_CONTACT "${SIFT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SIFT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${SIFT_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print quoted href and src values from raw text")
set(CPACK_PACKAGE_DESCRIPTION
"Two small filters: linksift prints the value of every href=\"...\" in its
input, assetsift the value of every src=\"...\", one value a line, in input
order. They do not parse markup: each looks for its exact bytes anywhere in
the input and copies what follows, up to the next double quote. They read
one file or standard input, run in constant memory and scan at a speed
close to that of reading the input.")
set(CPACK_STRIP_FILES ON)
find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL aarch64)
  # Debian's name for the target, not the host's; dpkg-shlibdeps knows only
  # the host's libraries.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
elseif(DPKG_SHLIBDEPS_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found (dpkg-dev): the package will depend on libc6 unversioned")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
