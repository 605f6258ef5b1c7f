/*
 * Presents libuv statuses as std::error_code values of one shared category.
 */
#include "uvcomms/UvError.h"

#include <uv.h>

namespace bw::bm::uvcomms {

const char* uv_error_category::name() const noexcept { return "libuv_error"; }

std::string uv_error_category::message(int code) const {
    char buffer[256];
    uv_strerror_r(code, buffer, sizeof buffer);
    return buffer;
}

std::error_condition uv_error_category::default_error_condition(int code) const noexcept {
    // Negation gives the errno: on Linux UV_EACCES is -13, so 13 compares equal to
    // std::errc::permission_denied.
    return {-code, std::generic_category()};
}

const std::error_category& libuvCategory() noexcept {
    static const uv_error_category category;
    return category;
}

std::error_code makeErrorCode(int status) noexcept { return {status, libuvCategory()}; }

}  // namespace bw::bm::uvcomms
