/*
 * Checks names and paths purely as text. checkPathText splits a path into elements or throws,
 * joinCheckedPath puts the elements back together in one spelling, and isInsideProgramFiles
 * compares such a path with the Program Files folder. That comparison does not resolve "..", so it
 * relies on checkPathText having refused such elements first.
 */
#include "install/InstallPaths.h"

#include "install/FSNode.h"
#include "install/InstallException.h"
#include "platform/KnownFolders.h"

namespace bw::bm::install {

bool isPlainFileName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-' || c == '{' || c == '}';
        if (!plain) return false;
    }
    return true;
}

void checkInstanceId(const std::string& id) {
    if (!isPlainFileName(id))
        throw install_exception(
            "The product instance identifier %1% is not a plain file name (1 to 255 letters, digits, '.', "
            "'_', '-', '{' or '}', not \".\" or \"..\")",
            std::filesystem::path(id));
}

CheckedPath checkPathText(std::string_view text) {
    CheckedPath result;
    if (text.find('\0') != std::string_view::npos) data::throwMalformedPath(text);
    std::string_view body = text;
    if (!body.empty() && data::isSeparator(body.front())) {
        result.absolute = true;
        body.remove_prefix(1);
    }
    // Only one separator goes: "/a/b/" gives a and b, while "/a//" leaves "a/" and fails on the
    // empty element after it. A lone "/" is absolute with no elements.
    if (!body.empty() && data::isSeparator(body.back())) body.remove_suffix(1);
    if (body.empty()) return result;
    std::size_t start = 0;
    for (;;) {
        std::size_t next = start;
        while (next < body.size() && !data::isSeparator(body[next])) ++next;
        const std::string_view element = body.substr(start, next - start);
        if (element.empty() || element == "." || element == "..") data::throwMalformedPath(text);
        result.elements.emplace_back(element);
        if (next >= body.size()) break;
        start = next + 1;
    }
    return result;
}

std::string joinCheckedPath(const CheckedPath& path) {
    std::string text(path.absolute ? 1 : 0, '/');
    for (std::size_t i = 0; i < path.elements.size(); ++i) {
        if (i > 0) text.append(1, '/');
        text.append(path.elements[i]);
    }
    return text;
}

bool isInsideProgramFiles(const std::filesystem::path& path) {
    const std::filesystem::path root =
        platform::knownFolderPath(platform::KnownFolder::ProgramFiles).lexically_normal();
    // Whole elements are compared, so a sibling folder whose name merely begins like the root's
    // last element does not match. There is no case folding, and a path that ends before the root
    // does is refused.
    auto it = path.begin();
    for (const auto& element : root) {
        if (element.empty()) continue;  // the trailing separator of a normalised folder
        if (it == path.end() || *it != element) return false;
        ++it;
    }
    return true;
}

}  // namespace bw::bm::install
