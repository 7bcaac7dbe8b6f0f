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
function(kv_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} kvtestkit GTest::gtest GTest::gtest_main pthread)
  target_compile_definitions(${name} PRIVATE
    KV_BIN_DIR="${KV_BIN_DIR}" KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KV_TEST_BIN_DIR})
  kv_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${A_TIMEOUT})
endfunction()
