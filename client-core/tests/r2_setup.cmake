qb_add_gtest(client-core-cloudflare-api-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloudflare_api_test.cpp
             LIBS qbclient-testing TIMEOUT 120)
qb_add_gtest(client-core-r2-setup-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/r2_setup_test.cpp
             LIBS qbclient-testing FIXTURES moto TIMEOUT 240)
target_compile_definitions(client-core-r2-setup-test PRIVATE
  QUILLBECK_VARN_PATH="$<TARGET_FILE:quillbeck-varn>")
qb_add_gtest(client-core-r2-preflight-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/r2_preflight_test.cpp
             LIBS qbclient-testing TIMEOUT 60)
