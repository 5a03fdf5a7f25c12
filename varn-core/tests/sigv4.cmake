qb_add_gtest(varn-sigv4-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sigv4_test.cpp
             LIBS varn-core PkgConfig::JSONCPP)
