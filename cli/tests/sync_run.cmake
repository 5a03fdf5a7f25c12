qb_add_gtest(cli-sync-run-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_run_test.cpp
             LIBS qbcli-testing FIXTURES moto TIMEOUT 300)
qb_add_gtest(cli-install-folders-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_folders_test.cpp
             LIBS qbcli-testing TIMEOUT 300)
