# Test programs' own sources compile without optimisation in every build type: they are most of the
# sanitizer build and run little code of their own.
set(BM_TEST_PROGRAM_FLAGS -O0)
if(BM_SANITIZE)
  # Unoptimised, UBSan's null and alignment checks guard every member access and reference and cost
  # an eighth of the test programs' compile time. A null access in a test still stops it (ASan
  # reports the fault); the libraries' code keeps both checks.
  list(APPEND BM_TEST_PROGRAM_FLAGS -fno-sanitize=alignment,null)
endif()

# bm_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS unit|process|e2e])
# One test program per library target; each test case runs in its own process under a fresh
# temporary HOME, XDG_*, BM_SYSTEM_ROOT and BM_RUNTIME_DIR (see tests/support/TestMain.cpp).
include(GoogleTest)
function(bm_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE bm_testsupport ${ARG_LIBS} GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE ${BM_TEST_PROGRAM_FLAGS})
  # The shared test header (gtest, gmock, the standard library), unless the folder gives the
  # target one of its own with bm_heavy_pch; decided once the folder is read.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _bm_test_pch [[${name}]])")
  # Listed once, when the program is linked: in parallel with the rest of the build rather than
  # one program after another when ctest starts.
  gtest_discover_tests(${name}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 60
    # One variable only: test discovery flattens a list here and keeps its first entry.
    # UBSAN_OPTIONS comes from scripts/test (UBSan stops at the first error by its compile flags).
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${BM_TEST_TIMEOUT}
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1")
  # The longer limits of the program's costly tests, read by ctest after the discovered tests.
  set(limits ${CMAKE_CURRENT_BINARY_DIR}/${name}_limits.cmake)
  file(WRITE ${limits} "include(${_bm_test_timeouts})\nbm_test_limits(\${${name}_TESTS})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${limits})
endfunction()

# Parsing gtest and gmock under the sanitizers is a large part of each test file's compile time:
# one precompiled header, built once for bm_test_pch_host, serves every test program whose flags
# match (the same options; it may add definitions, never drop one of the host's). Programs that
# ask for heavier headers with bm_heavy_pch are placed by it.
set(BM_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> ${BM_PCH_HEADERS})
function(_bm_test_pch name)
  get_target_property(asked ${name} BM_PCH_ASKED)
  if(NOT asked AND TARGET bm_test_pch_host)
    target_precompile_headers(${name} REUSE_FROM bm_test_pch_host)
  endif()
endfunction()

# ctest orders the tests of a fresh build folder as they are declared, which puts the slowest last;
# its cost data starts from tests/test-durations.txt instead, so the longest start first. Written
# only when the build folder has no cost data of its own.
set(_bm_cost_data ${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
if(BM_BUILD_TESTS)
  file(STRINGS ${PROJECT_SOURCE_DIR}/tests/test-durations.txt _bm_durations REGEX "^[^#]")
endif()
if(BM_BUILD_TESTS AND NOT EXISTS ${_bm_cost_data})
  set(_bm_cost_lines "")
  foreach(line IN LISTS _bm_durations)
    string(REGEX REPLACE "^(.+) ([0-9.]+)$" "\\1 1 \\2\n" line "${line}")
    string(APPEND _bm_cost_lines "${line}")
  endforeach()
  file(WRITE ${_bm_cost_data} "${_bm_cost_lines}")
endif()

# A test's time limit, there only to end a test that hangs: BM_TEST_TIMEOUT seconds, or, for a test
# listed in tests/test-durations.txt, BM_TEST_TIMEOUT_PER_COST times its figure there when that is
# more. The crash tests and the end-to-end runs spend most of that figure in CPU time, so a machine
# with several times fewer cores free (two cores, or eight under a load of fifty) stretches them by
# as much; a test that hangs still ends, at a limit in proportion to its own cost.
set(BM_TEST_TIMEOUT 300)
set(BM_TEST_TIMEOUT_PER_COST 10)
set(_bm_test_timeouts ${CMAKE_BINARY_DIR}/tests/BmTestTimeouts.cmake)
if(BM_BUILD_TESTS)
  set(_bm_timeout_lines "# Made by cmake/BmTesting.cmake from tests/test-durations.txt.\nset(_bm_limits\n")
  foreach(line IN LISTS _bm_durations)
    if(NOT line MATCHES "^(.+) ([0-9]+)(\\.[0-9]*)?$")
      message(FATAL_ERROR "tests/test-durations.txt: not \"<test> <seconds>\": ${line}")
    endif()
    math(EXPR limit "(${CMAKE_MATCH_2} + 1) * ${BM_TEST_TIMEOUT_PER_COST}")
    if(limit LESS BM_TEST_TIMEOUT)
      set(limit ${BM_TEST_TIMEOUT})
    endif()
    string(APPEND _bm_timeout_lines "  [==[${CMAKE_MATCH_1}]==] ${limit} ${CMAKE_MATCH_2}${CMAKE_MATCH_3}\n")
  endforeach()
  string(APPEND _bm_timeout_lines [=[)
# Gives those of the tests named (one program's) that are listed their limit and their figure as
# their COST: ctest's cost data cannot name a parameterised test (its name holds the spaces of
# "  # GetParam() = ..."), which would otherwise start last. Such a test is listed without that
# comment, which can differ from build to build.
function(bm_test_limits)
  foreach(test IN LISTS ARGN)
    string(REGEX REPLACE "  # GetParam\\(\\) = .*$" "" listed "${test}")
    list(FIND _bm_limits "${listed}" at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET _bm_limits ${at} limit)
      math(EXPR at "${at} + 1")
      list(GET _bm_limits ${at} cost)
      set_tests_properties("${test}" PROPERTIES TIMEOUT ${limit} COST ${cost})
    endif()
  endforeach()
endfunction()
]=])
  file(WRITE ${_bm_test_timeouts} "${_bm_timeout_lines}")
endif()
