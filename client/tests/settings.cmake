# The Welcome and Settings pages under the offscreen platform (the Welcome
# page against the real quillbeckd as the public build server), and the
# documentation capture and the reset hand-over of the real program.
qb_add_gtest(client-settings-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings/settings_page_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/settings/welcome_page_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/settings/reset_test.cpp ${QB_DESKTOP_MAIN}
             LIBS qbdesktop-testing TIMEOUT 300)
# The capture modes of the real program under Xvfb; the pictures are kept in
# <build>/screens/capture.
qb_add_script_test(client-capture-screens
                   COMMAND ${QB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/settings/capture_test.py
                           $<TARGET_FILE:quillbeck-client> ${CMAKE_BINARY_DIR}/screens/capture
                   TIMEOUT 240)
set_tests_properties(client-capture-screens PROPERTIES LABELS screens)
