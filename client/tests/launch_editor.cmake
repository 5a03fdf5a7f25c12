# The launch-target editor, the launch settings dialog and the executable
# pickers, against the real quillbeckd whose channels carry launch targets.
add_library(qblaunch-editor-testing STATIC ${CMAKE_CURRENT_LIST_DIR}/launch_editor/launch_editor_fixture.cpp)
target_link_libraries(qblaunch-editor-testing PUBLIC qbdesktop-testing)
qb_add_gtest(client-launch-editor-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/launch_editor/editor_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/launch_editor/settings_dialog_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/launch_editor/pickers_test.cpp ${QB_DESKTOP_MAIN}
             LIBS qblaunch-editor-testing TIMEOUT 300)

# Screenshots of the editor and the settings dialog under Xvfb; they land in
# <build>/screens.
add_executable(client-launch-editor-screens-test
               ${CMAKE_CURRENT_LIST_DIR}/launch_editor/screens_test.cpp ${QB_DESKTOP_MAIN})
target_link_libraries(client-launch-editor-screens-test PRIVATE qblaunch-editor-testing qbtest
                      GTest::gtest)
qb_add_script_test(client-launch-editor-screens
                   COMMAND xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb
                           $<TARGET_FILE:client-launch-editor-screens-test>
                   TIMEOUT 180)
set_tests_properties(client-launch-editor-screens PROPERTIES LABELS screens)
