# Build helpers shared by every directory: warnings, sanitizers, programs, tests.

set(KV_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(KV_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/tests)

if(KV_SANITIZE)
  # -O1 (after the build type's -O2): the sanitizers' usual level, and a build of the whole tree
  # in two thirds of the time; the plain build keeps -O2 and its warnings.
  add_compile_options(-O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# kv_warnings(target): our own code builds warning-free.
function(kv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kv_library(name SOURCES ... [LIBS ...]): a static library whose directory is its include path.
function(kv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
  kv_warnings(${name})
endfunction()

# kv_program(name SOURCES ... [LIBS ...]): a program installed to build/bin.
function(kv_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(A_LIBS)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KV_BIN_DIR})
  kv_warnings(${name})
endfunction()

# kv_gtest(name SOURCES ... [LIBS ...] [TIMEOUT s]): a GoogleTest program under CTest.
# Tests find the built programs through KV_BIN_DIR and their sources through KV_SOURCE_DIR;
# every test program has the kernel test kit (platform/kernel/testkit).
# The test programs' own sources are compiled at -O0 (after the build type's level; the code
# under test keeps its own), in the sanitized tree too: the test kits are header-only inline code
# that every test source compiles again, and optimising it is most of what a test source costs
# (-O2 took 27 s for one SPC test batch, -O1 15 s, -O0 10 s; 8, 8 and 11 s against 5, 5 and 7 s
# for three others) for tests whose run time is waiting on processes and clocks.
set(KV_TEST_OPT -O0)

# The sources of a test program are compiled in batches of KV_TEST_UNITY (0: each alone), one
# compile per batch: most of what a test source costs is the test kits' inline code and the
# GoogleTest and standard templates it instantiates, the same in every source of the program;
# a batch of 8 brings the test programs' compile time to about a third, and one of 16 takes a
# quarter off that again (two SPC batches of 8: 16.5 s, the same sources as one: 12.5 s), which
# two CPUs need more than a wide machine needs the smaller batches' parallelism. Each test
# source keeps its helpers in a namespace of its own (its file name) so that they cannot meet
# those of the other sources of its batch; -Wsubobject-linkage would otherwise flag every
# fixture of an anonymous namespace, since the batch includes the sources as if they were headers.
set(KV_TEST_UNITY 16 CACHE STRING "Test sources compiled together in one batch (0: each alone)")

# kv_gtest(NAME SOURCES ... [LIBS ...] [TIMEOUT s] [LOCK name]): a GoogleTest program, each of its
# tests a test of CTest; LOCK names a resource its tests hold while they run (CTest runs no two
# tests of one lock at once).
function(kv_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT;LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_LOCK})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} kvtestkit GTest::gtest GTest::gtest_main pthread)
  target_compile_definitions(${name} PRIVATE
    KV_BIN_DIR="${KV_BIN_DIR}" KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KV_TEST_BIN_DIR})
  kv_warnings(${name})
  target_compile_options(${name} PRIVATE ${KV_TEST_OPT})
  if(KV_PCH)
    target_precompile_headers(${name} REUSE_FROM kvtestpch)
    target_compile_options(${name} PRIVATE ${KV_PCH_NOWARN})
  endif()
  if(KV_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KV_TEST_UNITY})
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# ccache cannot cache a compile that uses a precompiled header, and a developer's tree on ccache
# gains more from its cache than from the header: there the default is off.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(kv_pch_default OFF)
else()
  set(kv_pch_default ON)
endif()
option(KV_PCH "Compile the test programs with a shared precompiled header" ${kv_pch_default})
# GCC before 13 does not keep "#pragma GCC diagnostic" in a precompiled header: the pragmas by
# which libstdc++ silences these three warnings in its string code (known false positives of
# GCC 12 in std::string's operator+) are lost there, and the warnings come back from inside
# <string> in a dozen test sources. The test programs built without the header keep them.
if(KV_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(KV_PCH_NOWARN -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()

# kv_test_pch(): the precompiled header every test program reuses: GoogleTest and the standard
# headers most tests include. Parsing them took about a third of the compile of each of the ~340
# test sources (2.3 s of 7.6 s on a sample); now they are parsed once per tree. The test programs are compiled with the same options as
# this target (only their -D and -I differ, which the header does not use), so the compiler
# accepts it; -Winvalid-pch with -Werror would stop the build if it ever did not.
function(kv_test_pch)
  if(NOT KV_PCH)
    return()
  endif()
  add_library(kvtestpch OBJECT ${CMAKE_SOURCE_DIR}/cmake/kvtestpch.cpp)
  target_link_libraries(kvtestpch PRIVATE GTest::gtest)
  target_precompile_headers(kvtestpch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstring> <filesystem> <fstream> <functional>
    <map> <memory> <set> <sstream> <string> <thread> <vector>)
  kv_warnings(kvtestpch)
  target_compile_options(kvtestpch PRIVATE ${KV_TEST_OPT})
endfunction()
