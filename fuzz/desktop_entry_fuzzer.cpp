// Feeds arbitrary bytes to the autostart entry's reader and command-line splitter, which must never
// crash, and as a program path to the writer: whatever path it accepts must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bmcore/config/desktopentry/DesktopEntry.h"

namespace de = bw::bm::desktopentry;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // As an entry file.
    try {
        de::entryProgram(input);
    } catch (const std::runtime_error&) {}
    if (const auto unescaped = de::unescapeValue(input)) de::splitCommandLine(*unescaped);
    de::splitCommandLine(input);

    // As a program path (made absolute so that more inputs pass the writer).
    for (const std::string& path : {input, "/" + input}) {
        std::string text;
        try {
            text = de::autostartEntryText("Brindle Manager", path, "--autostart");
        } catch (const std::runtime_error&) {
            continue;
        }
        check(de::entryProgram(text) == path);
        const auto entry = de::parseEntry(text);
        check(entry.exec.has_value() && !entry.hidden && !entry.autostartDisabled);
        const auto unescaped = de::unescapeValue(*entry.exec);
        check(unescaped.has_value());
        const auto args = de::splitCommandLine(*unescaped);
        check(args && *args == (std::vector<std::string>{path, "--autostart"}));
    }
    return 0;
}
