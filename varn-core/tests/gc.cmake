qb_add_gtest(varn-gc-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gc_test.cpp LIBS varn-core
             FIXTURES moto)
