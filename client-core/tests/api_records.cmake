qb_add_gtest(client-core-api-records-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_records_test.cpp
             LIBS qbclient-testing TIMEOUT 120)
