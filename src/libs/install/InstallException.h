#pragma once
// The install engine's exception. Messages are format texts with %1%, %2% placeholders; a failure
// while formatting never escapes from the constructor.
#include "common/QuotedPath.h"

#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace bw::bm::install {

namespace detail {

template <typename T>
concept PathLike = requires(const T& p) {
    { p.generic_string() } -> std::convertible_to<std::string>;
    { p.has_root_directory() } -> std::convertible_to<bool>;
};

// One argument as it appears in a message: paths in their quoted form, everything else as a
// text stream writes it.
template <typename T>
std::string formatArgument(const T& value) {
    if constexpr (PathLike<T>) {
        return utils::quotedPath(std::filesystem::path(value.string()));
    } else {
        std::ostringstream out;
        out << value;
        return out.str();
    }
}

// Throws when the format text is malformed or the arguments do not match its placeholders.
std::string formatMessage(const std::string& format, const std::vector<std::string>& arguments);

}  // namespace detail

class install_exception : public std::exception {
public:
    // Holds the text as given; a null pointer answers what() with "Unknown exception".
    explicit install_exception(const char* text);
    explicit install_exception(std::string message);

    template <typename Arg, typename... Args>
    install_exception(const std::string& format, const Arg& first, const Args&... rest)
            : install_exception(formatted(format, first, rest...)) {}

    const char* what() const noexcept override;

private:
    struct Formatted {
        bool ok;
        std::string text;
    };
    explicit install_exception(Formatted f);

    template <typename... Args>
    static Formatted formatted(const std::string& format, const Args&... args) noexcept {
        try {
            return {true, detail::formatMessage(format, {detail::formatArgument(args)...})};
        } catch (...) {
            return {false, {}};
        }
    }

    // When plainText_ is set the message is cText_ (none when hasCText_ is clear), else message_.
    bool plainText_ = false;
    bool hasCText_ = false;
    std::string cText_;
    std::string message_;
};

}  // namespace bw::bm::install
