# Drivers of bench/desktop-client.sh: the desktop client's window and
# scheduler on the GUI thread, measured beside a bare Qt window.
add_executable(qb-desktop-bench ${CMAKE_CURRENT_LIST_DIR}/desktop/desktop_driver.cpp)
target_link_libraries(qb-desktop-bench PRIVATE quillbeck-client-app)
# The tray start-up of bench/desktop-client.sh: a bare Qt tray program as the
# baseline, and the watcher that times a program to its drawn tray icon.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_executable(qb-bare-tray ${CMAKE_CURRENT_LIST_DIR}/desktop/bare_tray.cpp)
target_link_libraries(qb-bare-tray PRIVATE Qt6::Widgets)
find_package(X11 REQUIRED)
add_executable(qb-tray-watch ${CMAKE_CURRENT_LIST_DIR}/desktop/tray_watch.cpp)
target_link_libraries(qb-tray-watch PRIVATE X11::X11)
