# Tests of organisation sign-in: the units on real data directories, the
# provider client against a small stub server and the real OpenID Connect
# provider (oidc/, started as the fixture "oidc"), and whole sign-ins.
add_test(NAME fixture.oidc.start
         COMMAND ${QB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/oidc/oidc_fixture.py start ${QB_TEST_STATE}/oidc)
add_test(NAME fixture.oidc.stop
         COMMAND ${QB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/oidc/oidc_fixture.py stop ${QB_TEST_STATE}/oidc)
set_tests_properties(fixture.oidc.start PROPERTIES FIXTURES_SETUP oidc TIMEOUT 120)
set_tests_properties(fixture.oidc.stop PROPERTIES FIXTURES_CLEANUP oidc)

add_library(qbsso-testsupport STATIC ${CMAKE_CURRENT_LIST_DIR}/stub_provider.cpp
            ${CMAKE_CURRENT_LIST_DIR}/token_maker.cpp ${CMAKE_CURRENT_LIST_DIR}/signin_browser.cpp
            ${CMAKE_CURRENT_LIST_DIR}/plain_request.cpp ${CMAKE_CURRENT_LIST_DIR}/stored_settings.cpp)
target_include_directories(qbsso-testsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qbsso-testsupport PUBLIC quillbeckd-sso quillbeckd-core qbtest GTest::gtest
                      CURL::libcurl Threads::Threads)

qb_add_gtest(sso-config-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
             ${CMAKE_CURRENT_LIST_DIR}/json_text_test.cpp LIBS qbsso-testsupport TIMEOUT 60)
qb_add_gtest(sso-id-token-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/id_token_test.cpp
             LIBS qbsso-testsupport TIMEOUT 120)
qb_add_gtest(sso-provider-client-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_client_test.cpp
             LIBS qbsso-testsupport TIMEOUT 120)
qb_add_gtest(sso-signin-state-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signin_state_test.cpp
             LIBS qbsso-testsupport TIMEOUT 60)
qb_add_gtest(sso-provisioning-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/provisioning_test.cpp
             LIBS qbsso-testsupport TIMEOUT 120)
qb_add_gtest(sso-routes-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/routes_test.cpp
             LIBS qbsso-testsupport TIMEOUT 120)
qb_add_gtest(sso-signin-provider-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signin_provider_test.cpp
             LIBS qbsso-testsupport qbserver-harness FIXTURES oidc TIMEOUT 180)
qb_add_gtest(sso-signin-load-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signin_load_test.cpp
             LIBS qbsso-testsupport qbserver-harness FIXTURES moto TIMEOUT 240)
qb_add_gtest(sso-failure-texts-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/failure_texts_test.cpp
             LIBS qbsso-testsupport qbserver-harness TIMEOUT 120)
qb_add_gtest(sso-settings-versions-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_versions_test.cpp
             LIBS qbsso-testsupport qbserver-harness TIMEOUT 240)
# Sign-ins in a real browser engine, driven by the tree's shared driver.
qb_add_gtest(sso-signin-browser-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signin_real_browser_test.cpp
             LIBS qbsso-testsupport qbserver-harness FIXTURES oidc TIMEOUT 300)
target_compile_definitions(sso-signin-browser-test
  PRIVATE QB_BROWSER_SIGNIN="${PROJECT_SOURCE_DIR}/testing/browser/signin.mjs")
