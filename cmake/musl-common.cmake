# Shared part of the musl toolchain files: a static link against musl's C library,
# with the C++ standard library's headers only (the stub uses none of its runtime).
# Expects VEXILSFX_TRIPLE (the compiler's: x86_64-linux-gnu, arm-linux-gnueabihf, ...),
# VEXILSFX_MUSL_ARCH (the stub's name for the machine: x86_64, armhf, ...) and, where musl's
# directories are not named ARCH-linux-musl, VEXILSFX_MUSL_DIR (arm-linux-musleabihf) to be
# set, and CMAKE_CXX_COMPILER to name the GNU C++ compiler.
set(CMAKE_SYSTEM_NAME Linux)

if(NOT VEXILSFX_MUSL_DIR)
  set(VEXILSFX_MUSL_DIR ${VEXILSFX_MUSL_ARCH}-linux-musl)
endif()
set(MUSL_INCLUDE /usr/include/${VEXILSFX_MUSL_DIR})
set(MUSL_LIB /usr/lib/${VEXILSFX_MUSL_DIR})
if(NOT EXISTS ${MUSL_LIB}/libc.a OR NOT EXISTS ${MUSL_INCLUDE}/stdio.h)
  message(FATAL_ERROR "musl for ${VEXILSFX_MUSL_ARCH} is missing (${MUSL_LIB}/libc.a); "
                      "scripts/deps.sh installs it")
endif()

# The C++ headers that belong to this compiler: the generic ones and the target's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
                OUTPUT_VARIABLE gxx_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[0-9]+" gxx_major "${gxx_version}")
set(cxx_headers "")
foreach(dir /usr/include/c++/${gxx_major} /usr/${VEXILSFX_TRIPLE}/include/c++/${gxx_major})
  if(EXISTS ${dir}/cstdlib)
    list(APPEND cxx_headers ${dir})
    break()
  endif()
endforeach()
foreach(dir /usr/include/${VEXILSFX_TRIPLE}/c++/${gxx_major}
            /usr/${VEXILSFX_TRIPLE}/include/c++/${gxx_major}/${VEXILSFX_TRIPLE})
  if(EXISTS ${dir}/bits/c++config.h)
    list(APPEND cxx_headers ${dir})
    break()
  endif()
endforeach()
list(LENGTH cxx_headers n)
if(NOT n EQUAL 2)
  message(FATAL_ERROR "the C++ headers of ${CMAKE_CXX_COMPILER} (${gxx_major}) were not found")
endif()

# musl's include and library paths replace the system's through a specs file, which also
# picks the start files of a static or a static-pie link.
set(VEXILSFX_MUSL_SPECS ${CMAKE_BINARY_DIR}/musl-${VEXILSFX_MUSL_ARCH}.specs)
configure_file(${CMAKE_CURRENT_LIST_DIR}/musl-static.specs.in ${VEXILSFX_MUSL_SPECS} @ONLY)

list(TRANSFORM cxx_headers PREPEND "-isystem " OUTPUT_VARIABLE cxx_header_flags)
list(JOIN cxx_header_flags " " cxx_header_flags)
# libstdc++'s headers ask glibc's version macro, which musl does not have.
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ ${cxx_header_flags} '-D__GLIBC_PREREQ(a,b)=0' -specs ${VEXILSFX_MUSL_SPECS}")
# The compile flags also go on the link line, so the specs file is named once.
set(CMAKE_C_FLAGS_INIT "-specs ${VEXILSFX_MUSL_SPECS}")
# Every link is static; a target may ask for -static-pie on top, which the specs file prefers.
# The C++ driver's libraries (libstdc++, libm) stay out: only musl's C library and the
# compiler's support library go in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -nodefaultlibs")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--start-group -lc ${libgcc} -Wl,--end-group")
set(CMAKE_C_STANDARD_LIBRARIES_INIT "${CMAKE_CXX_STANDARD_LIBRARIES_INIT}")

set(CMAKE_FIND_ROOT_PATH ${MUSL_LIB})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(VEXILSFX_STATIC_STUB ON)
