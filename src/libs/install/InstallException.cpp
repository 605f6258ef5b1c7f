/*
 * Builds the text that what() returns, either taken as given or formatted from placeholders, with
 * a fixed text when formatting fails.
 */
#include "install/InstallException.h"

#include <boost/format.hpp>

namespace bw::bm::install {

namespace detail {

std::string formatMessage(const std::string& format, const std::vector<std::string>& arguments) {
    boost::format f(format);
    // With all error bits set, too few or too many arguments throw instead of giving a wrong text;
    // formatted catches that.
    f.exceptions(boost::io::all_error_bits);
    for (const auto& argument : arguments) f % argument;
    return f.str();
}

}  // namespace detail

namespace {
constexpr const char* kFormattingFailed = "An error occurred while formatting the error message";
}

install_exception::install_exception(const char* text)
        : plainText_(true), hasCText_(text != nullptr), cText_(text ? text : "") {}

install_exception::install_exception(std::string message) : message_(std::move(message)) {}

install_exception::install_exception(Formatted f) {
    if (f.ok) {
        message_ = std::move(f.text);
    } else {
        plainText_ = true;
        hasCText_ = true;
        cText_ = kFormattingFailed;
    }
}

// The pointer refers to the exception's own string and is valid only while that object lives.
const char* install_exception::what() const noexcept {
    if (plainText_) return hasCText_ ? cText_.c_str() : "Unknown exception";
    return message_.c_str();
}

}  // namespace bw::bm::install
