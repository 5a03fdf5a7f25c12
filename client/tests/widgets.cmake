qb_add_gtest(client-widgets-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/widgets_test.cpp ${CMAKE_CURRENT_LIST_DIR}/theme_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp
                     ${QB_DESKTOP_MAIN}
             LIBS qbdesktop-testing TIMEOUT 120)
