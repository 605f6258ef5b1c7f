#pragma once
// UTF-8 text to a file-system path. Paths are native (UTF-8) here, so the conversion is a check:
// invalid UTF-8 is refused as the conversion would refuse it.
#include <filesystem>
#include <string>
#include <system_error>

namespace bw::bm::utils {

// Throws std::system_error (errc::illegal_byte_sequence) whose text begins
// "boost::filesystem::path codecvt to wstring" for invalid UTF-8. An empty text gives an empty path.
std::filesystem::path utf8ToWide(const std::string& text);

// True when the whole text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(const std::string& text) noexcept;

}  // namespace bw::bm::utils
