qb_add_gtest(cli-token-gate-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_gate_test.cpp
             LIBS qbcli-testing FIXTURES moto TIMEOUT 400)
