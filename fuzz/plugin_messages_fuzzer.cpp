// Feeds arbitrary bytes to the plug-in message parser, routes what it accepts and copies and
// prints it as the handlers do: errors are its std::runtime_error texts, never a crash (deep
// messages and NUL bytes included).
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "uvcomms/pluginmessages/PluginMessages.h"

namespace pm = bw::bm::plugin_messages;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const nlohmann::json message = pm::parse(reinterpret_cast<const char*>(data), size);
        pm::route(message);
        const nlohmann::json copy = message;
        (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::runtime_error&) {}
    return 0;
}
