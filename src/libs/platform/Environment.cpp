/*
 * Looks up environment variables and fills in "%NAME%" references in a single pass from left to
 * right.
 */
#include "platform/Environment.h"

#include <cstdlib>

namespace bw::platform {

std::optional<std::string> getEnv(const char* name, bool emptyIsUnset) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    if (emptyIsUnset && *v == '\0') return std::nullopt;
    return std::string(v);
}

std::string expandEnvironmentStrings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%') {
            auto close = text.find('%', i + 1);
            // An empty name is no reference: in "%%HOME%" the first '%' is copied and the second
            // opens HOME.
            if (close != std::string_view::npos && close > i + 1) {
                std::string name(text.substr(i + 1, close - i - 1));
                if (auto value = getEnv(name.c_str())) {
                    // The inserted value is not scanned again, so a '%' inside it stays literal.
                    out += *value;
                    i = close + 1;
                    continue;
                }
                // Unset: the reference stays as written.
                out.append(text.substr(i, close - i + 1));
                i = close + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace bw::platform
