# The driver of bench/client-sync.sh: syncs one subscription through the
# client core, as often as asked, and reports each run.
add_executable(qb-client-sync-bench ${CMAKE_CURRENT_LIST_DIR}/client/sync_driver.cpp)
target_link_libraries(qb-client-sync-bench PRIVATE quillbeck-client-core)
