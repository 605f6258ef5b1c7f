#pragma once
// Facts about the running browser for diagnostics and tests.
namespace bw::bmcef::detail {

// The process group of the running Chromium (its pid), 0 when none runs. TID_UI only.
int browserProcessGroup();

}  // namespace bw::bmcef::detail
