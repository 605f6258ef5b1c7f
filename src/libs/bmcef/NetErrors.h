#pragma once
// Chromium's network error names ("net::ERR_NAME_NOT_RESOLVED" or without the prefix) and codes.
#include <string_view>

namespace bw::bmcef::detail {

// The code of a name; ERR_FAILED (-2) for a name that is not known.
int netErrorCode(std::string_view name);

}  // namespace bw::bmcef::detail
