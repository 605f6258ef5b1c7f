# bm_heavy_pch(target): precompile the heavy third-party headers that the target's sources use.
# Use it on targets whose .cpp files include Boost.Log, Asio or nlohmann; never expose these in widely included headers.
function(bm_heavy_pch target)
  target_precompile_headers(${target} PRIVATE
    <string> <vector> <map> <memory> <functional> <filesystem> <sstream>
    ${ARGN})
endfunction()
