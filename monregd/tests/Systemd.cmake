# The daemon under a service manager: its Unix socket's mode and removal,
# readiness notification, and listening sockets passed in (socket_activate
# passes one as systemd does).
add_executable(socket_activate SocketActivate.cpp)
add_executable(monregd_systemd_tests Systemd_test.cpp)
target_link_libraries(monregd_systemd_tests PRIVATE monregd_harness runtime_rpc GTest::gtest_main)
target_compile_definitions(monregd_systemd_tests PRIVATE SOCKET_ACTIVATE_PATH="$<TARGET_FILE:socket_activate>")
add_dependencies(monregd_systemd_tests socket_activate)
gtest_discover_tests(monregd_systemd_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)
