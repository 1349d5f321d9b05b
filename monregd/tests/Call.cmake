# monreg call and monreg methods against real objects: the worked example's
# Counter (its own server, built here) and an object whose one method echoes
# a struct with a field of every kind (call/Kinds.capnp).
#
# The schemas import /monregd/TeleoMon.capnp as an installed client finds it:
# a folder laid out as the installed include folder is.
set(call_schema_root ${CMAKE_CURRENT_BINARY_DIR}/call-schemas)
foreach(schema TeleoMon.capnp Directory.capnp)
  configure_file(${PROJECT_SOURCE_DIR}/monregd/schema/${schema} ${call_schema_root}/monregd/${schema} COPYONLY)
endforeach()

set(call_generated ${CMAKE_CURRENT_BINARY_DIR}/call-generated)
set(CAPNPC_IMPORT_DIRS ${call_schema_root})
teleo_capnp_cpp(call_schema_sources ${call_generated}
                ${PROJECT_SOURCE_DIR}/monregd/examples/counter/Counter.capnp
                ${CMAKE_CURRENT_SOURCE_DIR}/call/Kinds.capnp)
unset(CAPNPC_IMPORT_DIRS)
add_library(call_schemas STATIC ${call_schema_sources})
target_include_directories(call_schemas PUBLIC ${call_generated})
target_link_libraries(call_schemas PUBLIC monreg)

add_executable(counter_server ${PROJECT_SOURCE_DIR}/monregd/examples/counter/CounterServer.cpp)
target_link_libraries(counter_server PRIVATE call_schemas)
add_executable(kinds_peer call/KindsPeer.cpp)
target_link_libraries(kinds_peer PRIVATE call_schemas)

add_executable(monregd_call_tests call/Call_test.cpp)
target_link_libraries(monregd_call_tests PRIVATE monregd_harness GTest::gtest_main)
target_compile_definitions(monregd_call_tests PRIVATE
  COUNTER_SERVER_PATH="$<TARGET_FILE:counter_server>"
  KINDS_PEER_PATH="$<TARGET_FILE:kinds_peer>"
  COUNTER_SCHEMA="${PROJECT_SOURCE_DIR}/monregd/examples/counter/Counter.capnp"
  KINDS_SCHEMA="${CMAKE_CURRENT_SOURCE_DIR}/call/Kinds.capnp"
  SCHEMA_ROOT="${call_schema_root}"
  MONREG_COMPLETION="${PROJECT_SOURCE_DIR}/monregd/completion/monreg.bash")
add_dependencies(monregd_call_tests counter_server kinds_peer)
gtest_discover_tests(monregd_call_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)
