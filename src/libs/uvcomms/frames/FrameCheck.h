#pragma once
// The frame header of the plug-in pipes: payload length and a check value of that length.
//
// Every plug-in that talks to our pipes computes the check value with exactly these constants;
// changing any of them breaks every plug-in already shipped.
#include <array>
#include <cstddef>
#include <cstdint>

namespace bw::bm::uvcomms {

inline constexpr unsigned kCheckShiftLeft1 = 13;
inline constexpr unsigned kCheckShiftRight = 7;
inline constexpr unsigned kCheckShiftLeft2 = 17;
inline constexpr std::uint32_t kCheckMixConstant = 0x5bd1e995u;
inline constexpr std::uint32_t kCheckModulus = 2147483629u;  // prime, below 2^31

// Largest payload a reader accepts and a writer sends: a larger announced length counts as a
// corrupt header, so a peer cannot make us buffer without bound.
inline constexpr std::size_t kMaxFrameLength = 16u * 1024u * 1024u;

inline constexpr std::size_t kFrameHeaderSize = 8;

constexpr std::uint32_t frameCheckValue(std::uint32_t length) noexcept {
    std::uint64_t x = (std::uint64_t{length} << 32) | length;
    x ^= x << kCheckShiftLeft1;
    x ^= x >> kCheckShiftRight;
    x ^= x << kCheckShiftLeft2;
    x ^= (std::uint64_t{kCheckMixConstant} << 32) | kCheckMixConstant;
    return static_cast<std::uint32_t>(x % kCheckModulus);
}

// Both fields little-endian.
constexpr std::array<char, kFrameHeaderSize> makeFrameHeader(std::uint32_t length) noexcept {
    const std::uint32_t check = frameCheckValue(length);
    std::array<char, kFrameHeaderSize> h{};
    for (unsigned i = 0; i < 4; ++i) {
        h[i] = static_cast<char>((length >> (8 * i)) & 0xffu);
        h[4 + i] = static_cast<char>((check >> (8 * i)) & 0xffu);
    }
    return h;
}

}  // namespace bw::bm::uvcomms
