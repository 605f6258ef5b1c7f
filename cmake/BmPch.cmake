# bm_heavy_pch(target): precompile the heavy third-party headers that the target's sources use.
# Use it on targets whose .cpp files include Boost.Log, Asio or nlohmann; never expose these in widely included headers.
function(bm_heavy_pch target)
  target_precompile_headers(${target} PRIVATE
    <string> <vector> <map> <memory> <functional> <filesystem> <sstream>
    ${ARGN})
endfunction()

# clang stamps a precompiled header with its time of writing, which makes every rebuilt header a
# cache miss for ccache; without the stamp, equal headers give equal cache entries.
add_compile_options("$<$<COMPILE_LANG_AND_ID:CXX,Clang>:SHELL:-Xclang -fno-pch-timestamp>")
