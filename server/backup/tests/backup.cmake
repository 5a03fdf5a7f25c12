# The storage and backup module against the S3-compatible test server: its
# units directly, its routes and commands through the real quillbeckd.
add_library(qbbackup-test-support STATIC ${CMAKE_CURRENT_LIST_DIR}/backup_test_support.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/bucket_proxy.cpp)
target_include_directories(qbbackup-test-support PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                                                        ${PROJECT_SOURCE_DIR}/varn-core/tests)
target_link_libraries(qbbackup-test-support PUBLIC quillbeckd-backup qbserver-harness qbtest
                      GTest::gtest CURL::libcurl)

qb_add_gtest(server-storage-settings-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_settings_test.cpp
             LIBS qbbackup-test-support FIXTURES moto TIMEOUT 120)
qb_add_gtest(server-storage-probe-auth-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_probe_auth_test.cpp
             LIBS qbbackup-test-support FIXTURES moto_auth TIMEOUT 120)
qb_add_gtest(server-backup-settings-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_settings_test.cpp
             LIBS qbbackup-test-support FIXTURES moto TIMEOUT 120)
# Runs publish, prune and restore against the test bucket: their limit holds
# on a loaded runner.
qb_add_gtest(server-backup-runs-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_runs_test.cpp
             LIBS qbbackup-test-support quillbeck-platform FIXTURES moto TIMEOUT 900)
qb_add_gtest(server-backup-commands-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_commands_test.cpp
             LIBS qbbackup-test-support FIXTURES moto TIMEOUT 300)
# Backups beside a build store in one bucket: the tool publishes and
# collects the builds.
target_compile_definitions(server-backup-commands-test
  PRIVATE QUILLBECK_VARN_PATH="$<TARGET_FILE:quillbeck-varn>")
add_dependencies(server-backup-commands-test quillbeck-varn)
qb_add_gtest(server-restored-server-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/restored_server_test.cpp
             LIBS qbbackup-test-support FIXTURES moto TIMEOUT 120)
qb_add_gtest(server-backup-http-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_http_test.cpp
             LIBS qbbackup-test-support FIXTURES moto TIMEOUT 600)
qb_add_gtest(server-backup-failure-texts-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/failure_texts_test.cpp
             LIBS qbbackup-test-support FIXTURES moto TIMEOUT 120)
# Restores stopped half-way, the server's start on what they left, and the
# next restore; one test mounts a small tmpfs, one holds a server's lock.
qb_add_gtest(server-restore-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/restore_test.cpp
             LIBS qbbackup-test-support quillbeck-platform FIXTURES moto TIMEOUT 600)
