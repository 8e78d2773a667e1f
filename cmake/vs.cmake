# Helpers shared by every package: one static library per package, tests beside the code.

set(VS_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(VS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# vs_library(<name> SOURCES <files...> [DEPS <targets...>])
# Headers are included as "<package>/<header>.h" from the folder that holds the package.
function(vs_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
  target_compile_options(${name} PRIVATE ${VS_WARNINGS})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# vs_test(<name> [SERIAL] SOURCES <files...> [DEPS <targets...>])
# One GoogleTest binary per package; ctest runs each test case on its own. SERIAL keeps its
# cases from running beside any other test (they use fixed ports or count machine processes).
function(vs_test name)
  if(NOT VS_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set(properties)
  if(ARG_SERIAL)
    set(properties PROPERTIES RUN_SERIAL TRUE)
  endif()
  # The test environment travels as an env(1) prefix: gtest_discover_tests splits a list given
  # as the ENVIRONMENT property into separate properties, which would keep only its first entry.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    CROSSCOMPILING_EMULATOR "env;VS_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VS_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELLASTONE_DISABLE_UPDATE_CHECKS=1")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST ${properties})
endfunction()
