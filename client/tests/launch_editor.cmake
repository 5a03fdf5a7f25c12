# The launch-target editor, the launch settings dialog and the executable
# pickers, against the real quillbeckd whose channels carry launch targets.
add_library(qblaunch-testing STATIC ${CMAKE_CURRENT_LIST_DIR}/launch_editor/launch_editor_fixture.cpp)
target_link_libraries(qblaunch-testing PUBLIC qbdesktop-testing)
qb_add_gtest(client-launch-editor-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/launch_editor/editor_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/launch_editor/settings_dialog_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/launch_editor/pickers_test.cpp ${QB_DESKTOP_MAIN}
             LIBS qblaunch-testing TIMEOUT 300)
