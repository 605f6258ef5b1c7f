/*
 * Builds the error display's text: a fixed prefix, then the exception's description, preceded by
 * the user's wording when the two differ.
 */
#include "common/FormatException.h"

#include <cstring>

#include "common/ExceptionText.h"

namespace bw::bm::utils {

namespace {
constexpr const char* kPrefix = "An error occurred in Brindle Manager (tray agent): ";
}

std::string formatException(const std::exception& e) { return std::string(kPrefix) + describeException(e); }

std::string formatUiFriendlyException(const UiFriendlyException& e) {
    const std::string technical = describeException(e);
    // Equal texts would only show the same message twice.
    if (technical == e.userMessage()) return formatException(e);
    return std::string(kPrefix) + e.userMessage() + "\nTechnical details:\n" + technical;
}

}  // namespace bw::bm::utils
