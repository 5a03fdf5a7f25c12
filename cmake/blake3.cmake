# BLAKE3 built from the official C sources that Debian ships in librust-blake3-dev,
# with the x86-64 assembly kernels and the library's own run-time CPU dispatch.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(POP_BACK _blake3_dirs BLAKE3_SOURCE_DIR)
if(NOT BLAKE3_SOURCE_DIR OR NOT EXISTS ${BLAKE3_SOURCE_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found - install librust-blake3-dev (scripts/setup.sh)")
endif()
message(STATUS "BLAKE3 sources: ${BLAKE3_SOURCE_DIR}")

set(_blake3_src ${BLAKE3_SOURCE_DIR}/blake3.c ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
                ${BLAKE3_SOURCE_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND _blake3_src
       ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
       ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
       ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
       ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
else()
  list(APPEND _blake3_src ${BLAKE3_SOURCE_DIR}/blake3_neon.c)
endif()
add_library(blake3 STATIC ${_blake3_src})
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
set_target_properties(blake3 PROPERTIES C_STANDARD 99)
target_compile_options(blake3 PRIVATE -w)
