qb_add_gtest(cli-reconcile-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reconcile_test.cpp
             LIBS qbcli-testing TIMEOUT 300)
