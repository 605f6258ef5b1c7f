/*
 * Builds the quoted form in one pass over the bytes: a"&b comes out as "a&"&&b".
 */
#include "common/QuotedPath.h"

namespace bw::bm::utils {

std::string quotedPath(const std::filesystem::path& p) {
    const std::string& text = p.native();
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '&') out.push_back('&');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace bw::bm::utils
