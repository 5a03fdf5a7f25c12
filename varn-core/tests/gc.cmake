if(NOT TARGET varn-sync-testlib)
  add_library(varn-sync-testlib STATIC ${CMAKE_CURRENT_LIST_DIR}/sync_helpers.cpp)
  target_link_libraries(varn-sync-testlib PUBLIC varn-core qbtest PkgConfig::JSONCPP)
endif()
qb_add_gtest(varn-gc-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gc_test.cpp LIBS varn-sync-testlib varn-core
             FIXTURES moto)
