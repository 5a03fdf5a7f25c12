qb_add_gtest(platform-termination-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/termination_test.cpp
             LIBS quillbeck-platform)
