# The daemon's limits: misbehaving connections against real daemon processes
# (Limits_test), and the registry and the RPC layer in one process from many
# threads (Concurrency_test, also run under ThreadSanitizer: label "tsan").

# RPC messages as bytes, for peers without an RPC system (also the fuzzer's seeds).
add_library(monregd_wire STATIC ${CMAKE_CURRENT_LIST_DIR}/Wire.cpp)
target_include_directories(monregd_wire PUBLIC ${CMAKE_CURRENT_LIST_DIR}
  PRIVATE $<TARGET_PROPERTY:monreg_registry_schema,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(monregd_wire PUBLIC CapnProto::capnp-rpc)
add_dependencies(monregd_wire monreg)  # generates the schema headers it includes

add_executable(monregd_limits_tests ${CMAKE_CURRENT_LIST_DIR}/Limits_test.cpp)
target_link_libraries(monregd_limits_tests PRIVATE monregd_harness monregd_wire GTest::gtest_main)
gtest_discover_tests(monregd_limits_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)

# One user's floods against a daemon with a small memory budget.
add_executable(monregd_budget_tests ${CMAKE_CURRENT_LIST_DIR}/MemoryFloods_test.cpp)
target_link_libraries(monregd_budget_tests PRIVATE monregd_harness monregd_wire GTest::gtest_main)
target_include_directories(monregd_budget_tests PRIVATE $<TARGET_PROPERTY:monreg_registry_schema,INTERFACE_INCLUDE_DIRECTORIES>)
# Also under ThreadSanitizer (label tsan): the floods meet the heartbeat and
# the flush timer on the loop while the trace writes from a thread of its own.
gtest_discover_tests(monregd_budget_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120 LABELS tsan)

# In one process, linked with the daemon's registry itself.
add_executable(monregd_concurrency_tests ${CMAKE_CURRENT_LIST_DIR}/Concurrency_test.cpp)
target_link_libraries(monregd_concurrency_tests PRIVATE monregd_in_process GTest::gtest_main)
gtest_discover_tests(monregd_concurrency_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120 LABELS tsan
  ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
