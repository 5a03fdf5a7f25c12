qb_add_gtest(varn-iso-time-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iso_time_test.cpp LIBS varn-core)
