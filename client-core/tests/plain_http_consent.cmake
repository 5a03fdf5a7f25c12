qb_add_gtest(client-core-plain-http-consent-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/plain_http_consent_test.cpp
             LIBS qbclient-testing TIMEOUT 120)
