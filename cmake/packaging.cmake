# Installed documentation and the Debian packages (cpack -G DEB), made to
# pass lintian: compressed manual pages, a copyright file in the machine-
# readable form built from LICENSE, a Debian changelog, stripped binaries
# and dependencies computed from them. Two packages: linksift, the
# programs, and sift-dask, the cluster runner, which is the same on every
# architecture (Architecture: all).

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
# COMPONENT: the package the file goes to (linksift when not given).
function(sift_install_compressed source destination)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "COMPONENT" "")
  if(NOT arg_COMPONENT)
    set(arg_COMPONENT linksift)
  endif()
  get_filename_component(name "${source}" NAME)
  if(GZIP_PROGRAM)
    set(compressed "${CMAKE_CURRENT_BINARY_DIR}/compressed/${arg_COMPONENT}/${name}.gz")
    add_custom_command(OUTPUT "${compressed}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/compressed/${arg_COMPONENT}"
      COMMAND ${GZIP_PROGRAM} -9n -c "${source}" > "${compressed}"
      DEPENDS "${source}" VERBATIM)
    string(MAKE_C_IDENTIFIER "compress_${arg_COMPONENT}_${name}" target)
    add_custom_target(${target} ALL DEPENDS "${compressed}")
    install(FILES "${compressed}" DESTINATION "${destination}" COMPONENT ${arg_COMPONENT})
  else()
    install(FILES "${source}" DESTINATION "${destination}" COMPONENT ${arg_COMPONENT})
  endif()
endfunction()

# The compiler's identification notes are of no use in an installed binary.
if(CMAKE_OBJCOPY)
  foreach(tool linksift assetsift sift-batch)
    add_custom_command(TARGET ${tool} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:${tool}> VERBATIM)
  endforeach()
endif()

foreach(tool linksift assetsift)
  sift_install_compressed("${SIFT_MAN_DIR}/${tool}.1" "${CMAKE_INSTALL_MANDIR}/man1")
endforeach()
sift_install_compressed("${PROJECT_SOURCE_DIR}/man/sift-dask.1" "${CMAKE_INSTALL_MANDIR}/man1"
  COMPONENT sift-dask)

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
set(SIFT_DASK_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/sift-dask")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/copyright" DESTINATION "${SIFT_DASK_DOCDIR}"
  COMPONENT sift-dask)

configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in"
  "${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian" @ONLY)
sift_install_compressed("${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian" "${CMAKE_INSTALL_DOCDIR}")
configure_file("${PROJECT_SOURCE_DIR}/packaging/sift-dask.changelog.Debian.in"
  "${CMAKE_CURRENT_BINARY_DIR}/sift-dask/changelog.Debian" @ONLY)
sift_install_compressed("${CMAKE_CURRENT_BINARY_DIR}/sift-dask/changelog.Debian" "${SIFT_DASK_DOCDIR}"
  COMPONENT sift-dask)
# A cluster kept to its users (a private network, TLS), which the manual
# page names.
sift_install_compressed("${PROJECT_SOURCE_DIR}/cluster/TLS.md" "${SIFT_DASK_DOCDIR}"
  COMPONENT sift-dask)

install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME linksift)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/sift-dask.lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME sift-dask
  COMPONENT sift-dask)

set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME linksift)
set(CPACK_PACKAGE_VENDOR "The linksift developers")
set(CPACK_PACKAGE_CONTACT "${SIFT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SIFT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${SIFT_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# One package a component. Each component's description starts with its
# own summary line; an empty common summary keeps CPack from putting one
# summary in front of both.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL linksift sift-dask)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_LINKSIFT_PACKAGE_NAME linksift)
set(CPACK_DEBIAN_LINKSIFT_DESCRIPTION
"print quoted href and src values from raw text
Two small filters: linksift prints the value of every href=\"...\" in its
input, assetsift the value of every src=\"...\", one value a line, in input
order. They do not parse markup: each looks for its exact bytes anywhere in
the input and copies what follows, up to the next double quote. They read
one file or standard input, run in constant memory and scan at a speed
close to that of reading the input.")

set(CPACK_DEBIAN_SIFT-DASK_PACKAGE_NAME sift-dask)
set(CPACK_DEBIAN_SIFT-DASK_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_SIFT-DASK_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_SIFT-DASK_PACKAGE_DEPENDS
  "python3, python3-distributed, linksift (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_SIFT-DASK_DESCRIPTION
"run linksift or assetsift over many files, on one machine or a Dask cluster
sift-dask runs linksift or assetsift over a list of files, from arguments
or a file (one a line or NUL-terminated), in batches. The values come to
standard output in input order, the same bytes as one run of the program a
file, or go to one output file per input under a directory. Without a
scheduler it scans on the local machine, as many batches at once as there
are cores, without Dask's engine; with one, the workers of the Dask cluster
run the batches.
.
Every file is done once whatever happens to workers: a lost worker's files
run again elsewhere, and a lost scheduler ends the run with a count of the
files done and, with an output directory, a list of those left to do.")
# Compiled modules are made on installing and removed on removing, as for
# Debian's Python packages, so that no run leaves any behind.
configure_file("${PROJECT_SOURCE_DIR}/packaging/sift-dask.postinst"
  "${CMAKE_CURRENT_BINARY_DIR}/sift-dask/postinst" COPYONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/sift-dask.prerm"
  "${CMAKE_CURRENT_BINARY_DIR}/sift-dask/prerm" COPYONLY)
set(CPACK_DEBIAN_SIFT-DASK_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_BINARY_DIR}/sift-dask/postinst;${CMAKE_CURRENT_BINARY_DIR}/sift-dask/prerm")
set(CPACK_DEBIAN_SIFT-DASK_PACKAGE_CONTROL_STRICT_PERMISSION ON)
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
