# The library must record the platform's OpenGL, GLX and GLU as dependencies,
# so that loading it loads them, and nothing else of ours or anyone's besides
# the toolchain's own run-time libraries.
execute_process(COMMAND ${READELF} -d ${LIBRARY} RESULT_VARIABLE rc OUTPUT_VARIABLE dynamic)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${LIBRARY} failed (${rc})")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]]+)\\]" lines "${dynamic}")
set(needed)
foreach(line IN LISTS lines)
  string(REGEX REPLACE ".*\\[([^]]+)\\].*" "\\1" name "${line}")
  list(APPEND needed ${name})
endforeach()

foreach(required libOpenGL.so libGLX.so libGLU.so)
  set(found ${needed})
  list(FILTER found INCLUDE REGEX "^${required}")
  if(NOT found)
    message(FATAL_ERROR "${LIBRARY} does not depend on ${required}; it depends on: ${needed}")
  endif()
endforeach()

set(others ${needed})
list(FILTER others EXCLUDE REGEX
     "^lib(OpenGL|GLX|GLU|c|m|gcc_s|stdc\\+\\+|asan|ubsan|tsan)\\.so|^ld-linux")
if(others)
  message(FATAL_ERROR "${LIBRARY} depends on more than the platform's OpenGL: ${others}")
endif()
