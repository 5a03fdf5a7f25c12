# End-to-end tests of quillbeck-helper: the built program works on real
# folders while real processes hold them, and starts a small recording
# program of this tree.
add_executable(quillbeck-helper-record-start ${CMAKE_CURRENT_LIST_DIR}/record_start.cpp)

add_library(quillbeck-helper-harness STATIC ${CMAKE_CURRENT_LIST_DIR}/helper_harness.cpp)
target_include_directories(quillbeck-helper-harness PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quillbeck-helper-harness PUBLIC qbtest GTest::gtest quillbeck-platform)
# quillbeck itself meets the helper at the lock of a folder's syncs.
target_compile_definitions(quillbeck-helper-harness
  PRIVATE
    QBH_HELPER_PATH="$<TARGET_FILE:quillbeck-helper>"
    QBH_RECORD_START_PATH="$<TARGET_FILE:quillbeck-helper-record-start>"
  PUBLIC QBH_CLI_PATH="$<TARGET_FILE:quillbeck>")
add_dependencies(quillbeck-helper-harness quillbeck-helper quillbeck-helper-record-start quillbeck)

foreach(area swap wait arguments)
  qb_add_gtest(quillbeck-helper-${area}-test
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/${area}_test.cpp
               LIBS quillbeck-helper-harness)
endforeach()
