# The hardening Debian builds its packages with (dpkg-buildflags, hardening=+all): fortified libc
# calls, stack protector and clash protection, control-flow protection, read-only relocations bound
# at start, position-independent programs. Left out under the sanitizers, which bring their own
# checks and whose unoptimised build cannot fortify.
option(BM_HARDENING "Build with Debian's hardening flags" ON)
if(BM_HARDENING AND NOT BM_SANITIZE)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  # Fortification needs the optimiser: only the optimised build types get it (elsewhere glibc warns).
  set(_bm_optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  add_compile_options($<${_bm_optimised}:-U_FORTIFY_SOURCE> $<${_bm_optimised}:-D_FORTIFY_SOURCE=2>
                      -fstack-protector-strong -fstack-clash-protection -fcf-protection
                      -Wformat -Werror=format-security)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
