# Runs the probe through a relative symlink with arguments that need care
# (blanks, an empty one) and checks what it read, then checks that reading
# past the last parameter is reported as a programming error.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/sub)
file(CREATE_LINK ${PROBE} ${WORK}/sub/other-name SYMBOLIC)

execute_process(COMMAND ./sub/other-name "a b" "" "-k"
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
set(expected "[./sub/other-name]\n[a b]\n[]\n[-k]\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "probe: rc=${rc}\n${out}\nexpected:\n${expected}")
endif()

execute_process(COMMAND ./sub/other-name --beyond WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "Params\\.cpp:[0-9]+: runtime error: subscript out of range")
  message(FATAL_ERROR "reading past the parameters: rc=${rc} stderr=${err}")
endif()
