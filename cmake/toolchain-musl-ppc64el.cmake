# The static ppc64el stub (64-bit little-endian POWER), cross-built with GNU C++ for
# powerpc64le-linux-gnu and musl (Debian: g++-powerpc64le-linux-gnu, musl-dev:ppc64el, after dpkg --add-architecture ppc64el).
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(VEXILSFX_TRIPLE powerpc64le-linux-gnu)
set(VEXILSFX_MUSL_ARCH ppc64el)
set(VEXILSFX_MUSL_DIR powerpc64le-linux-musl)
find_program(CMAKE_C_COMPILER NAMES powerpc64le-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES powerpc64le-linux-gnu-g++ REQUIRED)
find_program(CMAKE_STRIP NAMES powerpc64le-linux-gnu-strip)
include(${CMAKE_CURRENT_LIST_DIR}/musl-common.cmake)
