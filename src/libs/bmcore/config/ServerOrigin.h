#pragma once
// The origin of the maker's web services can be replaced through the environment variable
// BM_SERVER_ORIGIN, so that a sandboxed run or a test reaches a stand-in. Nothing else reads the
// environment for origins.
#include <optional>
#include <string>

namespace bw::bm {

// `text` when it is an origin the program may talk to: "https://host[:port]", or
// "http://host[:port]" with a loopback host (localhost, 127.x.x.x, [::1]); no user, path, query
// or fragment; one trailing "/" is dropped. Anything else throws std::runtime_error naming
// BM_SERVER_ORIGIN.
std::string checkedServerOrigin(const std::string& text);

// The checked value of BM_SERVER_ORIGIN; nullopt when it is unset or empty.
std::optional<std::string> serverOriginFromEnvironment();

}  // namespace bw::bm
