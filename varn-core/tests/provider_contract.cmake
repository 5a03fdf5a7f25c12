qb_add_gtest(varn-provider-contract-s3-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_contract_s3_test.cpp
             LIBS varn-core FIXTURES moto)
qb_add_gtest(varn-provider-contract-prefixed-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/prefixed_provider_test.cpp
             LIBS varn-core FIXTURES moto)
