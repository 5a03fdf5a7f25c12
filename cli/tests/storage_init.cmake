qb_add_gtest(cli-storage-init-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_init_test.cpp
             LIBS qbcli-testing FIXTURES moto TIMEOUT 300)
target_compile_definitions(cli-storage-init-test PRIVATE
  QUILLBECK_VARN_PATH="$<TARGET_FILE:quillbeck-varn>")
