qb_add_gtest(varn-encryption-key-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/encryption_key_test.cpp
             LIBS varn-core)
qb_add_gtest(varn-encryption-store-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/encryption_store_test.cpp
             LIBS varn-core PkgConfig::SODIUM FIXTURES moto)
qb_add_gtest(varn-encryption-contract-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/encryption_contract_test.cpp LIBS varn-core
             FIXTURES moto)
