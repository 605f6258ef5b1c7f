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
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1")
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
if(BM_BUILD_TESTS AND NOT EXISTS ${_bm_cost_data})
  file(STRINGS ${PROJECT_SOURCE_DIR}/tests/test-durations.txt _bm_durations REGEX "^[^#]")
  set(_bm_cost_lines "")
  foreach(line IN LISTS _bm_durations)
    string(REGEX REPLACE "^(.+) ([0-9.]+)$" "\\1 1 \\2\n" line "${line}")
    string(APPEND _bm_cost_lines "${line}")
  endforeach()
  file(WRITE ${_bm_cost_data} "${_bm_cost_lines}")
endif()
