qb_add_gtest(varn-manifest-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp LIBS varn-core)
qb_add_gtest(varn-manifest-url-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_url_test.cpp
  LIBS varn-core FIXTURES moto)
