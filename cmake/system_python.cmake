# cmake -DSOURCE=script -DTARGET=copy -P system_python.cmake
# Copies a Python script with its first line, "#!/usr/bin/env python3",
# made "#!/usr/bin/python3", as Debian installs scripts.
file(READ "${SOURCE}" text)
string(REGEX MATCH "^#![^\n]*\n" first "${text}")
if(NOT first STREQUAL "#!/usr/bin/env python3\n")
  message(FATAL_ERROR "${SOURCE} does not start with #!/usr/bin/env python3")
endif()
string(REGEX REPLACE "^#![^\n]*\n" "#!/usr/bin/python3\n" text "${text}")
file(WRITE "${TARGET}" "${text}")
