qb_add_gtest(client-core-wendle-sync-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/syncer_wendle_test.cpp
             LIBS qbclient-testing TIMEOUT 180)
qb_add_gtest(client-core-varn-sync-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/syncer_varn_test.cpp
             LIBS qbclient-testing FIXTURES moto TIMEOUT 300)
