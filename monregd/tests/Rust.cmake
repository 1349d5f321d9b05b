# The wire contract for clients in other languages: the Rust client example,
# built with Debian's cargo and crates and run against this build's daemon and
# the worked example's counter server (Call.cmake builds it; skipped where
# cargo or the crates are missing), and the ids the README gives.
if(TARGET counter_server)
  add_test(NAME monregd.rust-example
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/RustExample.sh
                   ${PROJECT_SOURCE_DIR}/monregd/examples/rust ${CMAKE_CURRENT_BINARY_DIR}/rust-example
                   $<TARGET_FILE:monregd> $<TARGET_FILE:monreg_cli> $<TARGET_FILE:counter_server>
                   ${PROJECT_SOURCE_DIR}/monregd/examples/counter/Counter.capnp ${call_schema_root})
  set_tests_properties(monregd.rust-example PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# The ids the README's wire contract gives are the schemas' own.
add_test(NAME monregd.wire-ids
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/WireIds.sh ${PROJECT_SOURCE_DIR}/README.md ${call_schema_root}
                 ${call_schema_root}/monregd/TeleoMon.capnp ${call_schema_root}/monregd/Directory.capnp
                 ${PROJECT_SOURCE_DIR}/runtime/schema/NameService.capnp
                 ${PROJECT_SOURCE_DIR}/monregd/examples/counter/Counter.capnp)
set_tests_properties(monregd.wire-ids PROPERTIES SKIP_RETURN_CODE 77 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
