#pragma once
// What a transaction of product-instance actions acts on, how far a step has come, and how the
// transaction ended, with the forms the page receives them in.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace bw::bm::entities {

// One product instance and the host-application instances an action applies it to.
struct ProductInstanceComponents {
    std::string mProductId;
    std::string mProductInstanceId;
    std::vector<std::string> mHostInstanceIds;
};

// The progress of one step: its phase among the transaction's phases and the phase's own progress.
struct ActionProgress {
    ProductInstanceComponents mComponents;
    std::string mPhaseName;
    std::uint32_t mPhaseIndex = 0;
    std::uint32_t mPhaseCount = 0;
    std::string mProgressString;
    std::uint32_t mProgressPercentage = 0;
};

struct TransactionCompletion {
    std::string mProductId;
    std::set<std::string> mHostInstanceIds;
    std::string mUiCustomMessage;  // shown to the user
    bool mSuccess = false;
};

// Each writes an object keyed by the member names; host instance ids as an array of strings.
void to_json(nlohmann::json& j, const ProductInstanceComponents& components);
void to_json(nlohmann::json& j, const ActionProgress& progress);
void to_json(nlohmann::json& j, const TransactionCompletion& completion);

}  // namespace bw::bm::entities
