// Feeds arbitrary bytes to the plug-in message parser and routes what it accepts: errors are its
// std::runtime_error texts, never a crash (a deep recipient included).
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "uvcomms/PluginMessages.h"

namespace pm = bw::bm::plugin_messages;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const nlohmann::json message = pm::parse(reinterpret_cast<const char*>(data), size);
        pm::route(message);
    } catch (const std::runtime_error&) {}
    return 0;
}
