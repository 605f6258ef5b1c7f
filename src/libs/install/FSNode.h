#pragma once
// The generic tree of named nodes that the install engine plans with: the entries of a package
// and the planned installation of a manifest component. '/' and '\' both separate path elements.
#include "install/InstallException.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bw::bm::install::data {

// Node kinds as the tree operations take them.
inline constexpr int kFileNode = 0;
inline constexpr int kDirectoryNode = 1;

// The elements of a tree path. A leading separator marks a path from the root; a trailing one
// is remembered but adds no element; "." elements are dropped. An empty inner element fails with
// "Malformed path: %1%".
struct TreePath {
    bool fromRoot = false;
    bool trailingSeparator = false;
    std::vector<std::string> elements;
};
TreePath splitTreePath(std::string_view path);

[[noreturn]] void throwMalformedPath(std::string_view path);
[[noreturn]] void throwStemKindMismatch(const std::string& name);

inline bool isSeparator(char c) noexcept { return c == '/' || c == '\\'; }

// Node must provide isDirectory() and a static makeNode(name, kind). Nodes are created as shared
// objects only; a parent owns its children, a child refers to its parent weakly.
template <typename Node>
class FSNodeBase : public std::enable_shared_from_this<Node> {
public:
    using Ptr = std::shared_ptr<Node>;

    virtual ~FSNodeBase() = default;
    FSNodeBase(const FSNodeBase&) = delete;
    FSNodeBase& operator=(const FSNodeBase&) = delete;

    const std::string& name() const noexcept { return name_; }
    const std::vector<Ptr>& children() const noexcept { return children_; }
    Ptr parent() const noexcept { return parent_.lock(); }

    // The first child of exactly that name (case matters).
    Ptr findChild(std::string_view name) const {
        for (const auto& child : children_)
            if (child->name() == name) return child;
        return nullptr;
    }

    void setParent(const Ptr& parent) {
        if (parent_.lock()) throw std::runtime_error("FSNode already has a parent");
        parent_ = parent;
    }

    // The existing child of that name whatever its kind, else a new one of `kind`.
    Ptr getOrCreateChild(const std::string& name, int kind) {
        if (auto existing = findChild(name)) return existing;
        Ptr child = Node::makeNode(name, kind);
        child->setParent(self());
        children_.push_back(child);
        return child;
    }

    Ptr getOrCreateStem(const std::string& name) {
        if (auto existing = findChild(name)) {
            if (!existing->isDirectory()) throwStemKindMismatch(name);
            return existing;
        }
        return getOrCreateChild(name, kDirectoryNode);
    }

    Ptr resolveStems(std::string_view path) {
        const TreePath parts = splitTreePath(path);
        return walkStems(parts, parts.elements.size());
    }

    Ptr getOrCreatePath(std::string_view path, int kind) {
        const TreePath parts = splitTreePath(path);
        if (parts.elements.empty()) throwMalformedPath(path);
        Ptr stem = walkStems(parts, parts.elements.size() - 1);
        return stem->getOrCreateChild(parts.elements.back(), kind);
    }

    // The node at `path` without creating anything; none when an element is missing.
    Ptr findPath(std::string_view path) {
        const TreePath parts = splitTreePath(path);
        Ptr current = parts.fromRoot ? root() : self();
        for (const auto& element : parts.elements) {
            current = current->findChild(element);
            if (!current) return nullptr;
        }
        return current;
    }

    // The names from the topmost ancestor down, joined with `separator` unless a side brings one.
    std::string fullPath(char separator = '/') const {
        const Ptr up = parent();
        if (!up) return name_;
        std::string head = up->fullPath(separator);
        if (head.empty()) return name_;
        if (!isSeparator(head.back()) && (name_.empty() || !isSeparator(name_.front()))) head.push_back(separator);
        return head + name_;
    }

    Ptr root() {
        Ptr current = self();
        while (Ptr up = current->parent()) current = up;
        return current;
    }

protected:
    explicit FSNodeBase(std::string name) : name_(std::move(name)) {}

private:
    Ptr self() { return this->shared_from_this(); }

    Ptr walkStems(const TreePath& parts, std::size_t count) {
        Ptr current = parts.fromRoot ? root() : self();
        for (std::size_t i = 0; i < count; ++i) current = current->getOrCreateStem(parts.elements[i]);
        return current;
    }

    std::string name_;
    std::vector<Ptr> children_;
    std::weak_ptr<Node> parent_;
};

}  // namespace bw::bm::install::data
