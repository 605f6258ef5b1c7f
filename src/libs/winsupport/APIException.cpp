/*
 * Builds the whole text before the base class is constructed: "Open failed" with code 5 gives
 * "Open failed; Error code 5; " followed by the system's text, if there is one.
 */
#include "winsupport/APIException.h"

#include <string>

#include "platform/Win32Error.h"

namespace BW::Winsupport {

namespace {
std::string build(std::string_view message, bw::platform::DWORD code) {
    std::string text(message);
    text += "; Error code ";
    text += std::to_string(code);
    text += "; ";
    if (auto system = bw::platform::formatMessage(code)) text += *system;
    return text;
}
}  // namespace

APIException::APIException(std::string_view message, bw::platform::DWORD errorCode)
        : std::runtime_error(build(message, errorCode)), errorCode_(errorCode) {}

}  // namespace BW::Winsupport
