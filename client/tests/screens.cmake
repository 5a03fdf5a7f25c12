# The real program under Xvfb with a system tray; screenshots land in
# <build>/screens.
qb_add_script_test(client-screens
                   COMMAND ${QB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/screens_test.py
                           $<TARGET_FILE:quillbeck-client> ${CMAKE_BINARY_DIR}/screens
                   TIMEOUT 180)
set_tests_properties(client-screens PROPERTIES LABELS screens)
