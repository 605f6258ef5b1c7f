#include "common/Utf8.h"

#include <utf8.h>

namespace bw::bm::utils {

bool isValidUtf8(const std::string& text) noexcept {
    return utf8::find_invalid(text.begin(), text.end()) == text.end();
}

std::filesystem::path utf8ToWide(const std::string& text) {
    if (!isValidUtf8(text))
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                "boost::filesystem::path codecvt to wstring");
    return std::filesystem::path(text);
}

}  // namespace bw::bm::utils
