# The hardening Debian builds use: fortified libc calls (which need
# optimisation), a stack protector, position-independent executables, and
# relocations made read-only before the program starts. Off in sanitizer and
# fuzzer builds, which bring their own instrumentation.
option(SIFT_HARDEN "Build the programs with the hardening flags Debian uses" ON)

# sift_harden(TARGET...): applies the flags to the targets that make up the
# programs; link flags matter only on executables.
function(sift_harden)
  if(NOT SIFT_HARDEN OR SIFT_SANITIZE OR SIFT_FUZZ)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE
      -fstack-protector-strong
      $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
      target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
    else()
      # Code linked into the programs is compiled for a PIE (-fPIE), not for
      # a shared library (-fPIC), which would keep calls between its own
      # functions open to interposition.
      target_compile_options(${target} PRIVATE -fPIE)
    endif()
  endforeach()
endfunction()

# Executables are linked as PIE where the toolchain can.
include(CheckPIESupported)
check_pie_supported()
