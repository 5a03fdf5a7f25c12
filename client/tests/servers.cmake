# The Servers page, the channel browser, adding, joining and signing in to
# servers and the add-subscription wizard, against the real quillbeckd; the
# organisation sign-in also against the OpenID Connect provider.
file(GLOB QB_SERVERS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/servers/*_test.cpp)
list(FILTER QB_SERVERS_TESTS EXCLUDE REGEX "/signin_test\\.cpp$")
add_library(qbservers-testing STATIC ${CMAKE_CURRENT_LIST_DIR}/servers/servers_fixture.cpp
            ${CMAKE_CURRENT_LIST_DIR}/servers/servers_fixture.h)
set_target_properties(qbservers-testing PROPERTIES AUTOMOC ON)
target_link_libraries(qbservers-testing PUBLIC qbdesktop-testing)
# (moto holds the bucket of the browser's Varn channels)
qb_add_gtest(client-servers-test SOURCES ${QB_SERVERS_TESTS} ${QB_DESKTOP_MAIN}
             LIBS qbservers-testing FIXTURES moto TIMEOUT 300)
qb_add_gtest(client-servers-signin-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/servers/signin_test.cpp ${QB_DESKTOP_MAIN}
             LIBS qbservers-testing qbsso-testsupport FIXTURES oidc TIMEOUT 300)

# Screenshots on a real X display (Xvfb); they land in <build>/screens.
add_executable(client-servers-screens ${CMAKE_CURRENT_LIST_DIR}/servers/servers_screens.cpp
               ${QB_DESKTOP_MAIN})
target_link_libraries(client-servers-screens PRIVATE qbservers-testing GTest::gtest)
qb_add_script_test(client-servers-screens
                   COMMAND ${QB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/servers/under_xvfb.py
                           $<TARGET_FILE:client-servers-screens>
                   TIMEOUT 240)
set_tests_properties(client-servers-screens PROPERTIES LABELS screens
                     ENVIRONMENT "${QB_TEST_ENV};QB_SCREENS_DIR=${CMAKE_BINARY_DIR}/screens")
