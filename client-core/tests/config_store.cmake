add_executable(qbclient-config-writer ${CMAKE_CURRENT_LIST_DIR}/support/config_writer.cpp)
target_link_libraries(qbclient-config-writer PRIVATE quillbeck-client-core)
qb_add_gtest(client-core-config-store-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_store_test.cpp
             LIBS qbclient-testing TIMEOUT 120)
target_compile_definitions(client-core-config-store-test PRIVATE
  QB_CONFIG_WRITER_PATH="$<TARGET_FILE:qbclient-config-writer>")
add_dependencies(client-core-config-store-test qbclient-config-writer)
qb_add_gtest(client-core-saves-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/saves_test.cpp
             LIBS qbclient-testing TIMEOUT 60)
