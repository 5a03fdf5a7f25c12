qb_add_gtest(client-program-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp
                     ${QB_DESKTOP_MAIN}
             LIBS qbdesktop-testing TIMEOUT 300)
# The command-line client, which changes config.json beside the running program.
target_compile_definitions(client-program-test PRIVATE
  QUILLBECK_CLI_PATH="$<TARGET_FILE:quillbeck>")
add_dependencies(client-program-test quillbeck)
