# The trace for operators, read back from a journal socket of the tests' own
# and from the daemon's standard error.
add_executable(monregd_trace_tests ${CMAKE_CURRENT_LIST_DIR}/Trace_test.cpp ${CMAKE_CURRENT_LIST_DIR}/TlsLab.cpp)
target_link_libraries(monregd_trace_tests PRIVATE monregd_harness runtime_rpc CapnProto::kj-tls GTest::gtest_main)
gtest_discover_tests(monregd_trace_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 90)

# What the server records of the peers it lets go, in one process; also run
# under ThreadSanitizer.
add_executable(monregd_trace_in_process_tests ${CMAKE_CURRENT_LIST_DIR}/TraceInProcess_test.cpp)
target_link_libraries(monregd_trace_in_process_tests PRIVATE monregd_in_process GTest::gtest_main)
gtest_discover_tests(monregd_trace_in_process_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60 LABELS tsan
  ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
