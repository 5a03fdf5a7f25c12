qb_add_gtest(client-scheduler-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/scheduler_test.cpp ${QB_DESKTOP_MAIN}
             LIBS qbdesktop-testing FIXTURES moto TIMEOUT 300)
