# monregd across hosts: TLS with certificates the tests make with openssl,
# start-up refusals, a Registration that notices a silent daemon, and two
# hosts for real in network namespaces (skipped where they cannot be made).
add_executable(monregd_tls_tests ${CMAKE_CURRENT_LIST_DIR}/Tls_test.cpp ${CMAKE_CURRENT_LIST_DIR}/TwoHosts_test.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/Endpoints_test.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/TlsLab.cpp)
target_link_libraries(monregd_tls_tests PRIVATE monregd_harness runtime_rpc CapnProto::kj-tls GTest::gtest_main)
target_compile_definitions(monregd_tls_tests PRIVATE REGISTRATION_PEER_PATH="$<TARGET_FILE:registration_peer>"
                                                    SOCKET_ACTIVATE_PATH="$<TARGET_FILE:socket_activate>")
add_dependencies(monregd_tls_tests registration_peer socket_activate)
gtest_discover_tests(monregd_tls_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 90)
