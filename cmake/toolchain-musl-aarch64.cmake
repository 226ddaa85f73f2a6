# The static aarch64 stub, cross-built: GNU C++ for aarch64 (Debian: g++-aarch64-linux-gnu)
# with musl for aarch64 (Debian: musl-dev:arm64, after dpkg --add-architecture arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VEXILSFX_TRIPLE aarch64-linux-gnu)
set(VEXILSFX_MUSL_ARCH aarch64)
find_program(CMAKE_C_COMPILER NAMES aarch64-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES aarch64-linux-gnu-g++ REQUIRED)
find_program(CMAKE_STRIP NAMES aarch64-linux-gnu-strip)
include(${CMAKE_CURRENT_LIST_DIR}/musl-common.cmake)
