# Shared support of the publish, sync and verify tests.
if(NOT TARGET varn-sync-testlib)
  add_library(varn-sync-testlib STATIC ${CMAKE_CURRENT_LIST_DIR}/sync_helpers.cpp)
  target_link_libraries(varn-sync-testlib PUBLIC varn-core qbtest PkgConfig::JSONCPP)
endif()
qb_add_gtest(varn-publish-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/publish_test.cpp
             LIBS varn-sync-testlib varn-core PkgConfig::JSONCPP FIXTURES moto)
qb_add_gtest(varn-publish-race-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/publish_race_test.cpp
             LIBS varn-sync-testlib varn-core PkgConfig::JSONCPP FIXTURES moto)
qb_add_gtest(varn-publish-auth-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/publish_auth_test.cpp
             LIBS varn-core FIXTURES moto_auth)
qb_add_gtest(varn-publish-side-by-side-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/publish_side_by_side_test.cpp
             LIBS varn-sync-testlib varn-core PkgConfig::JSONCPP FIXTURES moto)
