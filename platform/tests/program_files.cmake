qb_add_gtest(platform-program-files-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_files_test.cpp
             LIBS quillbeck-platform qbtest)
