#pragma once
// One scope of manifest variables. The manifest processing keeps a stack of them: the outermost
// holds the caller's variables, inner ones the definitions of the element being processed.
#include <map>
#include <optional>
#include <string>

namespace bw::bm::install {

class VariableContext {
public:
    // `parent` is not owned and must outlive this scope.
    explicit VariableContext(const VariableContext* parent = nullptr) : parent_(parent) {}
    VariableContext(const VariableContext* parent, std::map<std::string, std::string> values)
            : parent_(parent), values_(std::move(values)) {}

    // This scope's value, else the nearest enclosing scope's, else none.
    std::optional<std::string> lookup(const std::string& name) const;
    // Inserts or replaces in this scope only.
    void set(const std::string& name, std::string value);

    const VariableContext* parent() const noexcept { return parent_; }

private:
    const VariableContext* parent_;
    std::map<std::string, std::string> values_;
};

}  // namespace bw::bm::install
