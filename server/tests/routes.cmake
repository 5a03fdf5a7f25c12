# The route handlers that serve a team (users, groups, builds, channels,
# invites, access requests, the first-run claim and the Varn sync route),
# each driven over HTTP against the real quillbeckd.
# A big group's deletion makes thousands of flushed writes: its limit holds
# on a loaded runner.
qb_add_gtest(server-user-group-routes-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_group_routes_test.cpp
             LIBS qbserver-harness quillbeckd-core TIMEOUT 600)
qb_add_gtest(server-build-channel-routes-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/build_channel_routes_test.cpp
             LIBS qbserver-harness TIMEOUT 120)
qb_add_gtest(server-invite-claim-routes-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/invite_claim_routes_test.cpp
             LIBS qbserver-harness TIMEOUT 120)
qb_add_gtest(server-varn-sync-route-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/varn_sync_route_test.cpp
             LIBS qbserver-harness FIXTURES moto TIMEOUT 180)
# The end-to-end test runs the tool as a publisher and a client would.
target_compile_definitions(server-varn-sync-route-test
  PRIVATE QUILLBECK_VARN_PATH="$<TARGET_FILE:quillbeck-varn>")
add_dependencies(server-varn-sync-route-test quillbeck-varn)
qb_add_gtest(server-record-versions-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_versions_test.cpp
             LIBS qbserver-harness FIXTURES moto TIMEOUT 240)
qb_add_gtest(server-unreadable-documents-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/unreadable_documents_test.cpp
             LIBS qbserver-harness TIMEOUT 120)
