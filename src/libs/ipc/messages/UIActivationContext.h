#pragma once
// Where and with what page the user-interface window is shown.
#include <cstdint>

#include <nlohmann/json.hpp>

namespace bw::bm::uidata {

struct UIActivationContext {
    bool hasLocation = false;  // whether x and y give a screen location for the window
    std::int32_t x = 0;
    std::int32_t y = 0;
    nlohmann::json pageRequest;  // null when there is none; on the wire its compact text

    bool operator==(const UIActivationContext&) const = default;
};

}  // namespace bw::bm::uidata
