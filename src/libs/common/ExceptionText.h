#pragma once
// The one text of an error with its causes, for logs, failure reports, the scheduler and the page.
//
// An exception may wrap its cause (std::throw_with_nested). The text puts the system's own
// sentences first, outermost first, then each further one on a line "Cause: ...", and last the
// wording of libraries and of the platform layer (the JSON library's "[json.exception...]",
// errno texts, Win32-style codes) on lines "Details: ...": a reader learns what failed before how.
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace bw::bm::utils {

// Derive an exception type from this as well when its text is the platform's or a library's
// wording rather than a sentence of the system's own: it then goes to the details.
class TechnicalDetail {
public:
    virtual ~TechnicalDetail() = default;
};

struct ExceptionCause {
    std::string text;
    bool detail = false;  // a library's or the platform's wording
};

inline constexpr int kMaxExceptionCauses = 32;

// Calls `visit` with `e` and then with each nested cause, outermost first, while it returns true.
// Returns false when the chain went on with a cause that is no std::exception (not visited). At
// most kMaxExceptionCauses links are visited, and none twice: a cause that loops back ends the walk.
bool forEachNestedCause(const std::exception& e, const std::function<bool(const std::exception&)>& visit);

// The exception and its nested causes, outermost first. A cause that is no std::exception ends
// the chain with "Unknown exception".
std::vector<ExceptionCause> exceptionCauses(const std::exception& e);

// True for the system's and the standard library's error types that carry a library's wording.
bool isTechnicalDetail(const std::exception& e);

// The first own text, "\nCause: " and each further own text, then "\nDetails: " and each
// library text. Empty texts and a text equal to the one before it are left out. Without any own
// text the first library text stands first, unmarked.
std::string describeException(const std::exception& e);
// The same for a captured exception; "Unknown exception" for one that is no std::exception.
std::string describeException(const std::exception_ptr& e);

}  // namespace bw::bm::utils
