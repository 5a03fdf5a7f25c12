# The admin console against the real quillbeckd (and moto for a Varn channel).
qb_add_gtest(client-admin-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin/admin_fixture.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/requests_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/frame_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/channels_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/builds_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/launch_targets_test.cpp
                     ${QB_DESKTOP_MAIN}
             LIBS qbdesktop-testing FIXTURES moto TIMEOUT 600)

# The Admin page's screenshots, under Xvfb; they land in <build>/screens.
add_executable(client-admin-screens-test ${CMAKE_CURRENT_LIST_DIR}/admin/admin_fixture.cpp
               ${CMAKE_CURRENT_LIST_DIR}/admin/screens_test.cpp ${QB_DESKTOP_MAIN})
target_link_libraries(client-admin-screens-test PRIVATE qbdesktop-testing qbtest GTest::gtest
                      GTest::gmock)
qb_add_script_test(client-admin-screens
                   COMMAND xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb
                           $<TARGET_FILE:client-admin-screens-test>
                   TIMEOUT 180)
set_tests_properties(client-admin-screens PROPERTIES LABELS screens)

# The Users and Groups tabs and the membership checklists against the real
# quillbeckd.
qb_add_gtest(client-admin-people-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin/admin_fixture.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/people_fixture.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/users_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/user_changes_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/groups_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/checklists_test.cpp
                     ${QB_DESKTOP_MAIN}
             LIBS qbdesktop-testing TIMEOUT 300)
