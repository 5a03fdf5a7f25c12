# quillbeck's failure texts for what standard input does not hold.
qb_add_gtest(cli-failure-texts-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/failure_texts_test.cpp
             LIBS qbcli-testing TIMEOUT 120)
