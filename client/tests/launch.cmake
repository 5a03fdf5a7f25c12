# Running launch targets, the Favorites page and the client's own updates,
# with the small windowed test program published on the real quillbeckd.
foreach(_variant window-program stubborn-window-program)
  add_executable(qb-launch-${_variant} ${CMAKE_CURRENT_LIST_DIR}/launch/fixtures/window_program.cpp)
  target_link_libraries(qb-launch-${_variant} PRIVATE Qt6::Widgets)
endforeach()
target_compile_definitions(qb-launch-stubborn-window-program PRIVATE QB_IGNORE_CLOSE)

add_library(qblaunch-testing STATIC ${CMAKE_CURRENT_LIST_DIR}/launch/launch_testing.cpp
            ${CMAKE_CURRENT_LIST_DIR}/launch/launch_testing.h)
target_link_libraries(qblaunch-testing PUBLIC qbdesktop-testing)
target_compile_definitions(qblaunch-testing PUBLIC
  QB_WINDOW_PROGRAM="$<TARGET_FILE:qb-launch-window-program>"
  QB_STUBBORN_WINDOW_PROGRAM="$<TARGET_FILE:qb-launch-stubborn-window-program>"
  QB_DOWNLOAD_PAGE_URL_FOR_TESTS="${QB_DOWNLOAD_PAGE_URL}")
add_dependencies(qblaunch-testing qb-launch-window-program qb-launch-stubborn-window-program)

qb_add_gtest(client-launch-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/launch/launch_pages_test.cpp ${QB_DESKTOP_MAIN}
             LIBS qblaunch-testing TIMEOUT 300)

# Running programs and their deferred updates need a real X display (Xvfb):
# the programs' windows are asked to close there.
add_executable(client-launch-xvfb-test ${CMAKE_CURRENT_LIST_DIR}/launch/deferred_update_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/launch/self_update_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/launch/balloon_click_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/launch/screens_test.cpp ${QB_DESKTOP_MAIN})
# (the resolver gives the forward proxy of a test a name only it knows)
target_compile_definitions(client-launch-xvfb-test PRIVATE
  QB_HELPER_PATH="$<TARGET_FILE:quillbeck-helper>"
  QB_HOSTS_RESOLVER_PATH="$<TARGET_FILE:qbtest-localhost-resolver>")
add_dependencies(client-launch-xvfb-test quillbeck-helper qbtest-localhost-resolver)
target_link_libraries(client-launch-xvfb-test PRIVATE qblaunch-testing GTest::gtest)
qb_add_script_test(client-launch-xvfb
                   COMMAND ${QB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/servers/under_xvfb.py
                           $<TARGET_FILE:client-launch-xvfb-test> --gtest_filter=-Screens.*
                   TIMEOUT 300)
# Its screenshots (Launch Targets panel, update banner, Favorites tiles).
qb_add_script_test(client-launch-screens
                   COMMAND ${QB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/servers/under_xvfb.py
                           $<TARGET_FILE:client-launch-xvfb-test> --gtest_filter=Screens.*
                   TIMEOUT 180)
set_tests_properties(client-launch-screens PROPERTIES LABELS screens)
