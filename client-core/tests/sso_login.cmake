qb_add_gtest(client-core-sso-login-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sso_login_test.cpp
             LIBS qbclient-testing TIMEOUT 120)
