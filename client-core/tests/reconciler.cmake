qb_add_gtest(client-core-reconciler-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reconciler_test.cpp
             LIBS qbclient-testing TIMEOUT 120)
