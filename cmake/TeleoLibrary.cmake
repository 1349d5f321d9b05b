# Installation of one deliverable library: the target with its public headers,
# an exported CMake package (find_package(NAME) gives NAME::NAME) and a
# pkg-config file. The exported target gets the installed include directory
# from here, so the library itself names only its build-tree include
# directory, in $<BUILD_INTERFACE:...>.
#
# Two install components, one Debian package each (TeleoPackaging.cmake):
# NAME_lib, the shared library itself, and NAME_dev, what a client builds
# with (headers, the .so link, CMake package, pkg-config file).
#
#   teleo_install_library(NAME
#     [CONFIG_DEPENDENCIES "find_dependency(...)" ...]  lines for the package config
#     [PKG_REQUIRES mod ...]                             pkg-config Requires
#     [PKG_VARIABLES "name=value" ...]                   more pkg-config variables (${includedir}...)
#     [HEADERS dir])                                     default include/NAME
include(CMakePackageConfigHelpers)

function(teleo_install_library name)
  cmake_parse_arguments(ARG "" "HEADERS" "CONFIG_DEPENDENCIES;PKG_REQUIRES;PKG_VARIABLES" ${ARGN})
  if(NOT ARG_HEADERS)
    set(ARG_HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/include/${name})
  endif()
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  # Every shared library names libc among what it needs, as Debian requires,
  # also one that calls nothing of libc itself (the linker's --as-needed
  # would drop it).
  target_link_options(${name} PRIVATE "LINKER:--push-state,--no-as-needed,-lc,--pop-state")

  install(TARGETS ${name} EXPORT ${name}Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${name}_lib NAMELINK_COMPONENT ${name}_dev
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${name}_dev
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${name}_lib
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${name}_dev)
  install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${cmake_dir} COMPONENT ${name}_dev)

  list(JOIN ARG_CONFIG_DEPENDENCIES "\n" TELEO_CONFIG_DEPENDENCIES)
  set(TELEO_PACKAGE ${name})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake.in
      ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
      VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT ${name}_dev)

  # The .pc file finds the prefix from its own place, so that it is right for
  # whatever --prefix the install is given.
  file(RELATIVE_PATH TELEO_PKG_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  list(JOIN ARG_PKG_REQUIRES " " TELEO_PKG_REQUIRES)
  list(JOIN ARG_PKG_VARIABLES "\n" TELEO_PKG_VARIABLES)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${name}_dev)
endfunction()

# A test that installs the build into a fresh prefix, then builds and runs the
# client project in CLIENT_DIR against it twice: once through find_package(NAME)
# and once through `pkg-config --cflags --libs NAME`. The client project's
# main.cpp must exit 0 when it works. Each "VARIABLE=FILE" of PKG_FILES is
# checked too: FILE is under the folder `pkg-config --variable=VARIABLE`
# gives.
#
#   teleo_add_install_test(NAME CLIENT_DIR [PKG_FILES "VARIABLE=FILE" ...])
function(teleo_add_install_test name client_dir)
  cmake_parse_arguments(ARG "" "" "PKG_FILES" ${ARGN})
  list(JOIN ARG_PKG_FILES "," pkg_files)
  # A sanitized library needs a sanitized client; the plain build covers this.
  if(TELEO_SANITIZE)
    return()
  endif()
  add_test(NAME ${name}.install
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/install-test
                   -DPACKAGE=${name}
                   -DCLIENT_DIR=${client_dir}
                   -DCXX=${CMAKE_CXX_COMPILER}
                   "-DPKG_FILES=${pkg_files}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/InstallTest.cmake)
  # Installs run one at a time: they all write the same build's install manifest.
  set_tests_properties(${name}.install PROPERTIES RESOURCE_LOCK teleo_install)
endfunction()

# A manual page, installed compressed (as Debian's packages have them; man
# reads either) in the section its name ends with.
#
#   teleo_install_manual(page.N COMPONENT component)
function(teleo_install_manual page)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
  # -n: no name or time stamp inside, so that the same page compresses the same.
  add_custom_command(OUTPUT ${compressed}
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${CMAKE_CURRENT_BINARY_DIR}/man/${name}
                     COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/man/${name}
                     DEPENDS ${source} VERBATIM)
  add_custom_target(manual_${name} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${ARG_COMPONENT})
endfunction()
