/*
 * Walks an exception and the causes nested in it, and turns the chain into one text.
 * `exceptionTextVisit` is the only place that unwraps causes; `forEachNestedCause` offers it to
 * callers, `exceptionCauses` collects texts through it, and `describeException` arranges these
 * with the program's own messages before technical details. The walk is bounded by a limit on
 * links and by a check for addresses already met.
 */
#include "common/ExceptionText.h"

#include <boost/property_tree/exceptions.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <variant>
#include <vector>

namespace bw::bm::utils {

namespace {

// nlohmann::json begins its messages this way, so its exceptions are known by their text, without
// its headers.
constexpr std::string_view kJsonLibraryPrefix = "[json.exception.";

// Visits inside the handler: a rethrown cause may be a copy that lives only there. Every link
// visited is alive until the walk ends, so an address met again is a cause that loops back (a
// loop of copies ends at the limit).
bool exceptionTextVisit(const std::exception& link, std::vector<const std::exception*>& visited,
                        const std::function<bool(const std::exception&)>& visit) {
    // The result tells whether the chain was understood, not whether it was walked to its end: a
    // loop, the limit and a visitor that stops all give true. Only a cause that is not a
    // std::exception gives false.
    if (std::find(visited.begin(), visited.end(), &link) != visited.end()) return true;
    visited.push_back(&link);
    if (!visit(link) || visited.size() >= static_cast<std::size_t>(kMaxExceptionCauses)) return true;
    // A nested_exception made outside a handler holds nothing; rethrowing that would terminate.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&link);
    // std::throw_with_nested throws a type derived from both the given exception and
    // std::nested_exception, which is why the cast across can find the cause.
    if (nested == nullptr || !nested->nested_ptr()) return true;
    try {
        nested->rethrow_nested();
    } catch (const std::exception& inner) {
        return exceptionTextVisit(inner, visited, visit);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

bool isTechnicalDetail(const std::exception& e) {
    if (dynamic_cast<const TechnicalDetail*>(&e) != nullptr) return true;
    // A message shorter than the prefix is no problem: `substr` from 0 then gives the whole of it,
    // which does not match.
    if (std::string_view(e.what()).substr(0, kJsonLibraryPrefix.size()) == kJsonLibraryPrefix) return true;
    // The casts also match derived types, so a std::filesystem::filesystem_error counts as
    // technical through std::system_error.
    return dynamic_cast<const std::system_error*>(&e) != nullptr ||
           dynamic_cast<const std::bad_alloc*>(&e) != nullptr || dynamic_cast<const std::bad_cast*>(&e) != nullptr ||
           dynamic_cast<const std::bad_typeid*>(&e) != nullptr ||
           dynamic_cast<const std::bad_function_call*>(&e) != nullptr ||
           dynamic_cast<const std::bad_optional_access*>(&e) != nullptr ||
           dynamic_cast<const std::bad_variant_access*>(&e) != nullptr ||
           dynamic_cast<const std::bad_weak_ptr*>(&e) != nullptr ||
           dynamic_cast<const std::future_error*>(&e) != nullptr ||
           dynamic_cast<const std::regex_error*>(&e) != nullptr ||
           dynamic_cast<const boost::property_tree::ptree_error*>(&e) != nullptr;
}

bool forEachNestedCause(const std::exception& e, const std::function<bool(const std::exception&)>& visit) {
    std::vector<const std::exception*> visited;
    visited.reserve(kMaxExceptionCauses);
    return exceptionTextVisit(e, visited, visit);
}

std::vector<ExceptionCause> exceptionCauses(const std::exception& e) {
    std::vector<ExceptionCause> chain;
    const bool complete = forEachNestedCause(e, [&chain](const std::exception& link) {
        // The text is copied here because a rethrown cause may be gone once the walk returns.
        chain.push_back({link.what(), isTechnicalDetail(link)});
        return true;
    });
    // Stands for the cause that is not a std::exception; the walk ends there, so it is the last
    // entry.
    if (!complete) chain.push_back({"Unknown exception", true});
    return chain;
}

std::string describeException(const std::exception& e) {
    const std::vector<ExceptionCause> chain = exceptionCauses(e);
    std::vector<const std::string*> own;
    std::vector<const std::string*> details;
    const std::string* previous = nullptr;
    for (const ExceptionCause& cause : chain) {
        // Compared only with the last text kept: A, A, B gives A, B, but A, B, A keeps all three.
        if (cause.text.empty() || (previous != nullptr && *previous == cause.text)) continue;
        previous = &cause.text;
        (cause.detail ? details : own).push_back(&cause.text);
    }
    // With technical texts only, the first becomes the headline. Otherwise own texts "Update
    // failed" and "No answer" with the detail "timed out" give "Update failed", then "Cause: No
    // answer", then "Details: timed out", each on its own line.
    if (own.empty() && !details.empty()) {
        own.push_back(details.front());
        details.erase(details.begin());
    }
    // Reached only when each text is empty. `front` is valid because the walk visits at least the
    // exception itself.
    if (own.empty()) return chain.front().text;
    std::string text = *own.front();
    for (std::size_t i = 1; i < own.size(); ++i) text += "\nCause: " + *own[i];
    for (const std::string* detail : details) text += "\nDetails: " + *detail;
    return text;
}

std::string describeException(const std::exception_ptr& e) {
    if (!e) return "Unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& caught) {
        return describeException(caught);
    } catch (...) {
        return "Unknown exception";
    }
}

}  // namespace bw::bm::utils
