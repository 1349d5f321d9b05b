# The directory interface against real daemon processes: look-ups with
# owners, entries, status, watches with their every promise, and the
# metrics endpoint (validated by promtool when installed).
add_executable(watch_peer ${CMAKE_CURRENT_LIST_DIR}/WatchPeer.cpp)
target_link_libraries(watch_peer PRIVATE monreg)

add_executable(monregd_directory_tests ${CMAKE_CURRENT_LIST_DIR}/Directory_test.cpp ${CMAKE_CURRENT_LIST_DIR}/Metrics_test.cpp)
target_link_libraries(monregd_directory_tests PRIVATE monregd_harness GTest::gtest_main)
target_compile_definitions(monregd_directory_tests PRIVATE
  WATCH_PEER_PATH="$<TARGET_FILE:watch_peer>" PROJECT_VERSION="${PROJECT_VERSION}")
add_dependencies(monregd_directory_tests watch_peer)
gtest_discover_tests(monregd_directory_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)

# The watch hub alone, in one process with local watchers.
add_executable(monregd_watchers_tests ${CMAKE_CURRENT_LIST_DIR}/Watchers_test.cpp)
target_link_libraries(monregd_watchers_tests PRIVATE monregd_in_process GTest::gtest_main)
gtest_discover_tests(monregd_watchers_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)
