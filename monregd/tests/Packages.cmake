# The worked client example, built and run against this build's packages.
if(TARGET monreg AND TELEO_PACKAGES_DIR)
  add_test(NAME monregd.example-client
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ExampleClient.sh ${TELEO_PACKAGES_DIR}
                   ${CMAKE_CURRENT_SOURCE_DIR}/../examples/counter
                   ${CMAKE_CURRENT_BINARY_DIR}/example-client ${CMAKE_COMMAND})
  set_tests_properties(monregd.example-client PROPERTIES FIXTURES_REQUIRED teleo_packages TIMEOUT 300)
endif()
