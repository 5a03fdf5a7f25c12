qb_add_gtest(client-core-token-renewal-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_renewal_test.cpp
             LIBS qbclient-testing TIMEOUT 180)
