# The client's failure texts: programs that cannot be started, a version that
# cannot name the demo server's image.
qb_add_gtest(client-failure-texts-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/failure_texts_test.cpp ${QB_DESKTOP_MAIN}
             LIBS qblaunch-testing TIMEOUT 300)
