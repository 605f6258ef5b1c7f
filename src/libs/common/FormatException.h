#pragma once
// Texts of the top-level error display.
#include <exception>
#include <string>

#include "common/UiFriendlyException.h"

namespace bw::bm::utils {

// "An error occurred in Brindle Manager (tray agent): " + describeException(e): what() first, then
// the nested causes.
std::string formatException(const std::exception& e);

// The same prefix and the user text; when what() differs from it or causes are nested,
// "\nTechnical details:\n" and describeException(e).
std::string formatUiFriendlyException(const UiFriendlyException& e);

}  // namespace bw::bm::utils
