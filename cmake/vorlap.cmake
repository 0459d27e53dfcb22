# Helpers that keep the module CMakeLists short.
#
#   vorlap_cc_library(NAME base SRCS a.cc b.cc DEPS vorlap_fmt PUBLIC_DEPS x)
#     -> static library target vorlap_base, includes rooted at the project.
#   vorlap_cc_test(NAME base_test SRCS a_test.cc DEPS vorlap_base)
#     -> test executable registered with CTest, linked with gtest_main + gmock.

#
# Warnings are always on; they stop the build only with -DVORLAP_WERROR=ON
# (CI and the sanitizer and fuzz scripts set it), so that a new compiler's
# new warning never keeps a user from building a release.
set(VORLAP_WARNINGS -Wall -Wextra -Wpedantic)
# clang runs its thread-safety analysis over the locking annotations
# (VORLAP_GUARDED_BY, VORLAP_REQUIRES, ...; platform/base/mutex.h) of every
# lock of our own. Under -DVORLAP_WERROR=ON (CI's clang tree,
# scripts/sanitizers/asan-ubsan.cmake) a lock misuse stops the build.
if(CMAKE_CXX_COMPILER_ID MATCHES Clang)
  list(APPEND VORLAP_WARNINGS -Wthread-safety)
endif()
if(VORLAP_WERROR)
  list(APPEND VORLAP_WARNINGS -Werror)
endif()

# A cross build (cmake/toolchain-aarch64-linux-gnu.cmake) runs its programs on
# the build machine under an emulator: CTest puts CMAKE_CROSSCOMPILING_EMULATOR
# in front of every test; the tests that start programs themselves get it as
# one string of words, VORLAP_TEST_EMULATOR (empty when they run natively).
set(VORLAP_TEST_EMULATOR "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " VORLAP_TEST_EMULATOR)
endif()

function(vorlap_cc_library)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS;PUBLIC_DEPS" ${ARGN})
  set(target vorlap_${ARG_NAME})
  if(ARG_SRCS)
    add_library(${target} STATIC ${ARG_SRCS})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${VORLAP_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
  endif()
endfunction()

function(vorlap_cc_test)
  if(NOT VORLAP_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  # A test's own sources (assertions, fixtures, tables) gain nothing from
  # -O2/-O3 but take about twice as long to compile at them; the code under
  # test is in the libraries, built as the build type says.
  target_compile_options(${ARG_NAME} PRIVATE ${VORLAP_WARNINGS} $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VORLAP_TESTDATA=${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  if(ARG_LABELS)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

function(vorlap_cc_benchmark)
  if(NOT VORLAP_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_compile_options(${ARG_NAME} PRIVATE ${VORLAP_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
