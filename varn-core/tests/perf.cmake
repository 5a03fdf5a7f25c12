# Folders with many files and installs synced again: the multi-threaded parts
# of manifest building and sync against results of a plain pass in order.
qb_add_gtest(varn-perf-manifest-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/perf_manifest_test.cpp
             LIBS varn-core PkgConfig::JSONCPP)
qb_add_gtest(varn-perf-sync-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/perf_sync_test.cpp
             LIBS varn-sync-testlib varn-core quillbeck-platform PkgConfig::JSONCPP FIXTURES moto)
