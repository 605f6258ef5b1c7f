#pragma once
// Dotted version numbers of one to four parts: programs, installers, products, host applications,
// the operating system and file version resources.
#include <cstdint>
#include <optional>
#include <string>

namespace BW::Deft::Data {

class Version {
public:
    // 0 with one significant part.
    Version() noexcept = default;
    explicit Version(std::uint32_t major) noexcept : count_(1), parts_{major, 0, 0, 0} {}
    Version(std::uint32_t major, std::uint32_t minor) noexcept : count_(2), parts_{major, minor, 0, 0} {}
    Version(std::uint32_t major, std::uint32_t minor, std::uint32_t build) noexcept
            : count_(3), parts_{major, minor, build, 0} {}
    Version(std::uint32_t major, std::uint32_t minor, std::uint32_t build, std::uint32_t revision) noexcept
            : count_(4), parts_{major, minor, build, revision} {}

    // White space (codes 7 to 13 and 32), one to four dot-separated decimal numbers, white space;
    // nothing else. Numbers wrap modulo 2^32. A parsed version always has count 4. On success the
    // cursor stands at `end`; on failure it is left where it was.
    static std::optional<Version> parse(const char*& cursor, const char* end);
    static std::optional<Version> parseWide(const wchar_t*& cursor, const wchar_t* end);

    static std::optional<Version> fromString(const std::string& text);
    // For text known to parse; throws std::invalid_argument otherwise.
    static Version fromStringChecked(const std::string& text);
    static Version fromWString(const std::wstring& text);

    std::uint32_t count() const noexcept { return count_; }
    std::uint32_t majorPart() const noexcept { return parts_[0]; }
    std::uint32_t minorPart() const noexcept { return parts_[1]; }
    std::uint32_t buildPart() const noexcept { return parts_[2]; }
    std::uint32_t revisionPart() const noexcept { return parts_[3]; }

    // Compare the four parts as numbers, major first; the count takes no part.
    bool operator<(const Version& other) const noexcept;
    bool operator>(const Version& other) const noexcept { return other < *this; }
    bool operator<=(const Version& other) const noexcept { return !(other < *this); }
    bool operator>=(const Version& other) const noexcept { return !(*this < other); }
    // Equal-ranked: same four parts, whatever the counts.
    bool operator==(const Version& other) const noexcept;
    bool operator!=(const Version& other) const noexcept { return !(*this == other); }

    // Lower bound inclusive, upper bound exclusive; a missing bound does not limit.
    bool isWithin(const std::optional<Version>& lower, const std::optional<Version>& upper) const noexcept;

    // The parts up to the count, joined by dots: "7", "10.0", "5.6.7.0".
    std::string toString() const;

private:
    std::uint32_t count_ = 1;
    std::uint32_t parts_[4] = {0, 0, 0, 0};
};

}  // namespace BW::Deft::Data
