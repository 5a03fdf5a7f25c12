qb_add_gtest(client-program-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp
                     ${QB_DESKTOP_MAIN}
             LIBS qbdesktop-testing TIMEOUT 300)
