#pragma once
// The outcome of installing, removing or listing extension packages, as the page receives it.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace bw::bm::illex {

struct ZXPStatus {
    bool success = false;
    std::string message;
    std::string output;  // what the external install agent printed; empty when nothing
};

// {"message", "output", "success"}; "output" only when not empty.
void to_json(nlohmann::json& j, const ZXPStatus& status);

}  // namespace bw::bm::illex
