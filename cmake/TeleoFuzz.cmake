# libFuzzer targets (clang only, -DTELEO_FUZZ=ON). Each runs as a test
# labelled "fuzz" for FUZZ_SECONDS (10 by default) over its seeds in the
# calling directory's seeds/NAME; what it adds to the corpus goes to the build
# tree.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TELEO_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
endif()

set(TELEO_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

# A fuzzer NAME_fuzz from SOURCES, and its bounded run as the test fuzz.NAME.
function(teleo_add_fuzzer name)
  add_executable(${name}_fuzz ${ARGN})
  target_compile_options(${name}_fuzz PRIVATE ${TELEO_FUZZ_FLAGS})
  target_link_options(${name}_fuzz PRIVATE ${TELEO_FUZZ_FLAGS})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz.${name}
    COMMAND sh -c "exec \"$0\" -max_total_time=\${FUZZ_SECONDS:-10} -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=\"$1/\" \"$1\" \"$2\""
            $<TARGET_FILE:${name}_fuzz> ${corpus} ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 3600)
endfunction()
