# Kernels of the Varn engine (hashing, chunking, compression), measured by
# bench/kernels.sh against b3sum and the zstd command line.
add_executable(varn-kernels ${CMAKE_CURRENT_LIST_DIR}/kernels/kernels_tool.cpp)
target_link_libraries(varn-kernels PRIVATE varn-core blake3)
