find_program(BM_CCACHE ccache)
if(BM_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # Precompiled headers need these sloppiness settings to hit the cache; the file-time checks stay
  # on, so a header edited while a build runs is never cached. The base folder lets separate work
  # trees of the project share one cache.
  set(_bm_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} ${BM_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_bm_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${_bm_launcher})
endif()
