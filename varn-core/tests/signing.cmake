qb_add_gtest(varn-signing-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signing_test.cpp LIBS varn-core)
# checks our signatures with libsodium's own calls, outside the engine
qb_add_gtest(varn-signing-sodium-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signing_sodium_test.cpp
             LIBS varn-core PkgConfig::SODIUM)
