# The driver of bench/publish-sync.sh: one publish or sync per process.
add_executable(varn-bench-publish ${CMAKE_CURRENT_LIST_DIR}/publish/driver.cpp)
target_link_libraries(varn-bench-publish PRIVATE varn-core)
