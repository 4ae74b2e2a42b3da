# The manual pages of linksift and assetsift, made from one template when
# the build is configured: build/man/linksift.1 and build/man/assetsift.1.
# The programs differ only in the pattern they look for and in a few lines
# of their examples, which are set here.

set(SIFT_MAN_TEMPLATE "${PROJECT_SOURCE_DIR}/man/sift-program.1.in")
set(SIFT_MAN_DIR "${PROJECT_BINARY_DIR}/man")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${SIFT_MAN_TEMPLATE}")

# Writes SIFT_MAN_DIR/PROGRAM.1 from the template. NAME is the attribute
# whose NAME=" the program looks for, LENGTH that pattern's length in words;
# OTHER is the other program; VALUES names what it prints, as in VALUES.txt;
# the EXAMPLE_* are the few lines of the examples that differ, EXAMPLE_NOTE
# (optional) a passage after them. A line left empty by an empty passage is
# dropped (the pages have no empty lines of their own). The file is
# rewritten only when its content changes, so that nothing made from it is
# made again.
function(sift_man_page program)
  cmake_parse_arguments(PARSE_ARGV 1 SIFT_MAN ""
    "NAME;LENGTH;OTHER;VALUES;EXAMPLE_PAGE;EXAMPLE_SITE;EXAMPLE_SITE_COUNT;EXAMPLE_NOTE" "")
  set(SIFT_MAN_PROGRAM ${program})
  string(TOUPPER ${program} SIFT_MAN_TITLE)
  string(TOUPPER ${SIFT_MAN_NAME} SIFT_MAN_NAME_UPPER)
  # A match broken by a doubled first letter: FIRST, then REST, the name
  # without it.
  string(SUBSTRING ${SIFT_MAN_NAME} 0 1 SIFT_MAN_FIRST)
  string(SUBSTRING ${SIFT_MAN_NAME} 1 -1 SIFT_MAN_REST)
  if(NOT DEFINED SIFT_MAN_EXAMPLE_NOTE)
    set(SIFT_MAN_EXAMPLE_NOTE "")
  endif()
  file(READ "${SIFT_MAN_TEMPLATE}" page)
  # A name without a value would silently leave a gap in the page.
  string(REGEX MATCHALL "@[A-Z_]+@" names "${page}")
  foreach(name IN LISTS names)
    string(REPLACE "@" "" name "${name}")
    if(NOT DEFINED ${name})
      message(FATAL_ERROR "${SIFT_MAN_TEMPLATE}: no value of @${name}@ for ${program}")
    endif()
  endforeach()
  string(CONFIGURE "${page}" page @ONLY)
  string(REGEX REPLACE "\n\n+" "\n" page "${page}")
  set(output "${SIFT_MAN_DIR}/${program}.1")
  set(old "")
  if(EXISTS "${output}")
    file(READ "${output}" old)
  endif()
  if(NOT page STREQUAL old)
    file(WRITE "${output}" "${page}")
  endif()
endfunction()

sift_man_page(linksift NAME href LENGTH six OTHER assetsift VALUES links
  EXAMPLE_PAGE [=[The links of a page:]=]
  EXAMPLE_SITE [=[The ten most linked targets of a mirrored site, one process a file]=]
  EXAMPLE_SITE_COUNT [=[sort | uniq \-c | sort \-rn | head]=])

sift_man_page(assetsift NAME src LENGTH five OTHER linksift VALUES assets
  EXAMPLE_PAGE [=[The images, scripts and frames a page loads:]=]
  EXAMPLE_SITE [=[The scripts a mirrored site loads, most used first, one process a file]=]
  EXAMPLE_SITE_COUNT [=[grep \(aq\e.js$\(aq | sort | uniq \-c | sort \-rn]=]
  EXAMPLE_NOTE [=[.PP
Only the
.B src
attribute itself is matched:
.B <img srcset="a 1x" src="b">
prints just
.BR b .]=])
