# The Subscriptions and History pages against the real quillbeckd (and moto
# for the Varn channel), synced by the real scheduler.
qb_add_gtest(client-pages-test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/subscriptions_test.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/history_test.cpp ${QB_DESKTOP_MAIN}
             LIBS qbdesktop-testing FIXTURES moto TIMEOUT 300)
