#pragma once
// A failed system call reported with its Win32 error code and the system's text for it.
#include <stdexcept>
#include <string_view>

#include "common/ExceptionText.h"
#include "platform/Types.h"

namespace BW::Winsupport {

// Its coded text is shown after the system's own sentences, as a detail.
class APIException : public std::runtime_error, public bw::bm::utils::TechnicalDetail {
public:
    // The text is `message` + "; Error code " + code + "; " + the system's English text for the
    // code with its trailing line break (nothing after "; " when the system has no text).
    APIException(std::string_view message, bw::platform::DWORD errorCode);
    bw::platform::DWORD errorCode() const noexcept { return errorCode_; }

private:
    bw::platform::DWORD errorCode_;
};

}  // namespace BW::Winsupport
