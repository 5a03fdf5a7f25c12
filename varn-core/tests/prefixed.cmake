qb_add_gtest(varn-prefixed-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/prefixed_provider_test.cpp
             LIBS varn-core FIXTURES moto)
