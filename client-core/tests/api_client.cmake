qb_add_gtest(client-core-api-client-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_client_test.cpp
             LIBS qbclient-testing TIMEOUT 120)
# The endless compressed answer of a hostile server is made with zlib.
find_package(ZLIB REQUIRED)
target_link_libraries(client-core-api-client-test PRIVATE ZLIB::ZLIB)
