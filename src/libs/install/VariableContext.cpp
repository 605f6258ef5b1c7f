/*
 * Walks the parent links outward and stops at the first scope that holds the name, so an inner
 * value, even an empty one, hides outer ones.
 */
#include "install/VariableContext.h"

namespace bw::bm::install {

std::optional<std::string> VariableContext::lookup(const std::string& name) const {
    for (const VariableContext* scope = this; scope; scope = scope->parent_) {
        const auto found = scope->values_.find(name);
        if (found != scope->values_.end()) return found->second;
    }
    return std::nullopt;
}

void VariableContext::set(const std::string& name, std::string value) { values_[name] = std::move(value); }

}  // namespace bw::bm::install
