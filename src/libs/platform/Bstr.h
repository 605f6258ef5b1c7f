#pragma once
// Automation strings (BSTR) and their reference-counted holder (_bstr_t).
//
// Keeps: a BSTR is a pointer to UTF-16 code units with a length prefix, so it may hold NUL
// units; a null BSTR and an empty one are different values (SysStringLen is 0 for both);
// SysAllocString(Len)/SysFreeString/SysStringLen. `Bstr` shares one string between copies and
// frees it with the last; taking a string out (`release`) that another holder shares raises E_POINTER.
// Differs: code units are char16_t; nothing here converts text (see winsupport/ComText.h).
#include <memory>
#include <string>
#include <string_view>

#include "platform/Types.h"

namespace bw::platform {

using BSTR = char16_t*;

// Null for a null `s`. Throws nothing; returns null when memory is short.
BSTR sysAllocString(const char16_t* s);
BSTR sysAllocStringLen(const char16_t* s, UINT length);  // `s` may be null: zero-filled
void sysFreeString(BSTR s) noexcept;
UINT sysStringLen(BSTR s) noexcept;

class Bstr {
public:
    Bstr() = default;  // null
    // Takes ownership of `s` (as _bstr_t(s, false)).
    static Bstr attach(BSTR s);
    // Copies the code units into a new string; throws ComError(E_OUTOFMEMORY).
    static Bstr copyOf(std::u16string_view units);

    BSTR get() const noexcept { return data_ ? data_->s : nullptr; }
    bool isNull() const noexcept { return get() == nullptr; }
    UINT length() const noexcept { return sysStringLen(get()); }
    std::u16string_view view() const noexcept;
    // Gives up the string to the caller; ComError(E_POINTER) when another holder shares it.
    BSTR release();

private:
    struct Data {
        BSTR s = nullptr;
        ~Data() { sysFreeString(s); }
    };
    std::shared_ptr<Data> data_;
};

}  // namespace bw::platform
