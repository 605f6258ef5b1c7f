#pragma once
// A set of bits of one enumeration, kept in the enumeration's underlying type.
#include <type_traits>

namespace bw::bm::zep {

template <class E>
class EnumFlags {
public:
    static_assert(std::is_enum_v<E>);
    using Bits = std::underlying_type_t<E>;

    constexpr EnumFlags() noexcept = default;
    constexpr EnumFlags(E flag) noexcept : bits_(static_cast<Bits>(flag)) {}  // NOLINT: a flag is a set of one
    static constexpr EnumFlags fromBits(Bits bits) noexcept {
        EnumFlags flags;
        flags.bits_ = bits;
        return flags;
    }

    constexpr Bits value() const noexcept { return bits_; }
    constexpr bool empty() const noexcept { return bits_ == 0; }
    constexpr bool has(E flag) const noexcept { return (bits_ & static_cast<Bits>(flag)) == static_cast<Bits>(flag); }
    // Every bit of `other` is set here too (true for an empty `other`).
    constexpr bool hasAll(EnumFlags other) const noexcept { return (bits_ & other.bits_) == other.bits_; }

    constexpr EnumFlags& operator|=(EnumFlags other) noexcept {
        bits_ = static_cast<Bits>(bits_ | other.bits_);
        return *this;
    }
    friend constexpr EnumFlags operator|(EnumFlags a, EnumFlags b) noexcept { return a |= b; }
    friend constexpr EnumFlags operator|(EnumFlags a, E b) noexcept { return a |= EnumFlags(b); }
    friend constexpr EnumFlags operator&(EnumFlags a, EnumFlags b) noexcept {
        return fromBits(static_cast<Bits>(a.bits_ & b.bits_));
    }
    friend constexpr bool operator==(EnumFlags, EnumFlags) noexcept = default;

private:
    Bits bits_ = 0;
};

}  // namespace bw::bm::zep
