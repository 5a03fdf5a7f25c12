qb_add_gtest(varn-storage-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_test.cpp LIBS varn-core)
