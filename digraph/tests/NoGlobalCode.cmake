# Fails when the library LIBRARY runs code of its own at load or exit: a
# compiler-made static initialiser or finaliser, or a registration of a
# global destructor.
execute_process(COMMAND ${NM} ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "_GLOBAL__sub_[ID]_[^\n]*" found "${symbols}")
if(found)
  message(FATAL_ERROR "static initialisers or finalisers in ${LIBRARY}: ${found}")
endif()
execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE imports)
if(imports MATCHES "__cxa_atexit")
  message(FATAL_ERROR "${LIBRARY} registers a global destructor")
endif()
