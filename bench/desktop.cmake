# Drivers of bench/desktop-client.sh: the desktop client's window and
# scheduler on the GUI thread, measured beside a bare Qt window.
add_executable(qb-desktop-bench ${CMAKE_CURRENT_LIST_DIR}/desktop/desktop_driver.cpp)
target_link_libraries(qb-desktop-bench PRIVATE quillbeck-client-app)
