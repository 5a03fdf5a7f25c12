# Every transfer of quillbeck and quillbeck-varn through a real forward proxy
# (tinyproxy) that alone knows the host names of the server and its bucket.
qb_add_gtest(cli-proxy-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp
             LIBS qbcli-testing FIXTURES moto TIMEOUT 400)
target_compile_definitions(cli-proxy-test PRIVATE
  QB_HOSTS_RESOLVER_PATH="$<TARGET_FILE:qbtest-localhost-resolver>"
  QUILLBECK_VARN_PATH="$<TARGET_FILE:quillbeck-varn>")
add_dependencies(cli-proxy-test qbtest-localhost-resolver quillbeck-varn)
