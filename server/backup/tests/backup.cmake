# The storage and backup module against the S3-compatible test server.
add_executable(quillbeckd-backup-driver ${CMAKE_CURRENT_LIST_DIR}/backup_driver.cpp)
target_link_libraries(quillbeckd-backup-driver PRIVATE quillbeckd-backup)

add_library(qbbackup-test-support STATIC ${CMAKE_CURRENT_LIST_DIR}/backup_test_support.cpp)
target_include_directories(qbbackup-test-support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qbbackup-test-support PUBLIC quillbeckd-backup qbtest GTest::gtest)
target_compile_definitions(qbbackup-test-support PRIVATE
  QB_BACKUP_DRIVER="$<TARGET_FILE:quillbeckd-backup-driver>")
add_dependencies(qbbackup-test-support quillbeckd-backup-driver)

qb_add_gtest(server-storage-settings-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_settings_test.cpp
             LIBS qbbackup-test-support FIXTURES moto TIMEOUT 120)
qb_add_gtest(server-storage-probe-auth-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_probe_auth_test.cpp
             LIBS qbbackup-test-support FIXTURES moto_auth TIMEOUT 120)
qb_add_gtest(server-backup-settings-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_settings_test.cpp
             LIBS qbbackup-test-support FIXTURES moto TIMEOUT 120)
qb_add_gtest(server-backup-runs-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_runs_test.cpp
             LIBS qbbackup-test-support FIXTURES moto TIMEOUT 300)
qb_add_gtest(server-backup-commands-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_commands_test.cpp
             LIBS qbbackup-test-support FIXTURES moto TIMEOUT 300)
qb_add_gtest(server-restored-server-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/restored_server_test.cpp
             LIBS qbbackup-test-support qbserver-harness FIXTURES moto TIMEOUT 120)
