# The driver of bench/manifest-memory.sh: one manifest reading per process.
add_executable(varn-bench-manifest ${CMAKE_CURRENT_LIST_DIR}/manifest/driver.cpp)
target_link_libraries(varn-bench-manifest PRIVATE varn-core PkgConfig::JSONCPP)
