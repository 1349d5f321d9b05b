# Debian packages of the deliverables, built by `make package` (cpack, DEB):
#   monregd                      the daemon, monreg, their manuals, the systemd units, the completion
#   libmonreg0, libmonreg-dev    the client library; its headers, schemas, CMake and pkg-config files
#   liboptsift0, liboptsift-dev, libdigraph0, libdigraph-dev, librendlink0, librendlink-dev
# Each library package is named after its soname (Debian's policy), and its
# dependencies come from dpkg-shlibdeps. Each package carries a copyright
# file and a changelog, as Debian requires.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME teleo)
set(CPACK_PACKAGE_VENDOR teleo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "teleo developers <dev@teleo.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://teleo.invalid/")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(teleo_soversion ${PROJECT_VERSION_MAJOR})
set(teleo_packages)

# teleo_package(COMPONENT NAME SECTION SUMMARY DESCRIPTION [DEPENDS ...])
macro(teleo_package component name section summary description)
  string(TOUPPER ${component} up)
  set(CPACK_DEBIAN_${up}_PACKAGE_NAME ${name})
  set(CPACK_DEBIAN_${up}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${up}_DESCRIPTION "${summary}\n${description}")
  set(CPACK_COMPONENT_${up}_DESCRIPTION "${summary}\n${description}")
  set(deps ${ARGN})
  list(JOIN deps ", " deps)
  set(CPACK_DEBIAN_${up}_PACKAGE_DEPENDS "${deps}")
  list(APPEND teleo_packages ${component})
  # A library's package refreshes the linker cache through the ldconfig
  # trigger; its maintainer scripts then have nothing to do (without them
  # CPack would write ones that call ldconfig).
  if(${component} MATCHES "_lib$")
    set(CPACK_DEBIAN_${up}_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/cmake/deb/triggers ${PROJECT_SOURCE_DIR}/cmake/deb/postinst
        ${PROJECT_SOURCE_DIR}/cmake/deb/postrm)
  endif()
  teleo_package_docs(${component} ${name})
endmacro()

# /usr/share/doc/NAME/copyright and changelog.gz.
function(teleo_package_docs component name)
  set(dir ${CMAKE_BINARY_DIR}/package-docs/${name})
  file(MAKE_DIRECTORY ${dir})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${dir}/copyright @ONLY)
  set(TELEO_PACKAGE_NAME ${name})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${dir}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${dir}/changelog)
  install(FILES ${dir}/copyright ${dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(component MATCHES "_lib$")
    file(WRITE ${dir}/lintian-overrides
         "# CPack gives every library package maintainer scripts that call ldconfig\n"
         "# unless it brings its own; the ldconfig trigger refreshes the cache instead,\n"
         "# so these have nothing to do.\n"
         "${name}: maintainer-script-empty\n")
    install(FILES ${dir}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            RENAME ${name} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endfunction()

set(version_dep "(= ${PROJECT_VERSION})")

# A library's two packages: the shared library (libNAME<soversion>, component
# COMPONENT_lib) and its development files (libNAME-dev, COMPONENT_dev), which
# needs that very version of the library and the DEV_DEPENDS.
# teleo_library_packages(COMPONENT NAME SUMMARY DESCRIPTION DEV_SUMMARY DEV_DESCRIPTION [DEV_DEPENDS ...])
macro(teleo_library_packages component name summary description dev_summary dev_description)
  teleo_package(${component}_lib lib${name}${teleo_soversion} libs "${summary}" "${description}")
  teleo_package(${component}_dev lib${name}-dev libdevel "${dev_summary}" "${dev_description}"
    "lib${name}${teleo_soversion} ${version_dep}" ${ARGN})
endmacro()

if("monregd" IN_LIST TELEO_DELIVERABLES)
  teleo_package(monregd monregd net "registry of monitored remote objects"
    "monregd is a per-host daemon where client processes register references\nto their own remote objects under text ids; an entry goes when the\nprocess that owns its object dies. This package holds the daemon, its\nsystemd units and the command-line client monreg."
    "libmonreg${teleo_soversion} ${version_dep}")
  teleo_library_packages(monreg monreg "client library of monregd"
    "The library through which a program registers its remote objects with\nmonregd and looks objects up."
    "client library of monregd - development files"
    "Headers, Cap'n Proto schemas, CMake package and pkg-config file for\nbuilding clients of monregd."
    "libcapnp-dev")
endif()
if("optsift" IN_LIST TELEO_DELIVERABLES)
  teleo_library_packages(optsift optsift "command-line parameter parser"
    "ParseParams, a parser over a program's own command line."
    "command-line parameter parser - development files"
    "Headers, CMake package and pkg-config file of optsift.")
endif()
if("digraph" IN_LIST TELEO_DELIVERABLES)
  teleo_library_packages(digraph digraph "edge-value algebras for path computations"
    "The NullEdgeType and POEdgeType edge-value algebras."
    "edge-value algebras - development files"
    "Headers, CMake package and pkg-config file of digraph.")
endif()
if("rendlink" IN_LIST TELEO_DELIVERABLES)
  teleo_library_packages(rendlink rendlink "OpenGL binding interfaces"
    "The GL, GLX, GLu and GLaux binding interfaces over the platform's OpenGL."
    "OpenGL binding interfaces - development files"
    "Headers, CMake package and pkg-config file of rendlink."
    "libgl-dev" "libglu1-mesa-dev")
endif()

# Only these components become packages (not the runtime's, nor any test's).
set(CPACK_COMPONENTS_ALL ${teleo_packages})
# dpkg-shlibdeps runs in each component's staging directory; it finds the
# libraries of this build in their own components' directories beside it
# (those dependencies are the explicit Depends above).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
foreach(component IN LISTS teleo_packages)
  if(component MATCHES "_lib$")
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../${component}${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()
# The library packages' own dependencies: dpkg-shlibdeps finds a library of
# another component of this build in its staging directory.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)

# The packages of this build, and lintian over them; further tests
# (FIXTURES_REQUIRED teleo_packages) use them. Not of a sanitized build, whose
# programs need the sanitizers' runtime.
if(TELEO_PACKAGES_DIR)
  add_test(NAME teleo.packages
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/PackagesTest.sh build ${CMAKE_CPACK_COMMAND}
                   ${CMAKE_BINARY_DIR} ${TELEO_PACKAGES_DIR})
  # cpack installs the build, writing its install manifests, as the install tests do.
  set_tests_properties(teleo.packages PROPERTIES FIXTURES_SETUP teleo_packages RESOURCE_LOCK teleo_install
                       TIMEOUT 600)
  add_test(NAME teleo.packages-lintian
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/PackagesTest.sh lintian ${TELEO_PACKAGES_DIR})
  set_tests_properties(teleo.packages-lintian PROPERTIES FIXTURES_REQUIRED teleo_packages SKIP_RETURN_CODE 77
                       TIMEOUT 600)
endif()
