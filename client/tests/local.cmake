# The local environments: the demo environment through a stand-in docker
# that runs the real quillbeckd and moto, and the demo set-up, claims and
# pushes against them.
file(GLOB QB_LOCAL_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/local/*_test.cpp)
add_library(qblocal-testing STATIC ${CMAKE_CURRENT_LIST_DIR}/local/local_fixture.cpp)
target_link_libraries(qblocal-testing PUBLIC qbdesktop-testing)
# "localhost" sent to another address when a test asks for it: linked into
# the test program, and preloaded into the programs it starts.
set(QB_LOCALHOST_RESOLVER ${CMAKE_CURRENT_LIST_DIR}/support/localhost_resolver.cpp)
add_library(qbtest-localhost-resolver MODULE ${QB_LOCALHOST_RESOLVER})
target_link_libraries(qbtest-localhost-resolver PRIVATE ${CMAKE_DL_LIBS})
qb_add_gtest(client-local-test SOURCES ${QB_LOCAL_TESTS} ${QB_DESKTOP_MAIN} ${QB_LOCALHOST_RESOLVER}
             LIBS qblocal-testing ${CMAKE_DL_LIBS} TIMEOUT 600)
target_compile_definitions(client-local-test PRIVATE
  QB_LOCALHOST_RESOLVER_PATH="$<TARGET_FILE:qbtest-localhost-resolver>")
add_dependencies(client-local-test quillbeckd quillbeck-varn quillbeck qbtest-localhost-resolver)

# Screenshots on a real X display (Xvfb); they land in <build>/screens.
add_executable(client-local-screens ${CMAKE_CURRENT_LIST_DIR}/local/local_screens.cpp
               ${QB_DESKTOP_MAIN})
target_link_libraries(client-local-screens PRIVATE qblocal-testing GTest::gtest)
add_dependencies(client-local-screens quillbeckd quillbeck-varn quillbeck)
qb_add_script_test(client-local-screens
                   COMMAND xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb
                           $<TARGET_FILE:client-local-screens>
                   TIMEOUT 300)
set_tests_properties(client-local-screens PROPERTIES LABELS screens)
