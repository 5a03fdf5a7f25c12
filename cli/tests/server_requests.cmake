qb_add_gtest(cli-server-requests-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_requests_test.cpp
             LIBS qbcli-testing quillbeck-cli-lib TIMEOUT 240)
