# The static i386 stub (32-bit x86), cross-built with GNU C++ for
# i686-linux-gnu and musl (Debian: g++-i686-linux-gnu, musl-dev:i386, after dpkg --add-architecture i386).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VEXILSFX_TRIPLE i686-linux-gnu)
set(VEXILSFX_MUSL_ARCH i386)
set(VEXILSFX_MUSL_DIR i386-linux-musl)
find_program(CMAKE_C_COMPILER NAMES i686-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES i686-linux-gnu-g++ REQUIRED)
find_program(CMAKE_STRIP NAMES i686-linux-gnu-strip)
include(${CMAKE_CURRENT_LIST_DIR}/musl-common.cmake)
