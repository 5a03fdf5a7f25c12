qb_add_gtest(varn-compress-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/compress_test.cpp LIBS varn-core)
