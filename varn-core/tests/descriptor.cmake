qb_add_gtest(varn-descriptor-parse-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/descriptor_parse_test.cpp LIBS varn-core)
qb_add_gtest(varn-descriptor-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/descriptor_test.cpp
             LIBS varn-core CURL::libcurl FIXTURES moto)
