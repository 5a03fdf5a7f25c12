qb_add_gtest(client-core-requests-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/requests_test.cpp
             LIBS qbclient-testing TIMEOUT 60)
