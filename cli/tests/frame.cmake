qb_add_gtest(cli-frame-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
             LIBS qbcli-testing TIMEOUT 120)
