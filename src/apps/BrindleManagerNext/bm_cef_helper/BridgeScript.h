#pragma once
// The scripts the helper puts into every new document, before the page's own.
#include <string>
#include <vector>

namespace bw::bm::cefhelper {

// The page function through which the objects reach the helper; the script takes it away from
// the page's global before any page script runs.
inline constexpr const char* kBridgeBinding = "__bmBridgeCall";

// The extension `bwbmcpphelper`: the global `cpphelper` with `makePromise`.
std::string cppHelperExtensionSource();

// Builds WebInterfaceMain and WebInterfaceUI in a main frame whose origin is one of `origins`,
// and a dispatcher the helper calls under the page global named `key`.
std::string bridgeScriptSource(const std::vector<std::string>& origins, const std::string& key);

// A function that hands its one argument (an array) to the dispatcher under `key`.
std::string dispatcherDeclaration(const std::string& key);

}  // namespace bw::bm::cefhelper
