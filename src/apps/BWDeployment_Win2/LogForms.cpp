/*
 * Formats lists, maps and signatures as text for log records, masking the middle of a signature.
 */
#include "LogForms.h"

#include <algorithm>

namespace bw::bm::deployment_service {

std::string listForm(const std::vector<std::string>& list) {
    std::string out = "{ ";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += '"' + list[i] + '"';
    }
    return out + " }";
}

std::string mapForm(const std::map<std::string, std::string>& map) {
    std::string out = "{\n";
    for (const auto& [k, v] : map) out += "\t" + k + ": \"" + v + "\"\n";
    return out + "}";
}

std::string maskSignature(const std::string& text) {
    const std::size_t n = text.size();
    // k is the number of bytes kept: 10 bytes give k = 2, one at each end; 11 give k = 3, two in
    // front and one behind; from 12 on it stays 4. At least eight bytes of a longer text are
    // masked.
    const std::size_t k = n > 8 ? std::min<std::size_t>(n - 8, 4) : 0;
    const std::size_t tail = k / 2;
    const std::size_t head = k - tail;
    std::string out(n, '*');
    std::copy_n(text.begin(), head, out.begin());
    std::copy_n(text.end() - static_cast<std::ptrdiff_t>(tail), tail, out.end() - static_cast<std::ptrdiff_t>(tail));
    return out;
}

}  // namespace bw::bm::deployment_service
