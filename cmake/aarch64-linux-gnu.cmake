# Cross build for 64-bit Arm Linux with Debian's cross compiler, running the
# target's programs (tests, test discovery) under qemu-user:
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and headers from the target's tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CMake runs the target's programs it starts itself through the emulator.
# Programs that those start in turn (the tools, run by their tests) reach
# the emulator through binfmt_misc, which finds the target's loader and
# libraries from QEMU_LD_PREFIX: the tests get that in their environment.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
set(SIFT_TARGET_ENVIRONMENT QEMU_LD_PREFIX=/usr/aarch64-linux-gnu)
