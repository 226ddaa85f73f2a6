# The static x86-64 stub: GNU C++ with musl (Debian: musl-tools).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VEXILSFX_TRIPLE x86_64-linux-gnu)
set(VEXILSFX_MUSL_ARCH x86_64)
find_program(CMAKE_C_COMPILER NAMES x86_64-linux-gnu-gcc gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES x86_64-linux-gnu-g++ g++ REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/musl-common.cmake)
