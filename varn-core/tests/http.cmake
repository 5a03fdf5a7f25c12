qb_add_gtest(varn-http-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp LIBS varn-core)
