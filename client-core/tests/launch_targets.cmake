qb_add_gtest(client-core-launch-targets-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launch_targets_test.cpp
             LIBS qbclient-testing TIMEOUT 60)
