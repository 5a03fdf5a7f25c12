qb_add_gtest(varn-transfer-proxy-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_proxy_test.cpp
             LIBS varn-core)
