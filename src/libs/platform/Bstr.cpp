/*
 * Allocates length-prefixed strings as one malloc block and wraps them in a shared holder. Callers
 * see a pointer four bytes into the block, so freeing and measuring step back to the prefix; a
 * pointer from elsewhere must not be passed in.
 */
#include "platform/Bstr.h"

#include <cstdlib>
#include <cstring>

#include "platform/ComError.h"

namespace bw::platform {

// Layout: a 32-bit byte length, the code units, a terminating NUL unit; the BSTR points at the units.
BSTR sysAllocStringLen(const char16_t* s, UINT length) {
    // Keeps the byte count within 32 bits: 0x3FFFFFF0 units are 0x7FFFFFE0 bytes.
    if (length > 0x3FFFFFF0u) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(std::uint32_t) + (length + 1) * sizeof(char16_t)));
    if (!block) return nullptr;
    std::uint32_t bytes = length * sizeof(char16_t);
    std::memcpy(block, &bytes, sizeof bytes);
    auto* units = reinterpret_cast<char16_t*>(block + sizeof(std::uint32_t));
    if (s) {
        std::memcpy(units, s, bytes);
    } else {
        std::memset(units, 0, bytes);
    }
    units[length] = u'\0';
    return units;
}

BSTR sysAllocString(const char16_t* s) {
    if (!s) return nullptr;
    UINT n = 0;
    while (s[n]) ++n;
    return sysAllocStringLen(s, n);
}

void sysFreeString(BSTR s) noexcept {
    if (s) std::free(reinterpret_cast<unsigned char*>(s) - sizeof(std::uint32_t));
}

UINT sysStringLen(BSTR s) noexcept {
    if (!s) return 0;
    std::uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(s) - sizeof(std::uint32_t), sizeof bytes);
    // The prefix counts bytes without the terminator: "abc" stores 6 and gives 3.
    return bytes / sizeof(char16_t);
}

Bstr Bstr::attach(BSTR s) {
    Bstr b;
    // A null string gets no Data, so such a holder equals a default-made one.
    if (s) {
        b.data_ = std::make_shared<Data>();
        b.data_->s = s;
    }
    return b;
}

Bstr Bstr::copyOf(std::u16string_view units) {
    BSTR s = sysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
    if (!s) throw ComError(E_OUTOFMEMORY);
    return attach(s);
}

std::u16string_view Bstr::view() const noexcept {
    BSTR s = get();
    return s ? std::u16string_view(s, sysStringLen(s)) : std::u16string_view();
}

BSTR Bstr::release() {
    if (!data_) return nullptr;
    if (data_.use_count() > 1) throw ComError(E_POINTER);
    BSTR s = data_->s;
    // Cleared before the reset, as ~Data would otherwise free the string being handed to the
    // caller.
    data_->s = nullptr;
    data_.reset();
    return s;
}

}  // namespace bw::platform
