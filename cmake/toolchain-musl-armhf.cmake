# The static armhf stub (ARMv7 with hardware floating point, the 32-bit Raspberry Pi), cross-built with GNU C++ for
# arm-linux-gnueabihf and musl (Debian: g++-arm-linux-gnueabihf, musl-dev:armhf, after dpkg --add-architecture armhf).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VEXILSFX_TRIPLE arm-linux-gnueabihf)
set(VEXILSFX_MUSL_ARCH armhf)
set(VEXILSFX_MUSL_DIR arm-linux-musleabihf)
find_program(CMAKE_C_COMPILER NAMES arm-linux-gnueabihf-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES arm-linux-gnueabihf-g++ REQUIRED)
find_program(CMAKE_STRIP NAMES arm-linux-gnueabihf-strip)
include(${CMAKE_CURRENT_LIST_DIR}/musl-common.cmake)
