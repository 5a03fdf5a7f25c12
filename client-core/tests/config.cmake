qb_add_gtest(client-core-config-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
             LIBS qbclient-testing TIMEOUT 60)
