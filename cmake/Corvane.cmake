# Helpers shared by every package folder.

# Linking the sanitized test programs dominates a build with the default linker; mold links
# them several times faster.
find_program(CORVANE_MOLD mold)
if(CORVANE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Designated initializers leave the other members at their defaults on purpose.
set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CORVANE_WERROR)
  list(APPEND CORVANE_WARNINGS -Werror)
endif()

set(CORVANE_SANITIZE_FLAGS "")
if(CORVANE_SANITIZE)
  string(REPLACE ";" "," _san "${CORVANE_SANITIZE}")
  set(CORVANE_SANITIZE_FLAGS -fsanitize=${_san} -fno-omit-frame-pointer)
  if(_san MATCHES "undefined")
    list(APPEND CORVANE_SANITIZE_FLAGS -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${CORVANE_SANITIZE_FLAGS})
  add_link_options(${CORVANE_SANITIZE_FLAGS})
endif()

# Root of the source tree is the include root: #include "base/error.h".
set(CORVANE_INCLUDE_ROOT ${CMAKE_SOURCE_DIR})

# Precompiled headers: the standard and third-party headers that most files include are
# parsed once per build instead of once per file. One header is built for the libraries and
# one for the test programs (they differ in -fPIC/-fPIE and in the test framework's
# definitions, and GCC only uses a precompiled header made with the same flags); every
# target reuses one of them. clang (the fuzz preset) refuses a reused header whose flags
# differ in any way, so it compiles without.
if(NOT DEFINED CORVANE_PCH)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(CORVANE_PCH ON)
  else()
    set(CORVANE_PCH OFF)
  endif()
endif()
set(CORVANE_PCH_HEADERS
  <algorithm> <any> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
if(CORVANE_PCH)
  # Some packages' flags bring -pthread (which defines _REENTRANT) and a precompiled header is
  # only used with the same definitions, so every file is compiled with it.
  add_compile_options(-pthread)
  # A file whose flags still differ (a package's own definitions) compiles without the
  # header, with a warning rather than a failed build.
  list(APPEND CORVANE_WARNINGS -Wno-error=invalid-pch)
  # ccache caches compilations that use a precompiled header only when told to.
  if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
  endif()
  set(_pch_dir ${CMAKE_BINARY_DIR}/corvane_pch)
  file(WRITE ${_pch_dir}/empty.cpp "// Anchor of the libraries' precompiled header.\n")
  file(WRITE ${_pch_dir}/main.cpp "// Anchor of the test programs' precompiled header.\nint main() { return 0; }\n")
  add_library(corvane_pch STATIC ${_pch_dir}/empty.cpp)
  target_compile_options(corvane_pch PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(corvane_pch PUBLIC corvane::fmt corvane::json)
  target_precompile_headers(corvane_pch PRIVATE ${CORVANE_PCH_HEADERS})
  add_executable(corvane_pch_test ${_pch_dir}/main.cpp)
  target_compile_options(corvane_pch_test PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(corvane_pch_test PRIVATE corvane::fmt corvane::json GTest::gmock GTest::gtest)
  target_precompile_headers(corvane_pch_test PRIVATE ${CORVANE_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# Target name of a package from its folder: daemon/internal/policy -> daemon_internal_policy.
function(corvane_package_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# corvane_library([NAME name] [DEPS ...] [TEST_DEPS ...] [SOURCES ...] [EXCLUDE ...])
#
# One static library per folder from every *.cpp in it except *_test.cpp, *_bench.cpp,
# *_fuzz.cpp and main.cpp. When *_test.cpp files exist, one GoogleTest binary
# <name>_test runs them all; *_bench.cpp become one benchmark binary <name>_bench.
function(corvane_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS;SOURCES;EXCLUDE;GENERATED" ${ARGN})
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    corvane_package_name(name)
  endif()
  file(GLOB all_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_srcs "")
  set(test_srcs "")
  set(bench_srcs "")
  foreach(f IN LISTS all_cpp)
    get_filename_component(base ${f} NAME)
    if(base IN_LIST ARG_EXCLUDE)
      continue()
    elseif(base MATCHES "_test\\.cpp$")
      list(APPEND test_srcs ${f})
    elseif(base MATCHES "_bench\\.cpp$")
      list(APPEND bench_srcs ${f})
    elseif(base MATCHES "_fuzz\\.cpp$" OR base STREQUAL "main.cpp")
      continue()
    else()
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()
  list(APPEND lib_srcs ${ARG_SOURCES} ${ARG_GENERATED})
  if(lib_srcs)
    add_library(${name} STATIC ${lib_srcs})
    target_include_directories(${name} PUBLIC ${CORVANE_INCLUDE_ROOT} ${CMAKE_BINARY_DIR}/gen)
    target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(CORVANE_PCH)
      target_precompile_headers(${name} REUSE_FROM corvane_pch)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CORVANE_INCLUDE_ROOT} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(test_srcs)
    add_executable(${name}_test ${test_srcs})
    target_compile_options(${name}_test PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(CORVANE_PCH)
      target_precompile_headers(${name}_test REUSE_FROM corvane_pch_test)
    endif()
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};CORVANE_BINARY_DIR=${CMAKE_BINARY_DIR}"
      TIMEOUT 600)
  endif()
  if(bench_srcs AND CORVANE_BENCH)
    add_executable(${name}_bench ${bench_srcs})
    target_link_libraries(${name}_bench PRIVATE ${name} ${ARG_TEST_DEPS} benchmark::benchmark)
  endif()
  set(CORVANE_LAST_PACKAGE ${name} PARENT_SCOPE)
endfunction()

# corvane_program(NAME exe DEPS ...): an executable from main.cpp in this folder.
function(corvane_program)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;SOURCES" ${ARGN})
  add_executable(${ARG_NAME} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY CORVANE_PROGRAMS ${ARG_NAME})
endfunction()

# corvane_fuzzer(NAME name SOURCE file DEPS ...): a libFuzzer target, built only with
# CORVANE_FUZZ=ON and clang. CI runs each briefly.
function(corvane_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;SOURCE" "DEPS" ${ARGN})
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  add_executable(${ARG_NAME} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE})
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZERS ${ARG_NAME})
endfunction()

# Fuzz builds instrument all code for coverage; the fuzz targets add the libFuzzer main.
if(CORVANE_FUZZ)
  # clang before 19 announces an older concepts level, which hides libstdc++'s std::expected
  # although the compiler handles it; announce the level it supports in practice.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined
                        -Wno-builtin-macro-redefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
