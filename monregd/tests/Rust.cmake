# The Rust client example, built with Debian's cargo and crates and run
# against this build's daemon and the worked example's counter server
# (Call.cmake builds it). Skipped where cargo or the crates are missing.
if(TARGET counter_server)
  add_test(NAME monregd.rust-example
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/RustExample.sh
                   ${PROJECT_SOURCE_DIR}/monregd/examples/rust ${CMAKE_CURRENT_BINARY_DIR}/rust-example
                   $<TARGET_FILE:monregd> $<TARGET_FILE:monreg_cli> $<TARGET_FILE:counter_server>
                   ${PROJECT_SOURCE_DIR}/monregd/examples/counter/Counter.capnp ${call_schema_root})
  set_tests_properties(monregd.rust-example PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
