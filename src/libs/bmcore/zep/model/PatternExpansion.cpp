#include "bmcore/zep/model/PatternExpansion.h"

#include <filesystem>
#include <locale>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/Utf8.h"

namespace bw::bm::zep {
namespace {

namespace fs = std::filesystem;

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ctype.toupper(a[i]) != ctype.toupper(b[i])) return false;
    }
    return true;
}

// The name's extension from its last "." on; nothing for a name without ".".
bool hasSuffix(const fs::path& file, const std::string& suffix) {
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    return equalsIgnoringCase(name.substr(dot), suffix);
}

// Follows links. A dangling link and a link that loops back on itself name no file: neither is taken,
// and neither stops the listing.
bool isRegularFile(const fs::directory_entry& entry) {
    std::error_code ec;
    // The listing's own type, where it gave one that is not a link, spares a status call per file.
    if (!entry.is_symlink(ec) && !ec) {
        const bool regular = entry.is_regular_file(ec);
        if (!ec) return regular;
    }
    const auto status = entry.status(ec);
    if (status.type() == fs::file_type::none && ec != std::errc::too_many_symbolic_link_levels) {
        throw fs::filesystem_error("status", entry.path(), ec);
    }
    return fs::is_regular_file(status);
}

template <class Iterator>
std::vector<std::string> collect(Iterator it, const fs::path& folder, const std::optional<std::string>& suffix) {
    std::vector<std::string> files;
    // The iterator joins names to `folder` itself, so the relative part is the text after it (cutting text is
    // much cheaper than comparing the two paths element by element).
    const std::string& base = folder.native();
    const std::size_t skip = base.size() + (base.empty() || base.back() == '/' ? 0 : 1);
    for (const auto end = Iterator(); it != end; ++it) {
        if (!isRegularFile(*it)) continue;  // a link to a file counts as a file
        const auto& path = it->path();
        if (suffix && !hasSuffix(path, *suffix)) continue;
        const std::string& text = path.native();
        if (text.size() > skip && text.compare(0, base.size(), base) == 0) {
            files.push_back(text.substr(skip));
        } else {
            files.push_back(path.lexically_relative(folder).generic_string());
        }
    }
    return files;
}

}  // namespace

std::vector<std::string> expandPathExpression(const std::string& expression, const std::string& folderText) {
    fs::path folder = utils::utf8ToWide(folderText);
    if (const auto& native = folder.native(); native.size() > 1 && (native.back() == '/' || native.back() == '\\')) {
        folder = fs::path(native.substr(0, native.size() - 1));
    }

    bool recursive = false;
    std::optional<std::string> suffix;
    if (expression.rfind("**", 0) == 0) {
        recursive = true;
        if (expression.size() >= 3 && expression[2] == '.') suffix = expression.substr(2);
    } else if (expression.rfind("*", 0) == 0) {
        if (expression.size() >= 2 && expression[1] == '.') suffix = expression.substr(1);
    } else {
        throw std::runtime_error("Unknown expression: " + expression);
    }

    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (ec || !fs::exists(status)) return {};

    if (recursive) return collect(fs::recursive_directory_iterator(folder), folder, suffix);
    return collect(fs::directory_iterator(folder), folder, suffix);
}

}  // namespace bw::bm::zep
