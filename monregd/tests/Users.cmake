# monregd as its users run it: registrations that survive daemon restarts,
# monreg against its manual, and what `cmake --install` puts in place for
# systemd and man.
add_executable(registration_peer RegistrationPeer.cpp)
target_link_libraries(registration_peer PRIVATE monreg)

add_executable(monregd_users_tests Registration_test.cpp Manual_test.cpp)
target_link_libraries(monregd_users_tests PRIVATE monregd_harness GTest::gtest_main)
target_compile_definitions(monregd_users_tests PRIVATE
  REGISTRATION_PEER_PATH="$<TARGET_FILE:registration_peer>"
  MONREG_MANUAL="${CMAKE_CURRENT_SOURCE_DIR}/../man/monreg.1"
  MONREGD_MANUAL="${CMAKE_CURRENT_SOURCE_DIR}/../man/monregd.8")
add_dependencies(monregd_users_tests registration_peer)
gtest_discover_tests(monregd_users_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)

add_test(NAME monregd.install-unit-and-manuals
         COMMAND ${CMAKE_COMMAND}
                 -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/install-unit-test
                 -DMANDIR=${CMAKE_INSTALL_MANDIR}
                 -DBINDIR=${CMAKE_INSTALL_BINDIR}
                 -DCOMPLETIONDIR=${MONREG_BASH_COMPLETION_DIR}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/InstallUnit.cmake)
# It writes the build's install manifest, as the other install tests do.
set_tests_properties(monregd.install-unit-and-manuals PROPERTIES RESOURCE_LOCK teleo_install)

# The service unit's hardening, as systemd-analyze rates it.
add_test(NAME monregd.unit-exposure
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/UnitExposure.sh
                 ${CMAKE_CURRENT_SOURCE_DIR}/../systemd/monregd.service.in
                 ${CMAKE_CURRENT_SOURCE_DIR}/../systemd/monregd.socket
                 ${CMAKE_CURRENT_BINARY_DIR}/unit-exposure)
set_tests_properties(monregd.unit-exposure PROPERTIES SKIP_RETURN_CODE 77)
