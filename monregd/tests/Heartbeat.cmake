# The heartbeat and the connections' limits against real daemon processes.
add_executable(monregd_heartbeat_tests ${CMAKE_CURRENT_LIST_DIR}/Heartbeat_test.cpp)
target_link_libraries(monregd_heartbeat_tests PRIVATE monregd_harness GTest::gtest_main)
gtest_discover_tests(monregd_heartbeat_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)

# In one process, on a test's own time scale; also run under ThreadSanitizer.
add_executable(monregd_heartbeat_in_process_tests ${CMAKE_CURRENT_LIST_DIR}/HeartbeatInProcess_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CountersInProcess_test.cpp ${CMAKE_CURRENT_LIST_DIR}/QuietPeersInProcess_test.cpp)
target_link_libraries(monregd_heartbeat_in_process_tests PRIVATE monregd_in_process GTest::gtest_main)
gtest_discover_tests(monregd_heartbeat_in_process_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60 LABELS tsan
  ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")

# Floods of connections from other users (ConnectionFlood.cpp, run under setpriv).
add_executable(connection_flood ${CMAKE_CURRENT_LIST_DIR}/ConnectionFlood.cpp)
add_executable(monregd_connections_tests ${CMAKE_CURRENT_LIST_DIR}/Connections_test.cpp)
target_link_libraries(monregd_connections_tests PRIVATE monregd_harness GTest::gtest_main)
target_compile_definitions(monregd_connections_tests PRIVATE CONNECTION_FLOOD_PATH="$<TARGET_FILE:connection_flood>")
add_dependencies(monregd_connections_tests connection_flood)
gtest_discover_tests(monregd_connections_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120 RUN_SERIAL ON)

# Floods of work that is no RPC stream (TLS handshakes, /metrics), in one
# process on a test's own heartbeat.
# The certificates' sources are built in rather than linked from
# monregd_testing, whose client library holds the registry's schema a second
# time beside the in-process registry's.
add_executable(monregd_floods_in_process_tests ${CMAKE_CURRENT_LIST_DIR}/FloodsInProcess_test.cpp
  ${PROJECT_SOURCE_DIR}/monregd/testing/Certificates.cpp ${PROJECT_SOURCE_DIR}/monregd/testing/Processes.cpp)
target_include_directories(monregd_floods_in_process_tests PRIVATE ${PROJECT_SOURCE_DIR}/monregd/testing
                                                                   ${PROJECT_SOURCE_DIR}/monregd/include)
target_link_libraries(monregd_floods_in_process_tests PRIVATE monregd_in_process CapnProto::kj-tls GTest::gtest_main)
# A longer history lets ThreadSanitizer find the loop thread's side of the
# hand-overs of the suppressions, after the floods' many events on it.
gtest_discover_tests(monregd_floods_in_process_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120 RUN_SERIAL ON
  LABELS tsan ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp:history_size=7")
