qb_add_gtest(varn-core-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp
             LIBS varn-core PkgConfig::SODIUM CURL::libcurl)
