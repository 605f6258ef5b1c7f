#pragma once
// UTF-8 text to a file-system path. Paths are native (UTF-8) here, so the conversion is a check:
// invalid UTF-8 is refused as the conversion would refuse it.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace bw::bm::utils {

// Throws std::system_error (errc::illegal_byte_sequence) whose text begins
// "boost::filesystem::path codecvt to wstring" for invalid UTF-8. An empty text gives an empty path.
std::filesystem::path utf8ToWide(const std::string& text);

// True when the whole text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(const std::string& text) noexcept;

// True when the text holds a control character: C0 (below U+0020), DEL, or C1 (U+0080 to U+009F,
// encoded C2 80 to C2 9F).
bool containsControlCharacter(std::string_view text) noexcept;

// The text for a message: each byte that is not part of well-formed UTF-8 written as \xHH
// ("x\xFF\xFEy.txt"); well-formed text is returned as it is.
std::string escapedInvalidUtf8(std::string_view text);

// Refuses text that is not well-formed UTF-8 before it is sent on: std::invalid_argument "Text
// that is not valid UTF-8 cannot be sent: " and, quoted and escaped as above, the part of the text
// around its first bad byte (between the nearest quotes or line breaks, so a name in a JSON or INI
// text is named alone).
void requireValidUtf8ToSend(std::string_view text);

// The text for a message: each C0 control character and DEL written as \xHH, so that a NUL
// neither cuts the message short nor hides what follows it.
std::string escapedControlCharacters(std::string_view text);

// The mark that ends a text cut short, so that a reader knows how much is missing:
// " … [cut: N characters in all]", N the length of the whole `text` in characters.
std::string cutMarkOf(std::string_view text);

// `text` cut to its first `keep` bytes at most, never inside a UTF-8 character, followed by
// cutMarkOf(text).
std::string cutAtCharacter(std::string_view text, std::size_t keep);

}  // namespace bw::bm::utils
