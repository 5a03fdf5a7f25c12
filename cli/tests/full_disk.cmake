qb_add_gtest(cli-full-disk-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/full_disk_test.cpp
             LIBS qbcli-testing TIMEOUT 240)
