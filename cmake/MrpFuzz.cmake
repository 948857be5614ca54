# Helpers for the libFuzzer targets (clang only; configured by the `fuzz` preset).
#
# mrp_fuzz_instrument(TARGETS...)
#   Gives existing libraries coverage instrumentation without libFuzzer's main, so the fuzzers
#   steer by the code under test, not only by their own harness.
# mrp_fuzzer(NAME SOURCES... [LIBS libs...])
#   One line per fuzzer: an executable linked with -fsanitize=fuzzer, whose seed corpus lives in
#   fuzz/corpus/NAME. Every fuzzer joins the `fuzzers` target.
function(mrp_fuzz_instrument)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  endforeach()
endfunction()

function(mrp_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES} ${F_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()
