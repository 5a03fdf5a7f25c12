qb_add_gtest(platform-in-use-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/in_use_test.cpp
             LIBS quillbeck-platform)
