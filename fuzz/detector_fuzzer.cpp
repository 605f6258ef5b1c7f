// Feeds arbitrary bytes to the host-definitions reader and to the template expander: each gives
// a result or an exception, never a crash. The first byte picks the target and the flags.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include <utf8.h>

#include "detector/HostAppDetector.h"
#include "detector/SensorAI.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    if (selector & 0x80) {
        try {
            const bw::bm::detector::HostAppDetector detector(input.data(), input.size());
        } catch (const std::exception&) {}
        return 0;
    }

    static const std::map<std::string, std::string> variables = {
        {"appdata", "/home/u/.config"}, {"a", ""}, {"_.9", "${appdata}"}};
    const unsigned options = selector & 3u;
    try {
        const std::string out = bw::bm::detector::expandVariables(input, variables, options);
        check(utf8::is_valid(out.begin(), out.end()));
        if (input.find('$') == std::string::npos && options == 0) check(out == input);
    } catch (const std::runtime_error& e) {
        check(std::string(e.what()).rfind("expandVariables: variable ", 0) == 0);
    } catch (const utf8::exception&) {
        check(!utf8::is_valid(input.begin(), input.end()));
    }
    return 0;
}
