#pragma once
// libuv status codes as std::error_code (category "libuv_error"). The codes are the negated
// POSIX errno values (UV_EOF is -4095).
#include <system_error>

namespace bw::bm::uvcomms {

class uv_error_category final : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
    std::error_condition default_error_condition(int code) const noexcept override;
};

// The one category object of the process.
const std::error_category& libuvCategory() noexcept;

std::error_code makeErrorCode(int status) noexcept;

}  // namespace bw::bm::uvcomms
