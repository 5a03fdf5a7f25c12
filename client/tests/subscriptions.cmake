# The Subscriptions and History pages against the real quillbeckd (and moto
# for the Varn channel), synced by the real scheduler.
qb_add_gtest(client-pages-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/subscriptions_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/history_test.cpp ${QB_DESKTOP_MAIN}
             LIBS qbdesktop-testing FIXTURES moto TIMEOUT 300)
# A second process that writes config.json while a page changes it.
# And the command-line client, which shares config.json with the window.
target_compile_definitions(client-pages-test PRIVATE
  QB_CONFIG_WRITER_PATH="$<TARGET_FILE:qbclient-config-writer>"
  QUILLBECK_CLI_PATH="$<TARGET_FILE:quillbeck>")
add_dependencies(client-pages-test qbclient-config-writer quillbeck)
# Screenshots of the two pages from the real program under Xvfb after its own
# first syncs against the real quillbeckd; saved in <build>/screens of the
# build folder the test runs in.
add_executable(client-pages-screens-test ${CMAKE_CURRENT_LIST_DIR}/pages_screens_test.cpp
                                         ${QB_DESKTOP_MAIN})
target_link_libraries(client-pages-screens-test PRIVATE qbdesktop-testing qbtest GTest::gtest)
add_test(NAME client-pages-screens COMMAND client-pages-screens-test)
set_tests_properties(client-pages-screens PROPERTIES ENVIRONMENT "${QB_TEST_ENV}" TIMEOUT 300
                                                     LABELS screens)
target_compile_definitions(client-pages-screens-test PRIVATE
  QB_PAGES_SCREENS_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/pages_screens.py"
  QB_PYTHON_PROGRAM="${QB_PYTHON}")
