qb_add_gtest(varn-hostile-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_test.cpp LIBS varn-core qbtest)
