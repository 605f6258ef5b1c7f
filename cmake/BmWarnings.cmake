add_compile_options(-Wall -Wextra)
# clang checks the lock annotations (common/ThreadAnnotations.h); a broken lock rule stops the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()
# Warnings as errors: set by the GCC release job of scripts/test, which keeps the warning count at
# zero; left off elsewhere so that a new compiler's new warning does not stop a developer's build.
option(BM_WERROR "Treat compiler warnings as errors" OFF)
if(BM_WERROR)
  add_compile_options(-Werror)
endif()
