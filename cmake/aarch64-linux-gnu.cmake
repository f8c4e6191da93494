# Cross build of the core and its C++ tests for 64-bit ARM with Debian's
# cross compiler (g++-aarch64-linux-gnu); the tests run under qemu user-mode
# emulation (qemu-user) through CMake's cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Boost is used header-only and its headers are the same on every
# architecture: the build takes them from the host Python's libboost-headers
# (pass -DPython_EXECUTABLE), never from the host's system directories.
