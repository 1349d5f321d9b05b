# Entries held by their users, quotas and the registry's capacity, with peers
# run as other users (setpriv) against real daemons.
add_executable(monregd_principals_tests ${CMAKE_CURRENT_LIST_DIR}/Principals_test.cpp)
target_link_libraries(monregd_principals_tests PRIVATE monregd_harness GTest::gtest_main)
gtest_discover_tests(monregd_principals_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)

add_executable(monregd_capacity_tests ${CMAKE_CURRENT_LIST_DIR}/Capacity_test.cpp)
target_link_libraries(monregd_capacity_tests PRIVATE monregd_harness GTest::gtest_main)
gtest_discover_tests(monregd_capacity_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
