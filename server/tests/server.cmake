# Tests of quillbeckd: its units on a real data directory, and the real
# program started on a free loopback port and driven over HTTP and its
# command line.
# The server with flags that set its clocks and bounds for a test.
add_executable(quillbeckd-test ${CMAKE_CURRENT_LIST_DIR}/test_server_main.cpp)
target_link_libraries(quillbeckd-test PRIVATE quillbeckd-core PkgConfig::SODIUM)

add_library(qbserver-harness STATIC ${CMAKE_CURRENT_LIST_DIR}/server_harness.cpp)
target_include_directories(qbserver-harness PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qbserver-harness PUBLIC qbtest PkgConfig::JSONCPP CURL::libcurl)
target_compile_definitions(qbserver-harness PRIVATE QUILLBECKD_PATH="$<TARGET_FILE:quillbeckd>"
                           QUILLBECKD_TEST_PATH="$<TARGET_FILE:quillbeckd-test>")
add_dependencies(qbserver-harness quillbeckd quillbeckd-test)

qb_add_gtest(server-store-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
             LIBS quillbeckd-core TIMEOUT 120)
qb_add_gtest(server-records-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
             LIBS quillbeckd-core TIMEOUT 60)
qb_add_gtest(server-folder-watch-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/folder_watch_test.cpp
             LIBS quillbeckd-core TIMEOUT 120)
qb_add_gtest(server-http-types-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_types_test.cpp
             LIBS quillbeckd-core TIMEOUT 60)
qb_add_gtest(server-rate-limiter-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rate_limiter_test.cpp
             LIBS quillbeckd-core TIMEOUT 60)
qb_add_gtest(server-connection-table-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_table_test.cpp
             LIBS quillbeckd-core TIMEOUT 60)
qb_add_gtest(server-command-line-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp
             LIBS qbserver-harness TIMEOUT 60)
qb_add_gtest(server-http-api-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_api_test.cpp
             LIBS qbserver-harness TIMEOUT 900)
qb_add_gtest(server-http-limits-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_limits_test.cpp
             LIBS qbserver-harness TIMEOUT 60)

qb_add_script_test(server.openapi
  COMMAND ${QB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/openapi_test.py $<TARGET_FILE:quillbeckd>
  TIMEOUT 60)
# A team behind nginx on the server's machine, set up as README.md says: the
# real client from an address of each person's own, sign-ins in a real
# browser through the suite's provider.
qb_add_script_test(server.behind-proxy
  COMMAND ${QB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/behind_proxy_test.py $<TARGET_FILE:quillbeckd>
          $<TARGET_FILE:quillbeck>
  FIXTURES oidc TIMEOUT 600)
qb_add_script_test(server.run-script
  COMMAND ${QB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/run_script_test.py $<TARGET_FILE:quillbeckd>
  TIMEOUT 600)
qb_add_gtest(server-document-races-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/document_races_test.cpp
             LIBS qbserver-harness TIMEOUT 240)
qb_add_gtest(server-store-waits-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_waits_test.cpp
             LIBS qbserver-harness TIMEOUT 300)
qb_add_gtest(server-token-lookups-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_lookups_test.cpp
             LIBS qbserver-harness TIMEOUT 120)
qb_add_gtest(server-event-loops-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_loops_test.cpp
             LIBS qbserver-harness TIMEOUT 240)
qb_add_gtest(server-daemon-options-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_options_test.cpp
             LIBS quillbeckd-core TIMEOUT 60)
qb_add_gtest(server-write-failures-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/write_failures_test.cpp
             LIBS qbserver-harness TIMEOUT 120)
qb_add_gtest(server-earlier-holders-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/earlier_holders_test.cpp
             LIBS qbserver-harness quillbeckd-core TIMEOUT 300)
qb_add_gtest(server-build-folders-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/build_folders_test.cpp
             LIBS qbserver-harness TIMEOUT 300)
qb_add_gtest(server-descriptor-bounds-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/descriptor_bounds_test.cpp
             LIBS qbserver-harness TIMEOUT 300)
qb_add_gtest(server-hostile-clients-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_clients_test.cpp
             LIBS qbserver-harness TIMEOUT 300)
qb_add_gtest(server-body-texts-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/body_texts_test.cpp
             LIBS qbserver-harness TIMEOUT 120)
qb_add_gtest(server-identity-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_identity_test.cpp
             LIBS qbserver-harness varn-core TIMEOUT 120)
