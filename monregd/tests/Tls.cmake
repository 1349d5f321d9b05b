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
# The flood of 4,100 silent connections takes as many local ports for a
# minute (TIME_WAIT): run alone, so that no other test's daemon meets a port
# it holds.
gtest_discover_tests(monregd_tls_tests DISCOVERY_MODE PRE_TEST TEST_FILTER "-*SilentConnectionsFromOneSource*"
                     PROPERTIES TIMEOUT 90)
gtest_discover_tests(monregd_tls_tests DISCOVERY_MODE PRE_TEST TEST_FILTER "*SilentConnectionsFromOneSource*"
                     TEST_LIST monregd_tls_serial_tests PROPERTIES TIMEOUT 90 RUN_SERIAL TRUE)

# The fleet's catalogue: three hosts in network namespaces, each with an etcd
# member, a daemon and a mirror (skipped where namespaces or etcd are missing).
add_executable(monregd_fleet_tests ${CMAKE_CURRENT_LIST_DIR}/Fleet_test.cpp ${CMAKE_CURRENT_LIST_DIR}/TlsLab.cpp)
# The keys, values and refusals that need no fleet.
add_executable(monregd_catalogue_tests ${CMAKE_CURRENT_LIST_DIR}/Catalogue_test.cpp ${CMAKE_CURRENT_LIST_DIR}/TlsLab.cpp
                                       ${PROJECT_SOURCE_DIR}/monregd/catalogue/Settings.cpp)
target_include_directories(monregd_catalogue_tests PRIVATE ${PROJECT_SOURCE_DIR}/monregd/client
                                                           ${PROJECT_SOURCE_DIR}/monregd/catalogue)
target_link_libraries(monregd_catalogue_tests PRIVATE monregd_harness runtime_rpc CapnProto::kj-tls GTest::gtest_main)
target_compile_definitions(monregd_catalogue_tests PRIVATE MONREG_CATALOGUE_PATH="$<TARGET_FILE:monreg_catalogue>")
add_dependencies(monregd_catalogue_tests monreg_catalogue)
gtest_discover_tests(monregd_catalogue_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)
target_link_libraries(monregd_fleet_tests PRIVATE monregd_harness runtime_rpc CapnProto::kj-tls GTest::gtest_main)
target_compile_definitions(monregd_fleet_tests PRIVATE MONREG_CATALOGUE_PATH="$<TARGET_FILE:monreg_catalogue>")
add_dependencies(monregd_fleet_tests monreg_catalogue)
# The mirror runs two threads: these run under ThreadSanitizer too (label tsan).
gtest_discover_tests(monregd_fleet_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120 RESOURCE_LOCK monregd_fleet
                     LABELS tsan)

# monregd_fleet_bench, run by `make bench`: the catalogue's figures on the
# same three hosts. CTest runs its short mode, which fails only when a phase
# fails to run (77: skipped where namespaces or etcd are missing).
add_executable(monregd_fleet_bench ${CMAKE_CURRENT_LIST_DIR}/FleetBench.cpp ${CMAKE_CURRENT_LIST_DIR}/TlsLab.cpp)
target_link_libraries(monregd_fleet_bench PRIVATE monregd_harness runtime_rpc CapnProto::kj-tls)
target_compile_definitions(monregd_fleet_bench PRIVATE MONREG_CATALOGUE_PATH="$<TARGET_FILE:monreg_catalogue>")
add_dependencies(monregd_fleet_bench monreg_catalogue)
add_test(NAME monregd_fleet_bench_short COMMAND monregd_fleet_bench --short)
set_tests_properties(monregd_fleet_bench_short PROPERTIES TIMEOUT 240 LABELS bench SKIP_RETURN_CODE 77
                                                       RESOURCE_LOCK monregd_fleet)
