qb_add_gtest(cli-config-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_commands_test.cpp
             LIBS qbcli-testing TIMEOUT 120)
