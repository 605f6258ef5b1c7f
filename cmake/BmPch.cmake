# Precompiled headers. Building one costs several seconds (GCC's are 100 MB and more), so the
# libraries share one, built once for bm_pch_host; the programs and tools another
# (bm_program_pch_host, clang only); the libraries the fuzzers read through a third
# (fuzz/CMakeLists.txt); the test programs a fourth (bm_test_pch_host, see BmTesting.cmake). A
# precompiled header serves only targets of its host's kind compiled with the same options; a
# target whose options differ or that asks for a header the shared ones lack gets one of its own.

include(BmTargetInfo)

# Headers of the libraries' shared precompiled header.
set(BM_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional> <future>
  <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <vector>
  <boost/thread/future.hpp> <nlohmann/json.hpp>)

# bm_heavy_pch(target [headers...]): precompile the standard and heavy third-party headers the
# target's sources use (Boost.Log, Boost.Thread's futures, nlohmann). Never expose these in widely
# included headers. Decided once every folder is read.
function(bm_heavy_pch target)
  set_property(TARGET ${target} PROPERTY BM_PCH_ASKED TRUE)
  set_property(TARGET ${target} PROPERTY BM_PCH_EXTRA "${ARGN}")
endfunction()

# The host of the libraries' header; made after the project-wide options and definitions are set.
function(bm_pch_host)
  add_library(bm_pch_host STATIC ${PROJECT_SOURCE_DIR}/cmake/PchHost.cpp)
  target_precompile_headers(bm_pch_host PRIVATE ${BM_PCH_HEADERS})
  # A program's sources are compiled position-independent for an executable, which the libraries'
  # header does not serve.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(bm_program_pch_host ${PROJECT_SOURCE_DIR}/cmake/PchHostProgram.cpp)
    target_precompile_headers(bm_program_pch_host PRIVATE ${BM_PCH_HEADERS})
  endif()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _bm_pch_assign)
endfunction()

# In `out` the compile options that the libraries `target` links hand on to it, searched through
# the libraries they link in turn (or a mark where they cannot be known).
function(_bm_pch_handed_options target out)
  set(handed "")
  set(seen "")
  get_target_property(queue ${target} LINK_LIBRARIES)
  while(queue)
    list(POP_FRONT queue lib)
    # A library linked for its code only ($<LINK_ONLY:...>) hands on no compile options.
    if(lib IN_LIST seen OR lib MATCHES "^\\$<LINK_ONLY:")
      continue()
    endif()
    # An imported library made in a folder of its own (pkg-config's) is not seen from here: its
    # options are unknown.
    if(NOT TARGET "${lib}")
      if(lib MATCHES "::")
        list(APPEND handed "unknown:${lib}")
      endif()
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(options ${lib} INTERFACE_COMPILE_OPTIONS)
    if(options)
      list(APPEND handed ${options})
    endif()
    get_target_property(more ${lib} INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND queue ${more})
    endif()
  endwhile()
  set(${out} "${handed}" PARENT_SCOPE)
endfunction()

# True in `out` when `target` can use the header built for `host`.
function(_bm_pch_fits target host headers out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT TARGET ${host})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(host_type ${host} TYPE)
  get_target_property(options ${target} COMPILE_OPTIONS)
  get_target_property(host_options ${host} COMPILE_OPTIONS)
  get_property(extra TARGET ${target} PROPERTY BM_PCH_EXTRA)
  if(NOT type STREQUAL host_type OR NOT "${options}" STREQUAL "${host_options}")
    return()
  endif()
  # An option a linked library hands on (GLib's -pthread, say) changes the header too; added
  # definitions (gtest's) and expressions for other languages do not.
  _bm_pch_handed_options(${target} handed)
  list(FILTER handed EXCLUDE REGEX "^(-D|\\$<)")
  if(handed)
    return()
  endif()
  foreach(header IN LISTS extra)
    if(NOT header IN_LIST headers)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# In `out` the host of the shared header (the libraries', the programs' or the fuzzed libraries')
# that `target` can use, else empty.
function(_bm_pch_shared_host target out)
  set(${out} "" PARENT_SCOPE)
  foreach(host IN ITEMS bm_pch_host bm_program_pch_host bm_fuzz_pch_host)
    _bm_pch_fits(${target} ${host} "${BM_PCH_HEADERS}" fits)
    if(fits)
      set(${out} ${host} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(_bm_pch_assign)
  bm_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(asked ${target} BM_PCH_ASKED)
    if(asked)
      _bm_pch_shared_host(${target} lib_host)
      _bm_pch_fits(${target} bm_test_pch_host "${BM_TEST_PCH_HEADERS}" test_fits)
      if(lib_host)
        target_precompile_headers(${target} REUSE_FROM ${lib_host})
      elseif(test_fits)
        target_precompile_headers(${target} REUSE_FROM bm_test_pch_host)
      else()
        get_property(extra TARGET ${target} PROPERTY BM_PCH_EXTRA)
        target_precompile_headers(${target} PRIVATE ${BM_PCH_HEADERS} ${extra})
      endif()
      continue()
    endif()
    # With clang, C++-only static libraries and programs that did not ask take a shared header too
    # when they fit: it saves each of them parsing the standard library once more. GCC loads the
    # whole header (some 200 MB) for each file, which costs small targets more than it saves.
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$"
       AND NOT own AND NOT reused AND NOT sources AND NOT target MATCHES "_pch_host$")
      _bm_pch_shared_host(${target} lib_host)
      if(lib_host)
        target_precompile_headers(${target} REUSE_FROM ${lib_host})
      endif()
    endif()
  endforeach()
endfunction()

# clang stamps a precompiled header with its time of writing, which makes every rebuilt header a
# cache miss for ccache; without the stamp, equal headers give equal cache entries.
add_compile_options("$<$<COMPILE_LANG_AND_ID:CXX,Clang>:SHELL:-Xclang -fno-pch-timestamp>")
