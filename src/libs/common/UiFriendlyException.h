#pragma once
// The one exception whose message is meant for the user: a technical text (what(), for logs)
// and a user text (for the error display). Copies share the user text.
#include <memory>
#include <stdexcept>
#include <string>

namespace bw::bm::utils {

class UiFriendlyException : public std::logic_error {
public:
    UiFriendlyException(const std::string& technicalText, const std::string& userText)
            : std::logic_error(technicalText), userText_(std::make_shared<const std::string>(userText)) {}
    explicit UiFriendlyException(const std::string& text) : UiFriendlyException(text, text) {}

    const char* userMessage() const noexcept { return userText_->c_str(); }

private:
    std::shared_ptr<const std::string> userText_;  // never null
};

}  // namespace bw::bm::utils
