# teleo_capnp_cpp(SOURCES_VAR OUTPUT_DIR schema.capnp ...)
# Generates the C++ code of each schema into OUTPUT_DIR (headers included as
# <dir-below-include-root/Name.capnp.h>) and returns the .c++ files.
function(teleo_capnp_cpp sources_var output_dir)
  file(MAKE_DIRECTORY ${output_dir})
  set(all)
  foreach(schema IN LISTS ARGN)
    get_filename_component(dir ${schema} DIRECTORY)
    set(CAPNPC_SRC_PREFIX ${dir})
    set(CAPNPC_OUTPUT_DIR ${output_dir})
    capnp_generate_cpp(srcs hdrs ${schema})
    list(APPEND all ${srcs})
  endforeach()
  # Generated code trips g++'s -Wmaybe-uninitialized false positives in kj.
  set_source_files_properties(${all} PROPERTIES COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>")
  set(${sources_var} ${all} PARENT_SCOPE)
endfunction()
