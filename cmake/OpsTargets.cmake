# Helpers that give every target of ours the same standard, warnings and include root.

set(kOpsWarnings -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wconversion
    -Wno-sign-conversion -Wno-missing-field-initializers)
# Warnings stop our own builds (presets, CI); a packager's or an operator's build with another
# build type or compiler must not fail on a compiler's false positive.
if(OPS_WARNINGS_AS_ERRORS)
  list(APPEND kOpsWarnings -Werror)
endif()

# ops_library(NAME name SRCS a.cc b.cc DEPS other_targets...)
# A library with no SRCS is header-only (INTERFACE).
function(ops_library)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  if(ARG_SRCS)
    add_library(${ARG_NAME} STATIC ${ARG_SRCS})
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${ARG_NAME} PRIVATE ${kOpsWarnings})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# ops_binary(NAME name SRCS main.cc DEPS ...)
function(ops_binary)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_compile_options(${ARG_NAME} PRIVATE ${kOpsWarnings})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
endfunction()

# ops_test(NAME name SRCS a_test.cc DEPS ...): a GoogleTest binary, each test a CTest test.
# The test files themselves are compiled unoptimised whatever the build type (in about half the
# time); the code under test keeps the build type's flags.
function(ops_test)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_compile_options(${ARG_NAME} PRIVATE ${kOpsWarnings} -O0)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
