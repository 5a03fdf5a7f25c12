qb_add_gtest(cli-changed-meanwhile-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/changed_meanwhile_test.cpp
             LIBS qbcli-testing FIXTURES oidc TIMEOUT 300)
