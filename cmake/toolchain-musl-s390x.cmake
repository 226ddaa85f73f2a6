# The static s390x stub (IBM Z, big-endian), cross-built with GNU C++ for
# s390x-linux-gnu and musl (Debian: g++-s390x-linux-gnu, musl-dev:s390x, after dpkg --add-architecture s390x).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VEXILSFX_TRIPLE s390x-linux-gnu)
set(VEXILSFX_MUSL_ARCH s390x)
set(VEXILSFX_MUSL_DIR s390x-linux-musl)
find_program(CMAKE_C_COMPILER NAMES s390x-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES s390x-linux-gnu-g++ REQUIRED)
find_program(CMAKE_STRIP NAMES s390x-linux-gnu-strip)
include(${CMAKE_CURRENT_LIST_DIR}/musl-common.cmake)
