#include "common/FormatException.h"

#include <cstring>

namespace bw::bm::utils {

namespace {
constexpr const char* kPrefix = "An error occurred in Brindle Manager (tray agent): ";
}

std::string formatException(const std::exception& e) { return std::string(kPrefix) + e.what(); }

std::string formatUiFriendlyException(const UiFriendlyException& e) {
    std::string text = std::string(kPrefix) + e.userMessage();
    if (std::strcmp(e.what(), e.userMessage()) != 0) {
        text += "\nTechnical details:\n";
        text += e.what();
    }
    return text;
}

}  // namespace bw::bm::utils
