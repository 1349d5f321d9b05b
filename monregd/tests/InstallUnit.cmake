# Script behind monregd.install-unit-and-manuals: installs the build into a
# fresh prefix and checks the manual pages and the systemd unit there. The
# unit must start the installed daemon, and systemd must read it without a
# complaint (when systemd-analyze is there to ask).
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed (${rc}):\n${out}\n${err}")
endif()

foreach(page man1/monreg.1.gz man8/monregd.8.gz man8/monreg-catalogue.8.gz)
  if(NOT EXISTS ${prefix}/${MANDIR}/${page})
    message(FATAL_ERROR "not installed: ${MANDIR}/${page}")
  endif()
endforeach()

if(NOT EXISTS ${prefix}/${COMPLETIONDIR}/monreg)
  message(FATAL_ERROR "not installed: ${COMPLETIONDIR}/monreg (bash completion)")
endif()

set(unit ${prefix}/lib/systemd/system/monregd.service)
if(NOT EXISTS ${unit})
  message(FATAL_ERROR "not installed: lib/systemd/system/monregd.service")
endif()
file(READ ${unit} text)
foreach(line
    "ExecStart=${prefix}/${BINDIR}/monregd"
    "Environment=MONREGD_ADDRESS=127.0.0.1:48620"
    "Type=notify" "Requires=monregd.socket"
    "Restart=on-failure" "DynamicUser=yes" "NoNewPrivileges=yes" "ProtectSystem=strict"
    "PrivateTmp=yes"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK")
  string(FIND "${text}" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "monregd.service lacks the line ${line}:\n${text}")
  endif()
endforeach()
set(socket_unit ${prefix}/lib/systemd/system/monregd.socket)
if(NOT EXISTS ${socket_unit})
  message(FATAL_ERROR "not installed: lib/systemd/system/monregd.socket")
endif()
file(READ ${socket_unit} text)
string(FIND "${text}" "\nListenStream=127.0.0.1:48620\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "monregd.socket does not listen where the service's MONREGD_ADDRESS says:\n${text}")
endif()
if(NOT EXISTS ${prefix}/${BINDIR}/monregd)
  message(FATAL_ERROR "ExecStart names ${prefix}/${BINDIR}/monregd, which is not installed")
endif()

# The catalogue's mirror: its unit starts the installed program, bound to the daemon's.
set(mirror_unit ${prefix}/lib/systemd/system/monreg-catalogue.service)
if(NOT EXISTS ${mirror_unit})
  message(FATAL_ERROR "not installed: lib/systemd/system/monreg-catalogue.service")
endif()
file(READ ${mirror_unit} text)
foreach(line "ExecStart=${prefix}/${BINDIR}/monreg-catalogue" "BindsTo=monregd.service" "After=monregd.service network-online.target")
  string(FIND "${text}" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "monreg-catalogue.service lacks the line ${line}:\n${text}")
  endif()
endforeach()
if(NOT EXISTS ${prefix}/${BINDIR}/monreg-catalogue)
  message(FATAL_ERROR "not installed: ${BINDIR}/monreg-catalogue")
endif()

# The installed programs find their libraries by themselves, from this prefix
# and from a copy of it moved elsewhere: run with a clean environment, monreg
# must get as far as saying that no daemon answers.
file(COPY ${prefix}/ DESTINATION ${WORK}/moved)
foreach(root ${prefix} ${WORK}/moved)
  execute_process(COMMAND env -i MONREGD_ADDRESS=unix:/nonexistent/monregd.sock
                          ${root}/${BINDIR}/monreg list
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 3 OR NOT err MATCHES "^monreg: cannot reach monregd at ")
    message(FATAL_ERROR "${root}/${BINDIR}/monreg list (${rc}):\n${out}\n${err}")
  endif()
endforeach()

find_program(systemd_analyze systemd-analyze)
if(systemd_analyze)
  execute_process(COMMAND ${systemd_analyze} verify --man=no ${unit} ${socket_unit} ${mirror_unit}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCH "(monregd|monreg-catalogue)\\.(service|socket)" complaint "${out}${err}")
  if(NOT rc EQUAL 0 OR complaint)
    message(FATAL_ERROR "systemd-analyze verify (${rc}):\n${out}\n${err}")
  endif()
endif()
