#pragma once
// Bare headless Chromium, as the user-interface program starts it without a display: from its
// start to the load event of `url` in a page of its own, over its DevTools pipe.
#include <filesystem>
#include <string>

namespace bw::bench {

// Milliseconds; the profile goes in `profile`. Throws std::runtime_error when Chromium does not answer.
double chromiumStartToLoad(const std::filesystem::path& profile, const std::string& url);

}  // namespace bw::bench
