qb_add_gtest(varn-chunker-test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunker_test.cpp ${CMAKE_CURRENT_LIST_DIR}/chunker_read_range_test.cpp
  LIBS varn-core)
