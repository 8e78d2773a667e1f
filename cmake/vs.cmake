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

# TLS, SSH and system-call filter libraries. The engine worker starts once per decoy session, and
# the shared OpenSSL and libssh bind all their symbols when they load, which costs every start
# about 2 ms of processor time: a program that sets the property VS_STATIC_TLS links Debian's
# static archives of them (and of libseccomp) instead; every other program links the shared
# libraries. Packages link vs_crypto, vs_ssl, vs_ssh and vs_seccomp for them.
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VS_LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(VS_LIBSECCOMP REQUIRED IMPORTED_TARGET libseccomp)
find_library(VS_CRYPTO_ARCHIVE NAMES libcrypto.a REQUIRED)
find_library(VS_SSL_ARCHIVE NAMES libssl.a REQUIRED)
find_library(VS_SSH_ARCHIVE NAMES libssh.a REQUIRED)
find_library(VS_SECCOMP_ARCHIVE NAMES libseccomp.a REQUIRED)
find_library(VS_ZLIB_ARCHIVE NAMES libz.a REQUIRED)
set(vs_static_tls $<BOOL:$<TARGET_PROPERTY:VS_STATIC_TLS>>)
# Each archive is a target that names the archives it needs, so that they follow it on the link
# line (the linker reads an archive once, in order) whatever else a program links.
function(vs_static_archive name path)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${path} INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()
vs_static_archive(vs_crypto_archive ${VS_CRYPTO_ARCHIVE} ${CMAKE_DL_LIBS})
vs_static_archive(vs_ssl_archive ${VS_SSL_ARCHIVE} vs_crypto_archive)
# The static libssh still needs GSSAPI and zlib, which its shared form brings: zlib's archive, and
# for GSSAPI the worker's own stand-ins (moduleworker_gssapi_absent, internal/moduleworker), which
# keep the seven shared libraries of the system's GSSAPI out of every worker start.
vs_static_archive(vs_zlib_archive ${VS_ZLIB_ARCHIVE})
vs_static_archive(vs_ssh_archive ${VS_SSH_ARCHIVE} moduleworker_gssapi_absent vs_zlib_archive vs_crypto_archive)
add_library(vs_crypto INTERFACE)
target_link_libraries(vs_crypto INTERFACE $<IF:${vs_static_tls},vs_crypto_archive,OpenSSL::Crypto> ${CMAKE_DL_LIBS})
add_library(vs_ssl INTERFACE)
target_link_libraries(vs_ssl INTERFACE $<IF:${vs_static_tls},vs_ssl_archive,OpenSSL::SSL> vs_crypto)
add_library(vs_ssh INTERFACE)
target_link_libraries(vs_ssh INTERFACE $<IF:${vs_static_tls},vs_ssh_archive,PkgConfig::VS_LIBSSH> vs_crypto)
add_library(vs_seccomp INTERFACE)
target_link_libraries(vs_seccomp INTERFACE $<IF:${vs_static_tls},${VS_SECCOMP_ARCHIVE},PkgConfig::VS_LIBSECCOMP>)

# wabt, whose interpreter runs the engines (internal/moduleworker) and pre-initializes them at
# build time (internal/enginepreinit): Debian's static library.
set(VS_WABT_LIBRARY /usr/lib/x86_64-linux-gnu/libwabt.a)
if(NOT EXISTS ${VS_WABT_LIBRARY})
  message(FATAL_ERROR "libwabt.a not found; run scripts/install-deps.sh (package wabt)")
endif()

# vs_wat_modules(<target> <folder> <files...>): a target that assembles WebAssembly text files
# into <folder>/<name>.wasm with wabt's wat2wasm (test modules).
find_program(VS_WAT2WASM wat2wasm REQUIRED)
function(vs_wat_modules target folder)
  set(outputs)
  foreach(wat ${ARGN})
    get_filename_component(name ${wat} NAME_WE)
    set(out ${folder}/${name}.wasm)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${VS_WAT2WASM} ${wat} -o ${out}
      DEPENDS ${wat}
      COMMENT "Assembling ${name}.wasm")
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target} DEPENDS ${outputs})
endfunction()
