qb_add_gtest(platform-whole-file-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/whole_file_test.cpp
             LIBS quillbeck-platform qbtest)
