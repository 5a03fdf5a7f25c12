qb_add_gtest(varn-hash-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_test.cpp LIBS varn-core PkgConfig::JSONCPP)
