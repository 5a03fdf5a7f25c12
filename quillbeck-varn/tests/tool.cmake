# End-to-end tests of quillbeck-varn: the built program is run as a user
# would run it, against moto's S3 server, and the bucket is read back with
# boto3.
add_library(quillbeck-varn-harness STATIC ${CMAKE_CURRENT_LIST_DIR}/tool_harness.cpp)
# The engine's tests keep an independent model of the cut rule, with which the
# tool's tests work expected counts out, and servers that answer in bad faith.
target_include_directories(quillbeck-varn-harness PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                           ${CMAKE_SOURCE_DIR}/varn-core/tests)
target_link_libraries(quillbeck-varn-harness PUBLIC qbtest PkgConfig::JSONCPP GTest::gtest)
target_compile_definitions(quillbeck-varn-harness
  PRIVATE QBV_TOOL_PATH="$<TARGET_FILE:quillbeck-varn>")
add_dependencies(quillbeck-varn-harness quillbeck-varn)

# One test program per area; each needs one server fixture. The programs are
# registered here rather than with qb_add_gtest: with CMake 3.25 a
# list-valued ENVIRONMENT handed to gtest_discover_tests is split into
# separate words, and the FIXTURES_REQUIRED and TIMEOUT behind it are lost.
# These programs need no environment (qbtest falls back to the same folders,
# built in) and no list-valued property.
function(qbv_add_tool_test name source fixture)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE quillbeck-varn-harness GTest::gtest GTest::gtest_main)
  add_dependencies(${name} quillbeck-varn)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED ${fixture})
endfunction()

set(_qbv ${CMAKE_CURRENT_LIST_DIR})
qbv_add_tool_test(quillbeck-varn-cli-test ${_qbv}/cli_test.cpp moto)
qbv_add_tool_test(quillbeck-varn-storage-test ${_qbv}/storage_test.cpp moto)
qbv_add_tool_test(quillbeck-varn-auth-test ${_qbv}/auth_test.cpp moto_auth)
qbv_add_tool_test(quillbeck-varn-push-test ${_qbv}/push_test.cpp moto)
qbv_add_tool_test(quillbeck-varn-sync-test ${_qbv}/sync_test.cpp moto)
qbv_add_tool_test(quillbeck-varn-verify-test ${_qbv}/verify_test.cpp moto)
qbv_add_tool_test(quillbeck-varn-crypt-test ${_qbv}/crypt_test.cpp moto)
qbv_add_tool_test(quillbeck-varn-gc-test ${_qbv}/gc_test.cpp moto)
# their stand-ins between the tool and the store pass requests on with libcurl
target_link_libraries(quillbeck-varn-gc-test PRIVATE CURL::libcurl)
target_link_libraries(quillbeck-varn-push-test PRIVATE CURL::libcurl qbserver-harness)
qbv_add_tool_test(quillbeck-varn-file-args-test ${_qbv}/file_args_test.cpp moto)
qbv_add_tool_test(quillbeck-varn-manifest-size-test ${_qbv}/manifest_size_test.cpp moto)
qbv_add_tool_test(quillbeck-varn-open-files-test ${_qbv}/open_files_test.cpp moto)
# A push and a gc that lose sight of each other: machines that sleep, a
# removal the store applies late, a stray object under gc/. The tool runs
# under the clock-jump library of testing/.
qbv_add_tool_test(quillbeck-varn-coordination-test ${_qbv}/coordination_test.cpp moto)
target_link_libraries(quillbeck-varn-coordination-test PRIVATE CURL::libcurl)
target_compile_definitions(quillbeck-varn-coordination-test
  PRIVATE QBV_CLOCK_JUMP_PATH="$<TARGET_FILE:qb-clock-jump>")
add_dependencies(quillbeck-varn-coordination-test qb-clock-jump)
# What a channel's readers and its publisher meet when something is amiss:
# a signature that has not followed its manifest yet, a damaged chunk
# object, a person's own file where a sync writes, a report that cannot be
# written.
qbv_add_tool_test(quillbeck-varn-integrity-test ${_qbv}/integrity_test.cpp moto)
target_link_libraries(quillbeck-varn-integrity-test PRIVATE CURL::libcurl)
