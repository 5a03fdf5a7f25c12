# The admin console against the real quillbeckd (and moto for a Varn channel).
qb_add_gtest(client-admin-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin/admin_fixture.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/requests_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/frame_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/plain_http_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/picker_switch_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/channels_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/builds_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/launch_targets_test.cpp
                     ${QB_DESKTOP_MAIN}
             LIBS qbdesktop-testing FIXTURES moto TIMEOUT 600)
# The command-line client keeps answers beside the console.
target_compile_definitions(client-admin-test PRIVATE QUILLBECK_CLI_PATH="$<TARGET_FILE:quillbeck>")
add_dependencies(client-admin-test quillbeck)

# The Admin page's screenshots, under Xvfb; they land in <build>/screens.
add_executable(client-admin-screens-test ${CMAKE_CURRENT_LIST_DIR}/admin/admin_fixture.cpp
               ${CMAKE_CURRENT_LIST_DIR}/admin/admin_shots.cpp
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

# The Invites tab, the invite message and join link against the real server
# and the real client program; the SSO tab also against the OpenID Connect
# provider.
qb_add_gtest(client-admin-invites-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin/admin_fixture.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/url_catcher.h
                     ${CMAKE_CURRENT_LIST_DIR}/admin/invites_test.cpp ${QB_DESKTOP_MAIN}
             LIBS qbdesktop-testing TIMEOUT 300)
set_target_properties(client-admin-invites-test PROPERTIES AUTOMOC ON)
target_compile_definitions(client-admin-invites-test PRIVATE
  QUILLBECK_CLI_PATH="$<TARGET_FILE:quillbeck>")
add_dependencies(client-admin-invites-test quillbeck)
qb_add_gtest(client-admin-sso-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin/admin_fixture.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/sso_test.cpp ${QB_DESKTOP_MAIN}
             LIBS qbdesktop-testing FIXTURES oidc TIMEOUT 300)

# The invite dialogs' and the SSO tab's screenshots, under Xvfb.
add_executable(client-admin-invites-screens-test ${CMAKE_CURRENT_LIST_DIR}/admin/admin_fixture.cpp
               ${CMAKE_CURRENT_LIST_DIR}/admin/admin_shots.cpp
               ${CMAKE_CURRENT_LIST_DIR}/admin/invites_screens_test.cpp ${QB_DESKTOP_MAIN})
target_link_libraries(client-admin-invites-screens-test PRIVATE qbdesktop-testing qbtest
                      GTest::gtest GTest::gmock)
qb_add_script_test(client-admin-invites-screens
                   COMMAND xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb
                           $<TARGET_FILE:client-admin-invites-screens-test>
                   FIXTURES oidc TIMEOUT 180)
set_tests_properties(client-admin-invites-screens PROPERTIES LABELS screens)

# The Storage tab (build storage, the R2 set-up wizard, backups) against the
# real quillbeckd, the test S3 server and the local Cloudflare stand-in.
qb_add_gtest(client-admin-storage-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin/admin_fixture.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/storage_fixture.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/storage_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/backups_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/admin/r2_wizard_test.cpp
                     ${QB_DESKTOP_MAIN}
             LIBS qbdesktop-testing FIXTURES moto TIMEOUT 300)

# The Storage tab's screenshots, under Xvfb.
add_executable(client-admin-storage-screens-test ${CMAKE_CURRENT_LIST_DIR}/admin/admin_fixture.cpp
               ${CMAKE_CURRENT_LIST_DIR}/admin/admin_shots.cpp
               ${CMAKE_CURRENT_LIST_DIR}/admin/storage_fixture.cpp
               ${CMAKE_CURRENT_LIST_DIR}/admin/storage_screens_test.cpp ${QB_DESKTOP_MAIN})
target_link_libraries(client-admin-storage-screens-test PRIVATE qbdesktop-testing qbtest
                      GTest::gtest GTest::gmock)
qb_add_script_test(client-admin-storage-screens
                   COMMAND xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb
                           $<TARGET_FILE:client-admin-storage-screens-test>
                   FIXTURES moto TIMEOUT 300)
set_tests_properties(client-admin-storage-screens PROPERTIES LABELS screens)
