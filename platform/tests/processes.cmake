qb_add_gtest(platform-process-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
             LIBS quillbeck-platform)
qb_add_gtest(platform-move-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/move_test.cpp
             LIBS quillbeck-platform)
qb_add_gtest(platform-priority-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/priority_test.cpp
             LIBS quillbeck-platform)
qb_add_gtest(platform-process-handle-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_handle_test.cpp
             LIBS quillbeck-platform)
qb_add_gtest(platform-own-folder-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/own_folder_test.cpp
             LIBS quillbeck-platform)
