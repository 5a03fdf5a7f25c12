qb_add_gtest(platform-flush-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/flush_test.cpp
             LIBS quillbeck-platform qbtest)
