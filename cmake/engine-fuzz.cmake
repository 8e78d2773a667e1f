# vs_engine_fuzz(<name> SOURCES <files...> LIBS <portable libraries...>): a libFuzzer target built
# by clang-14 from the given sources and every source of the libraries, run by the test suite
# for a bounded time (VS_FUZZ_SECONDS, default 10). The native build uses g++, which has no
# libFuzzer, so the target is compiled by one custom command of its own.
set(VS_FUZZ_SECONDS 10 CACHE STRING "Seconds each engine fuzz target runs in the test suite")
find_program(VS_FUZZ_CXX clang++-14)

function(vs_engine_fuzz name)
  if(VS_WASM OR NOT VS_BUILD_TESTS OR NOT VS_FUZZ_CXX)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(sources)
  foreach(src ${ARG_SOURCES})
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
  foreach(lib ${ARG_LIBS})
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(lib_sources ${lib} SOURCES)
    foreach(src ${lib_sources})
      list(APPEND sources ${dir}/${src})
    endforeach()
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/fuzz/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${VS_FUZZ_CXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -fsanitize-recover=pointer-overflow
            -I${VS_ENGINE_SOURCE_DIR} ${sources} -o ${out}
    DEPENDS ${sources}
    COMMENT "Building fuzz target ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  # Crash reproducers land in the build tree, not in the directory ctest runs from.
  add_test(NAME ${name} COMMAND ${out} -max_total_time=${VS_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=1024
           -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/${name}-)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=${VS_ENGINE_SOURCE_DIR}/../cmake/engine-fuzz-ubsan.supp")
endfunction()
