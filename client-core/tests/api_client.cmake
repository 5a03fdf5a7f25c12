qb_add_gtest(client-core-api-client-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_client_test.cpp
             LIBS qbclient-testing TIMEOUT 120)
