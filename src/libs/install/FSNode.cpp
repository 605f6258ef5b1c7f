/*
 * Splits tree paths into their elements and throws the install exceptions for malformed paths and
 * for leaf nodes found where a stem is needed.
 */
#include "install/FSNode.h"

namespace bw::bm::install::data {

TreePath splitTreePath(std::string_view path) {
    TreePath parts;
    if (path.empty()) return parts;
    std::size_t pos = 0;
    if (isSeparator(path[0])) {
        parts.fromRoot = true;
        pos = 1;
    }
    // Testing pos keeps a lone "/" from counting as both a leading and a trailing separator.
    if (pos < path.size() && isSeparator(path.back())) parts.trailingSeparator = true;
    const std::size_t end = parts.trailingSeparator ? path.size() - 1 : path.size();
    const std::string_view body = path.substr(pos, end - pos);
    if (body.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t next = start;
        while (next < body.size() && !isSeparator(body[next])) ++next;
        const std::string_view element = body.substr(start, next - start);
        // "a//b" fails here on its second element, while "/a/./b/" yields "a" and "b" with both
        // flags set.
        if (element.empty()) throwMalformedPath(path);
        if (element != ".") parts.elements.emplace_back(element);
        if (next >= body.size()) break;
        start = next + 1;
    }
    return parts;
}

void throwMalformedPath(std::string_view path) {
    throw install_exception("Malformed path: %1%", std::filesystem::path(std::string(path)));
}

void throwStemKindMismatch(const std::string& name) {
    throw install_exception("FSNode kind mismatch: stem node requested, but a leaf node %1% already exists",
                            std::filesystem::path(name));
}

}  // namespace bw::bm::install::data
